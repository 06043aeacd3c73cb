#!/usr/bin/env bash
# Runs the README's command lines that are marked for the example area, as
# written, one after another in a fresh copy of examples/area, with the built
# harness first on PATH. Each must end with status 0; the first that does not
# is named with its output and the check fails. What the commands leave
# running in the copy (a server started by a removal waits for its idle end)
# is stopped before the copy is removed.
#
#   readme_commands.sh ZELVAR
set -uo pipefail
zelvar=$1
here="$(cd "$(dirname "$0")/../.." && pwd)"
readme=$here/README.md
marker='<!-- readme-commands: example-area -->'

mapfile -t commands < <(awk -v marker="$marker" '
  $0 == marker { inblock = 1; started = 0; next }
  inblock && /^    / { sub(/^    /, ""); print; started = 1; next }
  inblock && started && !/^    / { inblock = 0 }
' "$readme")
if [ ${#commands[@]} -eq 0 ]; then
  echo "FAILED: no command lines under \"$marker\" in $readme"
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zv-readme-check.XXXXXX")
area=$tmp/area
cp -r "$here/examples/area" "$area" || exit 1
area="$(cd "$area" && pwd)"

# Processes whose working directory is in the copy: the servers its commands
# started. TERM runs their shutdown; KILL only after 15 s.
stop_area_processes() {
  local pids=() pid cwd
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    cwd=$(readlink "$d/cwd" 2>/dev/null) || continue
    case "$cwd" in "$area"|"$area"/*) pids+=("$pid") ;; esac
  done
  [ ${#pids[@]} -eq 0 ] && return
  kill -TERM "${pids[@]}" 2>/dev/null
  for _ in $(seq 150); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && return
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null
}

status=0
for line in "${commands[@]}"; do
  echo "=== $line"
  out=$(cd "$area" && PATH="$(dirname "$zelvar"):$PATH" bash -c "$line" 2>&1)
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "$out" | tail -n 40
    echo "FAILED: \"$line\" ended with status $rc"
    status=1
    break
  fi
done
stop_area_processes
if [ $status -eq 0 ]; then
  echo "every README command line ran (${#commands[@]})"
  rm -rf "$tmp"
else
  echo "the area is kept in $area"
fi
exit $status
