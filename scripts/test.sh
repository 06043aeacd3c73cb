#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once per test under
# ctest, then each test program whole as one process, so that state one test
# leaves behind for the next (in the process, or between two run areas) shows.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build=${ZV_BUILD_DIR:-build}
cd "$build"
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT
ctest --output-on-failure -j "$(nproc)" --timeout 600 | tee "$ctest_log"

# The programs run side by side, as their tests did under ctest; each one's
# output is kept in a file of its own and shown when it fails.
logs=$(mktemp -d)
trap 'rm -rf "$ctest_log" "$logs"' EXIT
mapfile -t programs < <(find . -type f -executable -name 'test_*' -not -path '*/CMakeFiles/*' | sort)
for program in "${programs[@]}"; do
  name=$(basename "$program")
  ( timeout 1200 "$program" --gtest_brief=1 >"$logs/$name.log" 2>&1; echo $? >"$logs/$name.rc" ) &
done
wait
failed=()
for program in "${programs[@]}"; do
  name=$(basename "$program")
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo 1)
  echo "=== $program as one process: status $rc"
  if [ "$rc" != 0 ]; then
    cat "$logs/$name.log"
    failed+=("$program")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED as one process: ${failed[*]}"
  exit 1
fi

# One closing line for the whole run: the tests ctest counted, every test
# program having passed whole as well.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
echo "tests: $((total - bad)) passed, $bad failed"
