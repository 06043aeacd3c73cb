#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example run area's tests on a
# fresh copy of it (build/example-area): prints each test's result and ends
# with status 0 when the results are the ones the example intends (its
# failing test fails on purpose and the one waiting on it is not run), 1
# otherwise. Options are passed on to example-run.sh: --strict counts any
# test that did not pass as a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build=${ZV_BUILD_DIR:-build}
strict=()
if [ "${1:-}" = --strict ]; then strict=(--strict); shift; fi
exec bash scripts/example-run.sh "${strict[@]}" "$(pwd)/$build/harness/zelvar" \
  "$(pwd)/$build/example-area" "$@"
