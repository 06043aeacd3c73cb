#!/usr/bin/env bash
# Configures and builds the whole tree into ./build (or $ZV_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZV_BUILD_DIR:-build}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$build" -DZV_WERROR=${ZV_WERROR:-$werror} "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
