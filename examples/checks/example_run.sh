#!/usr/bin/env bash
# Check of the example run: scripts/example-run.sh with the built zelvar on a
# temporary copy of examples/area, then what the run left in its databases,
# then a second run of the same copy with -rerun FAIL.
#
#   example_run.sh ZELVAR
set -uo pipefail
zelvar=$1
here="$(cd "$(dirname "$0")/../.." && pwd)"
skip_code=77

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zv-example-check.XXXXXX")
area=$tmp/area
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
finish() {
  if [ $failures -eq 0 ]; then
    echo "example run check passed"
    rm -rf "$tmp"
    exit 0
  fi
  echo "$failures check(s) failed; the area is kept in $area"
  exit 1
}

q() { sqlite3 -separator '|' "$@"; }

out=$tmp/run1.out
bash "$here/scripts/example-run.sh" "$zelvar" "$area" >"$out" 2>&1
status=$?
cat "$out"
main_db=$area/links/.db/main.db
if grep -q "this build has no test scheduler yet" "$out"; then
  echo "SKIPPED: this zelvar has no test scheduler yet, so the example's tests are not run"
  rm -rf "$tmp"
  exit $skip_code
fi

# What each row must hold, in the table's order.
expected_rows="broken||COMPLETED|FAIL
build||COMPLETED|PASS
check_items||COMPLETED|PASS
check_items|large/fast|COMPLETED|PASS
check_items|large/slow|COMPLETED|PASS
check_items|small/fast|COMPLETED|PASS
check_items|small/slow|COMPLETED|PASS
hello||COMPLETED|PASS
needs_broken||NOT_STARTED|PREQ_FAIL"

[ $status -eq 0 ] || fail "example-run.sh ended with status $status (0 expected)"
grep -qxF "2 of 9 tests did not pass: broken (COMPLETED/FAIL), needs_broken (NOT_STARTED/PREQ_FAIL)" "$out" ||
  fail "no '2 of 9 tests did not pass' line naming broken and needs_broken"
[ -f "$main_db" ] || { fail "no main.db"; finish; }

runs=$(q "$main_db" "SELECT runname, SYSTEM, RELEASE FROM runs;")
[ "$runs" = "example|linux|1.0" ] || fail "main.db runs rows: '$runs' (one row example|linux|1.0 expected)"
run_id=$(q "$main_db" "SELECT id FROM runs WHERE runname='example';")
run_db=$area/links/.db/$run_id.db
[ -f "$run_db" ] || { fail "no run database $run_db"; finish; }

rows_sql="SELECT testname, item_path, state, status FROM tests WHERE state != 'DELETED'
          ORDER BY testname, item_path;"
rows=$(q "$run_db" "$rows_sql")
[ "$rows" = "$expected_rows" ] || fail "rows of the run:
$rows
expected:
$expected_rows"
comment=$(q "$run_db" "SELECT comment FROM tests WHERE testname='needs_broken';")
[ "$comment" = "Failed to run due to failed prerequisites" ] ||
  fail "needs_broken's comment is '$comment'"

# The waitons held: a test's first step starts no earlier than the last step
# of the test it waits on ended.
step_time() {  # min|max test item-condition
  q "$run_db" "SELECT $1(s.event_time) FROM test_steps s JOIN tests t ON t.id = s.test_id
               WHERE t.testname = '$2' AND $3 AND s.status != 'DELETED';"
}
hello_end=$(step_time max hello "1")
build_start=$(step_time min build "1")
build_end=$(step_time max build "1")
[ -n "$hello_end" ] && [ -n "$build_start" ] || fail "hello or build has no step rows"
[ -n "$hello_end" ] && [ -n "$build_start" ] && [ "$build_start" -lt "$hello_end" ] &&
  fail "build started at $build_start, before hello ended at $hello_end"
for item in large/fast large/slow small/fast small/slow; do
  start=$(step_time min check_items "t.item_path = '$item'")
  if [ -z "$start" ]; then
    fail "check_items/$item has no step rows"
  elif [ -n "$build_end" ] && [ "$start" -lt "$build_end" ]; then
    fail "check_items/$item started at $start, before build ended at $build_end"
  fi
done

nb_steps=$(q "$run_db" "SELECT count(*) FROM test_steps s JOIN tests t ON t.id = s.test_id
                        WHERE t.testname = 'needs_broken';")
[ "$nb_steps" = 0 ] || fail "needs_broken has $nb_steps test_steps rows"
[ -e "$area/links/linux/1.0/example/needs_broken" ] &&
  fail "needs_broken has a work area under the link tree"

tasks=$(q "$main_db" "SELECT action, state FROM tasks_queue ORDER BY id;")
expected_tasks="run-tests|done
run-tests|done
run-tests|done
run-tests|done"
[ "$tasks" = "$expected_tasks" ] || fail "tasks_queue rows:
$tasks
(four run-tests rows, all done, expected)"

left_processes() {
  local e
  for e in /proc/[0-9]*/environ; do
    grep -qzxF "ZV_RUN_AREA_HOME=$area" "$e" 2>/dev/null && echo "${e//[^0-9]/}"
  done
}
left=$(left_processes)
[ -z "$left" ] || fail "processes of the run still running: $left"

# A second run of the same copy re-runs the failed test only.
table() { q "$run_db" "SELECT testname, item_path, state, status, comment FROM tests
                       WHERE state != 'DELETED' ORDER BY testname, item_path;"; }
table_before=$(table)
last_step=$(q "$run_db" "SELECT coalesce(max(id), 0) FROM test_steps;")
out2=$tmp/run2.out
bash "$here/scripts/example-run.sh" --again "$zelvar" "$area" -rerun FAIL >"$out2" 2>&1
status=$?
cat "$out2"
[ $status -eq 0 ] || fail "the second run ended with status $status (0 expected)"
[ "$(table)" = "$table_before" ] || fail "the second run changed the table:
$(table)"
new_steps=$(q "$run_db" "SELECT DISTINCT t.testname FROM test_steps s JOIN tests t ON t.id = s.test_id
                         WHERE s.id > $last_step ORDER BY t.testname;")
launched=$(grep -c '^Launching ' "$out2")
launched_broken=$(grep -c '^Launching .*/example/broken$' "$out2")
[ "$launched" = 1 ] && [ "$launched_broken" = 1 ] ||
  fail "the second run launched $launched tests, $launched_broken of them broken (broken once, in the first pass, expected)"
[ "$new_steps" = broken ] || fail "tests with new test_steps rows in the second run: '$new_steps' (broken only expected)"
left=$(left_processes)
[ -z "$left" ] || fail "processes of the second run still running: $left"

finish
