#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once per test under
# ctest, then each test program's tests one after another in a few processes,
# so that state one test leaves behind for the next (in the process, or
# between two run areas) shows.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
build=${ZV_BUILD_DIR:-build}
cd "$build"
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT
# A failure here is counted at the end; the whole-program pass runs anyway.
ctest_status=0
ctest --output-on-failure -j "$(nproc)" --timeout 600 | tee "$ctest_log" || ctest_status=$?

# The programs run side by side, as their tests did under ctest; each one
# is cut into a few parts (ZV_TEST_PARTS, 4 by default) that run side by
# side too, each part one process running its share of the program's tests
# one after another. Each part's output is kept in a file of its own and
# shown when it fails. One line as each starts and one as each ends, with
# the seconds it took, so that a slow one is seen.
logs=$(mktemp -d)
trap 'rm -rf "$ctest_log" "$logs"' EXIT
parts=${ZV_TEST_PARTS:-4}
# The tests of one part, as a filter: every parts-th test of the program's
# list, starting with the part's own number. (A filter rather than the test
# framework's shard variables, which the children a test starts of its own
# program would inherit.)
test_part() {
  "$1" --gtest_list_tests | awk -v parts="$parts" -v part="$2" '
    { sub(/ *#.*/, "") }
    /^[^ ].*\.$/ { suite = $0; next }
    /^  [^ ]/ { sub(/^ +/, ""); if (n++ % parts == part) out = out (out ? ":" : "") suite $0 }
    END { print out }'
}
# test_dashboard_e2e is left out: ctest has run it whole already (its tests
# share one example run).
mapfile -t programs < <(find . -type f -executable -name 'test_*' -not -path '*/CMakeFiles/*' \
  -not -name test_dashboard_e2e | sort)
for program in "${programs[@]}"; do
  name=$(basename "$program")
  for ((part = 0; part < parts; part++)); do
    label="$program part $((part + 1))/$parts"
    echo "=== $label as one process: started"
    (
      rc=0
      start=$SECONDS
      filter=$(test_part "$program" "$part")
      if [ -n "$filter" ]; then
        timeout 1200 "$program" --gtest_brief=1 "--gtest_filter=$filter" \
          >"$logs/$name.$part.log" 2>&1 || rc=$?
      fi
      echo $rc >"$logs/$name.$part.rc"
      echo "=== $label as one process: ended with status $rc after $((SECONDS - start)) s"
    ) &
  done
done
wait
failed=()
for program in "${programs[@]}"; do
  name=$(basename "$program")
  for ((part = 0; part < parts; part++)); do
    rc=$(cat "$logs/$name.$part.rc" 2>/dev/null || echo 1)
    if [ "$rc" != 0 ]; then
      echo "=== $program part $((part + 1))/$parts as one process failed (status $rc):"
      cat "$logs/$name.$part.log"
      failed+=("$program part $((part + 1))/$parts")
    fi
  done
done
[ ${#failed[@]} -gt 0 ] && echo "FAILED as one process: ${failed[*]}"

# One closing line for the whole run, alone: the tests ctest counted, with
# the skipped ones apart (ctest counts them as passed) and every test
# program that failed as one process counted as a failure too.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n 1)
if [ -n "$summary" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
else
  total=0
  bad=1
fi
skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$ctest_log" || true)
passed=$((total - bad - skipped))
bad=$((bad + ${#failed[@]}))
echo "$passed passed, $bad failed, $skipped skipped"
if [ "$ctest_status" != 0 ] || [ "$bad" != 0 ]; then
  exit 1
fi
