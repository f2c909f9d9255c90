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
