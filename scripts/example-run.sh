#!/usr/bin/env bash
# Runs the example run area's tests and tells whether they ended as intended.
#
#   example-run.sh [--strict] [--again] ZELVAR AREA-COPY [OPTION...]
#
# Copies examples/area afresh to AREA-COPY (with --again: runs on the copy
# already there), runs `ZELVAR -runtests % -target linux/1.0 -runname example
# [OPTION...]` from one of its test directories, prints each test's row from
# the run's database and the run's row from main.db, and ends with a line
# counting the tests that did not pass.
#
# Exit status: 0 when every test reached the result the example intends
# (broken fails on purpose and needs_broken, which waits on it, is never
# started; every other test passes); 1 otherwise, naming the unexpected rows.
# With --strict: 1 whenever any test did not pass, the way a regression run
# is checked in a script.
set -uo pipefail

strict=no
again=no
while [ $# -gt 0 ]; do
  case "$1" in
    --strict) strict=yes; shift ;;
    --again) again=yes; shift ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  echo "usage: $0 [--strict] [--again] ZELVAR AREA-COPY [OPTION...]" >&2
  exit 2
fi
zelvar=$1
area=$2
shift 2
source_area="$(cd "$(dirname "$0")/.." && pwd)/examples/area"
target=linux/1.0
runname=example

case "$zelvar" in /*) ;; *) zelvar="$(pwd)/$zelvar" ;; esac
[ -x "$zelvar" ] || { echo "ERROR: $zelvar is not an executable program" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "ERROR: the sqlite3 command is missing" >&2; exit 2; }

if [ "$again" = no ]; then
  rm -rf -- "$area"
  mkdir -p -- "$(dirname -- "$area")"
  cp -r -- "$source_area" "$area" || exit 1
elif [ ! -f "$area/zelvar.config" ]; then
  echo "ERROR: --again needs an existing copy of the example area in $area" >&2
  exit 2
fi
area="$(cd "$area" && pwd)"

# Whether process PID still has its command line (files under /proc read as
# empty in size, so the text itself is read).
has_command_line() {
  local first=
  IFS= read -r -d '' first <"/proc/$1/cmdline" 2>/dev/null
  [ -n "$first" ]
}

# The processes of this area's run: everything started for it carries the
# area in ZV_RUN_AREA_HOME.
area_processes() {
  local e pid
  for e in /proc/[0-9]*/environ; do
    pid=${e#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    grep -qzxF "ZV_RUN_AREA_HOME=$area" "$e" 2>/dev/null || continue
    # A process that is ending (or has ended and waits for its parent) has
    # no command line any more: it is gone for this check.
    has_command_line "$pid" && echo "$pid"
  done
}

# Every process of the run, the servers it started included, must end by
# itself: the run starts one server per database and stops them before it
# returns. Whatever is still running after 30 s is named and fails the
# check; its servers are then stopped the way the harness stops them (INT:
# write back, then end).
wait_for_left_processes() {
  local i left pid
  for ((i = 0; i < 60; i++)); do
    left=$(area_processes)
    [ -z "$left" ] && return 0
    sleep 0.5
  done
  left=$(area_processes)
  [ -z "$left" ] && return 0
  echo "WARNING: processes of the run still running:"
  for pid in $left; do
    echo "  $pid $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)"
    grep -qzxF -- -server "/proc/$pid/cmdline" 2>/dev/null && kill -INT "$pid" 2>/dev/null
  done
  return 1
}

echo "=== $zelvar -runtests % -target $target -runname $runname $*"
(
  cd "$area/tests/hello" || exit 1   # the area is found from any directory inside it
  unset ZV_RUN_AREA_HOME
  exec "$zelvar" -runtests % -target "$target" -runname "$runname" "$@"
)
zv_status=$?
wait_for_left_processes
left_status=$?

main_db=$area/links/.db/main.db
if [ ! -f "$main_db" ]; then
  echo "ERROR: the run left no $main_db (zelvar ended with status $zv_status)"
  exit 1
fi
run_id=$(sqlite3 "$main_db" \
  "SELECT id FROM runs WHERE runname='$runname' AND SYSTEM='linux' AND RELEASE='1.0';")
run_db=$area/links/.db/$run_id.db
if [ -z "$run_id" ] || [ ! -f "$run_db" ]; then
  echo "ERROR: no run $target/$runname in $main_db (zelvar ended with status $zv_status)"
  exit 1
fi

rows_sql="SELECT testname, item_path, state, status, comment FROM tests
          WHERE state != 'DELETED' ORDER BY testname, item_path;"
echo
echo "Tests of run $target/$runname ($run_db):"
sqlite3 -header -column "$run_db" "$rows_sql"
echo
echo "The run in main.db:"
sqlite3 -header -column "$main_db" \
  "SELECT id, runname, SYSTEM, RELEASE, state, status, owner FROM runs WHERE id=$run_id;"
echo

# What the example intends, test[/item] -> STATE/STATUS.
declare -A intended=(
  [hello]=COMPLETED/PASS
  [build]=COMPLETED/PASS
  [check_items]=COMPLETED/PASS
  [check_items/large/fast]=COMPLETED/PASS
  [check_items/large/slow]=COMPLETED/PASS
  [check_items/small/fast]=COMPLETED/PASS
  [check_items/small/slow]=COMPLETED/PASS
  [broken]=COMPLETED/FAIL
  [needs_broken]=NOT_STARTED/PREQ_FAIL
)
declare -A seen=()
total=0
not_passed=()
unexpected=()
while IFS='|' read -r name item state status; do
  [ -n "$name" ] || continue
  total=$((total + 1))
  key=$name${item:+/$item}
  result=$state/$status
  seen[$key]=1
  [ "$result" = COMPLETED/PASS ] || not_passed+=("$key ($result)")
  if [ "${intended[$key]:-}" != "$result" ]; then
    unexpected+=("$key ($result, intended ${intended[$key]:-no such test})")
  fi
done < <(sqlite3 -separator '|' "$run_db" \
  "SELECT testname, item_path, state, status FROM tests
   WHERE state != 'DELETED' ORDER BY testname, item_path;")
for key in "${!intended[@]}"; do
  [ -n "${seen[$key]:-}" ] || unexpected+=("$key (missing, intended ${intended[$key]})")
done

join() {
  local out= sep= x
  for x in "$@"; do out+=$sep$x; sep=", "; done
  echo "$out"
}

status=0
if [ $zv_status -ne 0 ]; then
  echo "ERROR: zelvar ended with status $zv_status"
  status=1
fi
[ $left_status -eq 0 ] || status=1
if [ ${#unexpected[@]} -gt 0 ]; then
  echo "Unexpected results: $(join "${unexpected[@]}")"
  status=1
fi
if [ ${#not_passed[@]} -eq 0 ]; then
  echo "All $total tests passed"
else
  echo "${#not_passed[@]} of $total tests did not pass: $(join "${not_passed[@]}")"
  [ "$strict" = yes ] && status=1
fi
exit $status
