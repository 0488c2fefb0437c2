#!/usr/bin/env bash
# Installs what is missing, builds and starts Tovalmie.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVALMIE_BUILD_DIR:-$root/build}
bash "$root/scripts/build.sh" --target tovalmie
exec "$build/tovalmie" "$@"
