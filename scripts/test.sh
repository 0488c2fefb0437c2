#!/usr/bin/env bash
# Installs what is missing (with what only the tests use), builds and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVALMIE_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh" --tests
bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
