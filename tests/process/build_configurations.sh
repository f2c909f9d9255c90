#!/usr/bin/env bash
# Configures and builds the project outside the default configuration, so that each keeps
# working: without the tests; without a JDK (Java then drops out with a warning, and the rest
# builds); and vendored as a subproject, where only the library is built.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
root=${1:-$src/build/configurations}
jobs=$(nproc)
rm -rf "$root"
mkdir -p "$root"

echo "== tests off"
cmake -S "$src" -B "$root/no-tests" -G Ninja -DNOLK_WERROR=ON -DNOLK_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/no-tests" -j "$jobs" >/dev/null
test -x "$root/no-tests/bench/nolk_bench_match" && test -x "$root/no-tests/tools/nolk-audio"
test ! -e "$root/no-tests/tests"

echo "== no JDK"
cmake -S "$src" -B "$root/no-java" -G Ninja -DNOLK_WERROR=ON -DNOLK_BUILD_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_Java=ON -DCMAKE_DISABLE_FIND_PACKAGE_JNI=ON >"$root/no-java.log" 2>&1
grep -q "building without the Java bindings" "$root/no-java.log" || { cat "$root/no-java.log"; exit 1; }
cmake --build "$root/no-java" -j "$jobs" >/dev/null
test ! -e "$root/no-java/java"
if nm -D --defined-only "$root/no-java/libnolk_audio.so" | grep -q Java_; then
  echo "JNI symbols exported without Java"; exit 1
fi
ctest --test-dir "$root/no-java" -j "$jobs" -R 'Api\.|c_header|c_demo|exported_symbols' --output-on-failure >/dev/null

echo "== subproject"
cmake -S "$src/tests/process/subproject" -B "$root/subproject" -G Ninja -DNOLK_SOURCE_DIR="$src" >/dev/null
cmake --build "$root/subproject" -j "$jobs" >/dev/null
"$root/subproject/vendor"
echo "build configurations: ok"
