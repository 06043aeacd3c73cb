#!/usr/bin/env bash
# On demand, not in the suite or CI: builds the tree with link-time
# optimisation (-flto) into its own directory and runs the server tests, so
# that a program built that way is seen to start, serve and answer. Usage:
#   bash scripts/check-lto.sh [ctest -R pattern]
# (default: the server tests of remote/ and harness/).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZV_LTO_BUILD_DIR:-build-lto}
pattern=${1:-'Server|HttpClient|ServerStart|ProcessEnd'}
jobs=${ZV_JOBS:-8}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS=-flto=auto -DCMAKE_CXX_FLAGS=-flto=auto \
  -DCMAKE_EXE_LINKER_FLAGS=-flto=auto -DCMAKE_MODULE_LINKER_FLAGS=-flto=auto \
  -DCMAKE_AR="$(command -v gcc-ar)" -DCMAKE_RANLIB="$(command -v gcc-ranlib)" >/dev/null
cmake --build "$build" -j "$jobs" --target zelvar oprelay rulesift zv_ezstep zv_xterm \
  test_remote test_harness
cd "$build"
ctest --output-on-failure -j 4 --timeout 600 -R "$pattern"
