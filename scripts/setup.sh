#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
packages=(g++ cmake ninja-build binutils libgtest-dev libbenchmark-dev nlohmann-json3-dev
          openjdk-17-jdk-headless junit5 clang libclang-rt-14-dev valgrind
          pkg-config libsndfile1-dev libsamplerate0-dev libsoxr-dev sox libsox-fmt-all
          libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg
          libsqlite3-dev sqlite3 libcli11-dev libxxhash-dev
          libcpp-httplib-dev curl chromium wrk libfftw3-dev
          python3-numpy python3-distributed python3-pytest python3-venv python3-setuptools
          python3-pip python3-wheel python3-soundfile)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
