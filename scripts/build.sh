#!/usr/bin/env bash
# Configures and builds into build/ (set-up first). Arguments go to `cmake --build`.
#
# A configured folder is not configured again: `cmake --build` does that itself when a
# CMake file changed, so a build with nothing to do takes a fraction of a second. A new
# folder uses Ninja, which finds that nothing changed faster than make; a folder made
# with another generator keeps it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${TOVALMIE_BUILD_DIR:-$root/build}
build_type=${CMAKE_BUILD_TYPE:-RelWithDebInfo}

configured_type=""
if [ -f "$build/CMakeCache.txt" ] && { [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ]; }; then
  configured_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
if [ "$configured_type" != "$build_type" ]; then
  generator=()
  if [ ! -f "$build/CMakeCache.txt" ]; then
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
    echo "Configuring $build ($build_type): the first time takes a minute"
  else
    echo "Configuring $build ($build_type)"
  fi
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="$build_type"
fi
cmake --build "$build" -j"$(nproc)" "$@"
