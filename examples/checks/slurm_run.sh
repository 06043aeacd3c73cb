#!/usr/bin/env bash
# Check of a run whose tests go through the Slurm batch launcher
# (examples/launchers/zv-sbatch), on the single-node Slurm that
# scripts/slurm-node.sh started in SLURM_DIR.
#
#   slurm_run.sh ZELVAR SLURM_DIR
#
# Three tests: a; b, which waits on a; c with two items. Each step writes the
# job id Slurm gave it into its log. Skips (status 77) when the node is not up.
set -uo pipefail
zelvar=$1
slurm_dir=$2
here="$(cd "$(dirname "$0")/../.." && pwd)"
skip_code=77

skip() {
  echo "SKIPPED: cannot start a single-node Slurm here: $*"
  exit $skip_code
}
if [ -f "$slurm_dir/unavailable" ]; then skip "$(cat "$slurm_dir/unavailable")"; fi
[ -f "$slurm_dir/slurm.conf" ] || skip "the node was not set up ($slurm_dir/slurm.conf is missing)"
export SLURM_CONF=$slurm_dir/slurm.conf
export PATH=$PATH:/usr/sbin
state=$(timeout 10 sinfo -h -o %t 2>/dev/null | head -n 1)
[ "$state" = idle ] || [ "$state" = mix ] || [ "$state" = alloc ] ||
  skip "the node is not up (sinfo: '${state:-no answer}')"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zv-slurm-check.XXXXXX")
area=$tmp/area
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
q() { sqlite3 -separator '|' "$@"; }

mkdir -p "$area/tests/a" "$area/tests/b" "$area/tests/c" "$area/runs"
cat >"$area/zelvar.config" <<EOF
[fields]
SYSTEM
RELEASE

[setup]
linktree #{getenv ZV_RUN_AREA_HOME}/links
max_concurrent_jobs 4
run-wait yes

[server]
required no

[jobtools]
launcher $here/examples/launchers/zv-sbatch

[disks]
disk0 #{getenv ZV_RUN_AREA_HOME}/runs
EOF
: >"$area/runconfigs.config"
cat >"$area/tests/a/testconfig" <<'EOF'
[ezsteps]
job echo slurm job $SLURM_JOB_ID
EOF
cat >"$area/tests/b/testconfig" <<'EOF'
[requirements]
waiton a

[ezsteps]
job echo slurm job $SLURM_JOB_ID
EOF
cat >"$area/tests/c/testconfig" <<'EOF'
[items]
N 1 2

[ezsteps]
job echo slurm job $SLURM_JOB_ID
EOF

out=$tmp/run.out
(
  cd "$area/tests/a" || exit 1
  unset ZV_RUN_AREA_HOME
  exec timeout 400 "$zelvar" -runtests % -target linux/1.0 -runname slurm
) >"$out" 2>&1
status=$?
cat "$out"
if grep -q "this build has no test scheduler yet" "$out"; then
  echo "SKIPPED: this zelvar has no test scheduler yet, so no test goes to Slurm"
  rm -rf "$tmp"
  exit $skip_code
fi
[ $status -eq 0 ] || fail "zelvar ended with status $status"

main_db=$area/links/.db/main.db
run_id=$(q "$main_db" "SELECT id FROM runs WHERE runname='slurm';" 2>/dev/null)
run_db=$area/links/.db/$run_id.db

# sbatch returns once a job is queued, and a test that Slurm has not started
# yet is not counted as running, so the run may return before its last tests
# end: their ends come through the run's database. Wait for them (and for
# their jobs to leave the queue), within a bound.
jobs_left() {
  local name
  for name in zv-a zv-b zv-c; do squeue -h -o %i -n "$name" 2>/dev/null; done
}
if [ -n "$run_id" ] && [ -f "$run_db" ]; then
  for ((i = 0; i < 240; i++)); do
    open=$(q "$run_db" "SELECT count(*) FROM tests WHERE state NOT IN ('COMPLETED','DELETED')
                        AND (item_path != '' OR testname != 'c');" 2>/dev/null)
    [ "$open" = 0 ] && [ -z "$(jobs_left)" ] && break
    sleep 0.5
  done
fi

if [ -z "$run_id" ] || [ ! -f "$run_db" ]; then
  fail "no run database"
else
  rows=$(q "$run_db" "SELECT testname, item_path, state, status FROM tests
                      WHERE state != 'DELETED' AND (item_path != '' OR testname != 'c')
                      ORDER BY testname, item_path;")
  expected="a||COMPLETED|PASS
b||COMPLETED|PASS
c|1|COMPLETED|PASS
c|2|COMPLETED|PASS"
  [ "$rows" = "$expected" ] || fail "rows of the run:
$rows
expected:
$expected"
  a_end=$(q "$run_db" "SELECT max(s.event_time) FROM test_steps s JOIN tests t ON t.id = s.test_id
                       WHERE t.testname = 'a';")
  b_start=$(q "$run_db" "SELECT min(s.event_time) FROM test_steps s JOIN tests t ON t.id = s.test_id
                         WHERE t.testname = 'b';")
  if [ -z "$a_end" ] || [ -z "$b_start" ]; then
    fail "a or b has no step rows"
  elif [ "$b_start" -lt "$a_end" ]; then
    fail "b started at $b_start, before a ended at $a_end"
  fi

  # Every step log names the job it ran in, each a different one.
  ids=()
  while IFS='|' read -r name item rundir; do
    log=$rundir/job.log
    id=$(sed -nE 's/^slurm job ([0-9]+)$/\1/p' "$log" 2>/dev/null | head -n 1)
    if [ -z "$id" ]; then
      fail "$name${item:+/$item}: no Slurm job id in $log"
    else
      ids+=("$id")
    fi
  done < <(q "$run_db" "SELECT testname, item_path, rundir FROM tests
                        WHERE state != 'DELETED' AND (item_path != '' OR testname != 'c')
                        ORDER BY testname, item_path;")
  distinct=$(printf '%s\n' "${ids[@]}" | sort -u | grep -c .)
  [ "${#ids[@]}" -eq 4 ] && [ "$distinct" -eq 4 ] ||
    fail "job ids in the step logs: ${ids[*]} (four different ones expected)"
  if [ ${#ids[@]} -gt 0 ]; then
    job=$(scontrol show job "${ids[0]}" 2>&1)
    grep -q 'JobState=COMPLETED' <<<"$job" || fail "scontrol show job ${ids[0]}: $job"
  fi
fi

# Nothing of the run is left queued or running.
for j in $(jobs_left); do
  fail "job $j is still in the queue"
  scancel "$j" 2>/dev/null
done

if [ $failures -eq 0 ]; then
  echo "Slurm run check passed"
  rm -rf "$tmp"
  exit 0
fi
echo "$failures check(s) failed; the area is kept in $area"
exit 1
