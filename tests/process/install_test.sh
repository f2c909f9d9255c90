#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small C consumer against it, once with
# find_package and once with pkg-config, then runs both and the installed tool.
set -euo pipefail
build=$1 src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -L "$prefix/lib/libnolk_audio.so" && test -e "$prefix/lib/libnolk_audio.so.0"
test -f "$prefix/include/nolk_audio.h" && test -f "$prefix/include/nolk_audio_streams.h" && test -f "$prefix/include/nolk_audio_engine.h"
if [ -d "$build/java" ]; then ls "$prefix"/share/java/nolk-audio*.jar >/dev/null; fi

cmake -S "$src/tests/process/consumer" -B "$prefix/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-cmake" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer-cmake/consumer"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc -std=c99 "$src/tests/process/consumer/main.c" $(pkg-config --cflags --libs nolk_audio) -o "$prefix/consumer-pc"
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer-pc"

"$prefix/bin/nolk-audio" --help >/dev/null
echo "install test: ok"
