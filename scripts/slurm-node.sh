#!/usr/bin/env bash
# A single-node Slurm for the tests that need a batch system.
#
#   slurm-node.sh start DIR   writes DIR/slurm.conf, starts what is not running
#                             (munged, slurmctld, slurmd) and waits for the node
#                             to be idle
#   slurm-node.sh stop DIR    stops, by process id, exactly the daemons that
#                             start started
#
# Clients reach the node with SLURM_CONF=DIR/slurm.conf. When the node cannot be
# brought up (not root, packages missing, not idle within 30 s) start prints a
# SKIPPED line with the reason, leaves the reason in DIR/unavailable and ends
# with status 77, the skip code its CTest entry declares: the tests that use
# the node then skip as well.
set -uo pipefail

skip_code=77
cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

# Every pid this script started, one "pid name" a line.
pids_file() { echo "$dir/pids"; }

stop_pid() {  # pid name
  local pid=$1 name=$2 i
  # Only a process that is still the daemon we started (same name) is signalled.
  [ -r "/proc/$pid/comm" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_all() {
  local f pid name
  f=$(pids_file)
  [ -f "$f" ] || return 0
  # The node daemon first, then the controller (which ends its script daemon), then munged.
  for name in slurmd slurmctld slurmscriptd munged; do
    while read -r pid n; do
      [ "$n" = "$name" ] && stop_pid "$pid" "$name"
    done <"$f"
  done
  rm -f "$f"
}

if [ "$cmd" = stop ]; then
  f=$(pids_file)
  [ -f "$f" ] || exit 0
  started=$(cat "$f")
  stop_all
  left=
  while read -r pid name; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && left="$left $name($pid)"
  done <<<"$started"
  if [ -n "$left" ]; then
    echo "ERROR: still running after the stop:$left"
    exit 1
  fi
  echo "stopped:" $(awk '{print $2 "(" $1 ")"}' <<<"$started")
  exit 0
fi
if [ "$cmd" != start ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

cannot() {
  echo "SKIPPED: cannot start a single-node Slurm here: $*"
  mkdir -p "$dir" 2>/dev/null && echo "$*" >"$dir/unavailable"
  stop_all
  exit $skip_code
}

# A set-up left over from an earlier run whose clean-up did not happen.
[ -f "$(pids_file)" ] && stop_all
rm -rf "$dir"
mkdir -p "$dir" || cannot "cannot create $dir"

[ "$(id -u)" -eq 0 ] || cannot "not root"
for p in slurmctld slurmd munged sinfo sbatch scontrol setpriv; do
  command -v "$p" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin command -v "$p" >/dev/null 2>&1 ||
    cannot "$p is not installed (packages slurm-wlm and munge)"
done
export PATH=$PATH:/usr/sbin

# Records a daemon: the pid of the process started in the background, or the
# pid file it writes when that process is not the daemon itself.
record() {  # pid name [pidfile]
  local pid=$1 name=$2 pidfile=${3:-} i
  for ((i = 0; i < 50; i++)); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && break
    if [ -n "$pidfile" ] && [ -s "$pidfile" ]; then
      local p
      p=$(tr -dc '0-9' <"$pidfile")
      if [ -n "$p" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$name" ]; then pid=$p; break; fi
    fi
    sleep 0.1
  done
  echo "$pid $name" >>"$(pids_file)"
}

munge_answers() { munge -n 2>/dev/null | unmunge >/dev/null 2>&1; }

# munged: reuse one that answers, else start our own in the foreground.
if ! munge_answers; then
  key=/etc/munge/munge.key
  if [ ! -s "$key" ]; then
    command -v mungekey >/dev/null 2>&1 || cannot "no munge key and no mungekey to make one"
    install -d -o munge -g munge -m 0700 /etc/munge || cannot "cannot create /etc/munge"
    setpriv --reuid munge --regid munge --init-groups mungekey --create --keyfile="$key" ||
      cannot "mungekey could not make $key"
  fi
  install -d -o munge -g munge -m 0755 /run/munge || cannot "cannot create /run/munge"
  setsid setpriv --reuid munge --regid munge --init-groups \
    munged --foreground --log-file="$dir/munged.log" </dev/null >"$dir/munged.out" 2>&1 &
  record $! munged
  for ((i = 0; i < 100; i++)); do
    munge_answers && break
    sleep 0.3
  done
  munge_answers || cannot "munged does not answer (see $dir/munged.log)"
fi

host=$(hostname -s) || cannot "no host name"
conf_c=$(slurmd -C 2>/dev/null | head -n 1)
cpus=$(sed -nE 's/.*CPUs=([0-9]+).*/\1/p' <<<"$conf_c")
mem=$(sed -nE 's/.*RealMemory=([0-9]+).*/\1/p' <<<"$conf_c")
[ -n "$cpus" ] && [ -n "$mem" ] || cannot "slurmd -C reports no CPUs or memory"
mem=$((mem * 9 / 10))

# Two ports no socket of this machine holds.
used_ports() {
  local _ local_addr _rest
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | while read -r _ local_addr _rest; do
    case "$local_addr" in *:*) echo $((16#${local_addr##*:})) ;; esac
  done
}
free_port() {
  local p used
  used=" $(used_ports | tr '\n' ' ') $* "
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 30000))
    case "$used" in *" $p "*) continue ;; esac
    echo "$p"
    return
  done
  echo 0
}
ctld_port=$(free_port)
d_port=$(free_port "$ctld_port")
[ "$ctld_port" != 0 ] && [ "$d_port" != 0 ] || cannot "no free port"

mkdir -p "$dir/state" "$dir/spool" "$dir/log"
cat >"$dir/slurm.conf" <<EOF
ClusterName=zvtest
SlurmctldHost=$host
SlurmctldPort=$ctld_port
SlurmdPort=$d_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
NodeName=$host CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$dir/slurm.conf

setsid slurmctld -D -f "$SLURM_CONF" </dev/null >"$dir/log/slurmctld.out" 2>&1 &
record $! slurmctld "$dir/slurmctld.pid"
setsid slurmd -D -f "$SLURM_CONF" </dev/null >"$dir/log/slurmd.out" 2>&1 &
record $! slurmd "$dir/slurmd.pid"

state=
for ((i = 0; i < 60; i++)); do
  state=$(timeout 5 sinfo -h -o %t 2>/dev/null | head -n 1)
  [ "$state" = idle ] && break
  sleep 0.5
done
# slurmctld's script daemon is its child: stopped with it, by pid.
ctld=$(awk '$2 == "slurmctld" {print $1}' "$(pids_file)")
for c in $(cat /proc/"$ctld"/task/*/children 2>/dev/null); do
  [ "$(cat "/proc/$c/comm" 2>/dev/null)" = slurmscriptd ] && echo "$c slurmscriptd" >>"$(pids_file)"
done
[ "$state" = idle ] || cannot "the node is not idle within 30 s (state '${state:-none}', logs in $dir/log)"
echo "single-node Slurm up: SLURM_CONF=$SLURM_CONF, node $host, $cpus CPUs"
exit 0
