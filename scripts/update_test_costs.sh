#!/usr/bin/env bash
# Writes scripts/test_costs.txt from the timings ctest kept in a build's last runs,
# so that a fresh build starts its slowest tests first (scripts/run_tests.sh).
# Usage: scripts/update_test_costs.sh [build-dir]   (after a whole-suite run of it)
set -euo pipefail
BUILD=${1:-build-asan}
root=$(cd "$(dirname "$0")/.." && pwd)
data="$BUILD/Testing/Temporary/CTestCostData.txt"
[ -f "$data" ] || { echo "no test timings in $BUILD" >&2; exit 1; }
{
  echo "# Mean seconds of every test that takes a second or more, slowest first:"
  echo "# the order in which scripts/run_tests.sh starts them on a fresh build."
  echo "# Made by scripts/update_test_costs.sh; a stale entry only orders less well."
  # name, runs, mean seconds; the failed tests follow a line "---".
  awk '$0 == "---" { exit } NF >= 3 && $NF + 0 >= 1 { printf "%s %.1f\n", $1, $NF }' "$data" | sort -k2,2nr -k1,1
} > "$root/scripts/test_costs.txt"
echo "scripts/test_costs.txt: $(grep -vc '^#' "$root/scripts/test_costs.txt") tests"
