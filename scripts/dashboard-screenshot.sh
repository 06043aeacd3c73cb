#!/usr/bin/env bash
# Installs what is missing, builds, and makes the README's picture of the
# dashboard: the Runs tab of the built dashboard on a real run of the example
# area, on an X server of its own, written to docs/dashboard-runs.png (or the
# file given). The end-to-end grid test takes the screenshot; this script then
# checks the file: a 1280 x 1024 PNG whose broken cell is red and hello cell
# green where the dashboard placed them.
#
# Exit status: 0 with the picture written; 1 when the test failed or was
# skipped (no Xvfb: the reason is printed) or the picture is not the one
# intended.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build=${ZV_BUILD_DIR:-build}
png=${1:-docs/dashboard-runs.png}
case "$png" in /*) ;; *) png="$(pwd)/$png" ;; esac
mkdir -p -- "$(dirname -- "$png")"
rm -f -- "$png"

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
ZV_DASHBOARD_SHOT=$png "$build/dashboard/e2e/test_dashboard_e2e" \
  --gtest_filter=DashboardE2E.TheGridAfterTheFirstRun >"$out" 2>&1 || status=$?
if grep -q '^SKIPPED:' "$out"; then
  grep '^SKIPPED:' "$out" | head -n 1
  exit 1
fi
if [ "$status" -ne 0 ] || [ ! -f "$png" ]; then
  cat "$out"
  echo "ERROR: the grid test failed (status $status); no picture written"
  exit 1
fi

# The cells' rectangles as the test read them from the dashboard's probe.
cells=$(grep -E '^hello cell [0-9]+ [0-9]+ [0-9]+ [0-9]+, broken cell [0-9]+ [0-9]+ [0-9]+ [0-9]+$' \
  "$out" | tail -n 1)
if [ -z "$cells" ]; then
  cat "$out"
  echo "ERROR: the test did not report where the cells are"
  exit 1
fi
read -r _ _ hx hy hw hh _ _ bx by bw bh <<<"${cells//,/}"

# A pixel of a cell's face, away from its label.
pixel() {
  convert "$png" -format "%[pixel:p{$(($1 + 2)),$(($2 + $3 / 2))}]" info:
}
size=$(identify -format '%w x %h' "$png")
hello=$(pixel "$hx" "$hy" "$hh")
broken=$(pixel "$bx" "$by" "$bh")
ok=yes
[ "$size" = "1280 x 1024" ] || { echo "ERROR: the picture is $size, not 1280 x 1024"; ok=no; }
[ "$hello" = "srgb(70,249,73)" ] || { echo "ERROR: hello's cell is $hello, not green"; ok=no; }
[ "$broken" = "srgb(223,33,49)" ] || { echo "ERROR: broken's cell is $broken, not red"; ok=no; }
[ "$ok" = yes ] || exit 1
echo "Wrote $png ($size): hello's cell green at $hx,$hy ${hw}x$hh, broken's red at $bx,$by ${bw}x$bh"
