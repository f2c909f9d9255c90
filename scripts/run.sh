#!/usr/bin/env bash
# Sets up, builds the release configuration and runs `nolk-audio demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/tools/nolk-audio demo
