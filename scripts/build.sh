#!/usr/bin/env bash
# Configures and builds into $BUILD_DIR (default build/). Extra arguments go
# to CMake, e.g. scripts/build.sh -DRP_SANITIZE=ON; BUILD_JOBS limits the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

generator=()
if command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
  # A directory configured with another generator cannot switch.
  if [ -f "$BUILD_DIR/CMakeCache.txt" ] && ! grep -q 'CMAKE_GENERATOR:INTERNAL=Ninja' "$BUILD_DIR/CMakeCache.txt"; then
    generator=()
  fi
fi
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" "${generator[@]}" "$@" >/dev/null
fi
# Progress lines and "no work to do" are noise; warnings and errors stay.
cmake --build "$BUILD_DIR" --parallel "${BUILD_JOBS:-$(nproc)}" 2>&1 |
  sed -u -e '/^\[[0-9]*\/[0-9]*\] /d' -e '/^ninja: no work to do/d'
