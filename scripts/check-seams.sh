#!/usr/bin/env bash
# Holds the seams, their wiring and their documentation together. A seam is
# marked where it is declared (a header's "// seam: NAME", NAME its
# installing call, or "// test seam: NAME" for one only tests replace, or
# "// handler: NAME" for one a program's mode sets while it runs). Checks:
#  - every marked NAME is named in docs/architecture.md;
#  - every "seam" is installed in a wiring function (a wiring.cpp file);
#  - no program code outside the wiring installs a "seam" or a "test seam"
#    (tests and benchmarks may).
set -uo pipefail
cd "$(dirname "$0")/.."
doc=docs/architecture.md
status=0
fail() {
  echo "check-seams: $*" >&2
  status=1
}
[ -f "$doc" ] || { echo "check-seams: $doc is missing" >&2; exit 1; }

sources() {
  find . -path ./build -prune -o -path './build*' -prune -o -path ./.git -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | sed 's#^\./##' | sort
}
program_code() {
  sources | grep -v -E '(^|/)tests/|^bench/|^testing/|/e2e/'
}
wiring_files=$(program_code | grep -E '(^|/)wiring\.cpp$')

seen=0
while IFS=: read -r file line text; do
  kind=$(sed -E 's#^.*// (seam|test seam|handler): .*#\1#' <<<"$text")
  name=$(sed -E 's#^.*// (seam|test seam|handler): ([^ ]+).*#\2#' <<<"$text")
  seen=$((seen + 1))
  grep -qF -- "$name" "$doc" || fail "$name ($file:$line) is not in $doc"
  [ "$kind" = handler ] && continue
  # Installed where: a call of the qualified name, outside its declaration.
  others=$(program_code | grep -v -F -x -e "$file" | xargs grep -l -F -- "$name(" 2>/dev/null |
    grep -v -x -F -f <(echo "$wiring_files") || true)
  [ -n "$others" ] && fail "$name is installed outside the wiring functions: $others"
  if [ "$kind" = seam ]; then
    # shellcheck disable=SC2086
    grep -q -F -- "$name(" $wiring_files || fail "$name is installed in no wiring function"
  fi
done < <(program_code | grep -E '\.hpp$' | xargs grep -n -E '// (seam|test seam|handler): ')

[ "$seen" -gt 0 ] || fail "no marked seam found"
[ $status -eq 0 ] && echo "check-seams: $seen marked seams wired and documented"
exit $status
