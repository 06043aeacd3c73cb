#!/usr/bin/env bash
# Installs what is missing, builds, and runs the harness on a fresh copy of the
# example run area (build/example-area), then shows what the run left there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build=${ZV_BUILD_DIR:-build}
zelvar="$(pwd)/$build/harness/zelvar"
area="$(pwd)/$build/example-area"
rm -rf "$area"
cp -r examples/area "$area"
mkdir -p "$area/runs"        # the disk of [disks] that the tests' work areas go to
cd "$area/tests/hello"      # the area is found from any directory inside it
unset ZV_RUN_AREA_HOME
"$zelvar" -runtests % -target linux/1.0 -runname example
cd "$area"
echo
echo "Link tree and run directory:"
find links -maxdepth 4 | sort
echo
echo "Tables of links/.db/main.db:"
sqlite3 links/.db/main.db .tables
