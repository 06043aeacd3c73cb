#!/usr/bin/env bash
# Installs what is missing, builds, and runs the harness on the example run area.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build=${ZV_BUILD_DIR:-build}
"$build/harness/zelvar" -version
