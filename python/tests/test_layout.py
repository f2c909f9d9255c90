"""The package's shape: the face (``__init__.py``) holds imports and ``__all__`` only, no module
imports from the face, and no module reaches for another's private names."""

import ast
import pathlib

import nolk_audio

PACKAGE = pathlib.Path(nolk_audio.__file__).resolve().parent
MODULES = {p.stem: ast.parse(p.read_text(), str(p)) for p in sorted(PACKAGE.glob("*.py"))}


def test_the_face_is_imports_and_names_only():
    for node in MODULES["__init__"].body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            continue
        if isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant):  # the docstring
            continue
        assert isinstance(node, ast.Assign), ast.dump(node)
        assert [t.id for t in node.targets] in (["__all__"], ["__version__"]), ast.dump(node)
    assert all(hasattr(nolk_audio, name) for name in nolk_audio.__all__)


def test_modules_import_siblings_by_name_and_only_their_public_names():
    for name, tree in MODULES.items():
        if name == "__init__":
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level:
                assert node.level == 1, f"{name}: imports from outside the package"
                for alias in node.names:
                    if node.module is None:  # from . import module
                        assert alias.name in MODULES, f"{name}: imports {alias.name} from the package face"
                    else:
                        assert not alias.name.startswith("_"), f"{name}: imports {node.module}.{alias.name}"
            elif isinstance(node, ast.ImportFrom) and node.module == "nolk_audio":
                raise AssertionError(f"{name}: imports from the package face")
        for node in ast.walk(tree):
            if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                    and node.value.id.lstrip("_") in MODULES and node.value.id.lstrip("_") != name):
                assert not node.attr.startswith("_"), f"{name}: uses {node.value.id}.{node.attr}"
