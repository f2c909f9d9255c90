"""The package under test is the installed one, with the shared object the tests name."""

import os
import pathlib

import pytest

import nolk_audio


def test_imports_the_installed_package():
    prefix = os.environ.get("NOLK_AUDIO_EXPECT_PREFIX")
    if not prefix:
        pytest.skip("run from the source tree, not through run_tests.sh")
    assert pathlib.Path(nolk_audio.__file__).resolve().is_relative_to(pathlib.Path(prefix).resolve())


def test_loads_the_library_the_environment_names():
    assert nolk_audio.library_path == os.environ[nolk_audio.ENVIRONMENT_VARIABLE]


def test_a_wrong_library_path_is_an_error_not_a_fallback():
    import subprocess
    import sys

    env = dict(os.environ, NOLK_AUDIO_LIBRARY="/nonexistent/libnolk_audio.so")
    r = subprocess.run([sys.executable, "-c", "import nolk_audio"], env=env, capture_output=True, text=True)
    assert r.returncode != 0 and "NOLK_AUDIO_LIBRARY" in r.stderr and "/nonexistent/libnolk_audio.so" in r.stderr


def _load_in_subprocess(env, cwd=None):
    import subprocess
    import sys

    r = subprocess.run([sys.executable, "-c", "import nolk_audio; print(nolk_audio.library_path); "
                        "print(nolk_audio.signature(nolk_audio.voices(3, 9000)).to_bytes().hex())"],
                       env=env, capture_output=True, text=True, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


def test_search_order_next_to_the_package_then_the_loader(tmp_path):
    import shutil

    library = pathlib.Path(os.environ[nolk_audio.ENVIRONMENT_VARIABLE]).resolve()
    want = nolk_audio.signature(nolk_audio.voices(3, 9000)).to_bytes().hex()
    base = {k: v for k, v in os.environ.items() if k not in (nolk_audio.ENVIRONMENT_VARIABLE, "LD_LIBRARY_PATH")}

    # Copies of the package, one with the shared object beside its modules.
    for site in ("site", "bare"):
        shutil.copytree(pathlib.Path(nolk_audio.__file__).parent, tmp_path / site / "nolk_audio",
                        ignore=shutil.ignore_patterns("__pycache__", "libnolk_audio.so*"))
    package = tmp_path / "site" / "nolk_audio"
    shutil.copy(library, package / "libnolk_audio.so.0")
    path, sig = _load_in_subprocess(base | {"PYTHONPATH": str(tmp_path / "site")}, cwd=tmp_path)
    assert pathlib.Path(path) == package / "libnolk_audio.so.0" and sig == want

    # Neither: the dynamic loader's own search.
    loader_dir = tmp_path / "lib"
    loader_dir.mkdir()
    shutil.copy(library, loader_dir / "libnolk_audio.so.0")
    path, sig = _load_in_subprocess(base | {"LD_LIBRARY_PATH": str(loader_dir), "PYTHONPATH": str(tmp_path / "bare")},
                                    cwd=tmp_path)
    assert "libnolk_audio.so" in path and sig == want
