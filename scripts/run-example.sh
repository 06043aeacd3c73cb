#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example run area's tests on a
# fresh copy of it (build/example-area): prints each test's result and ends
# with status 1 when any test did not pass. The example holds a failing test
# on purpose, so this ends with status 1 after its "did not pass" line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build=${ZV_BUILD_DIR:-build}
exec bash scripts/example-run.sh --strict "$(pwd)/$build/harness/zelvar" "$(pwd)/$build/example-area"
