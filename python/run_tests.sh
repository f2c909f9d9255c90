#!/usr/bin/env bash
# Installs the package into a fresh virtual environment in the build tree, offline (Debian's
# setuptools, no package index; --system-site-packages makes Debian's numpy and dask visible),
# and runs its tests against the build tree's shared object.
#   run_tests.sh BUILD_DIR SOURCE_DIR LIBRARY [pytest arguments]
set -euo pipefail
build=$1 src=$2 lib=$3
shift 3
python=/usr/bin/python3
venv=$build/python/venv
stage=$build/python/src
rm -rf "$venv" "$stage"
mkdir -p "$build/python"
"$python" -m venv --system-site-packages "$venv"
# pip builds a local directory in place; a copy keeps build/ and *.egg-info out of the source tree.
cp -r "$src/python" "$stage"
rm -rf "$stage/tests"
"$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation --disable-pip-version-check "$stage"
cd "$build/python"   # not the source tree: the tests import the installed package
NOLK_AUDIO_LIBRARY=$lib NOLK_AUDIO_SOURCE_DIR=$src NOLK_AUDIO_EXPECT_PREFIX=$venv \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "$src/python/tests" "$@"
