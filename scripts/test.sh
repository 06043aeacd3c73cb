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
ctest --output-on-failure -j "$(nproc)" --timeout 600

failed=()
while IFS= read -r program; do
  echo "=== $program as one process"
  if ! timeout 1200 "$program" --gtest_brief=1; then
    failed+=("$program")
  fi
done < <(find . -type f -executable -name 'test_*' -not -path '*/CMakeFiles/*' | sort)
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED as one process: ${failed[*]}"
  exit 1
fi
