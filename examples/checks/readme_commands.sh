#!/usr/bin/env bash
# Runs the README's marked command lines as written, with the built harness
# first on PATH: a block marked "example-area" one line after another in a
# fresh copy of examples/area, one marked "scratch" in an empty directory.
# Each line must end with status 0; the first that does not is named with its
# output and the check fails. What the commands leave running in the
# directory (a server started by a removal waits for its idle end) is stopped
# before the directory is removed.
#
#   readme_commands.sh ZELVAR
set -uo pipefail
zelvar=$1
here="$(cd "$(dirname "$0")/../.." && pwd)"
readme=$here/README.md

# "KIND<TAB>LINE" for every line of every marked block, in order.
mapfile -t entries < <(awk '
  /^<!-- readme-commands: [a-z-]+ -->$/ { kind = $3; inblock = 1; started = 0; block++; next }
  inblock && /^    / { sub(/^    /, ""); print block "\t" kind "\t" $0; started = 1; next }
  inblock && started { inblock = 0 }
' "$readme")
if [ ${#entries[@]} -eq 0 ]; then
  echo "FAILED: no marked command lines in $readme"
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zv-readme-check.XXXXXX")

# Processes whose working directory is below DIR: the servers the commands
# started. TERM runs their shutdown; KILL only after 15 s.
stop_processes_in() {
  local dir=$1 pids=() pid cwd d
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    cwd=$(readlink "$d/cwd" 2>/dev/null) || continue
    case "$cwd" in "$dir"|"$dir"/*) pids+=("$pid") ;; esac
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
current=
dir=
for entry in "${entries[@]}"; do
  IFS=$'\t' read -r block kind line <<<"$entry"
  if [ "$block" != "$current" ]; then
    current=$block
    dir=$tmp/block$block
    case "$kind" in
      example-area) cp -r "$here/examples/area" "$dir" || exit 1 ;;
      scratch) mkdir -p "$dir" ;;
      *) echo "FAILED: unknown block kind \"$kind\" in $readme"; status=1; break ;;
    esac
  fi
  echo "=== ($kind) $line"
  out=$(cd "$dir" && PATH="$(dirname "$zelvar"):$PATH" bash -c "$line" 2>&1)
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "$out" | tail -n 40
    echo "FAILED: \"$line\" ended with status $rc"
    status=1
    break
  fi
done
stop_processes_in "$tmp"
if [ $status -eq 0 ]; then
  echo "every marked README command line ran (${#entries[@]})"
  rm -rf "$tmp"
else
  echo "the directories are kept in $tmp"
fi
exit $status
