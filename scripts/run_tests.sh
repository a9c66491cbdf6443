#!/usr/bin/env bash
# Runs ctest inside a private network namespace: the whole suite of a build, or
# only the tests of some of its folders.
# Usage: scripts/run_tests.sh [build-dir] [test-folder...]   (folders relative to the build, e.g. tests/unit/common)
#   CTEST_ARGS  further ctest arguments, e.g. "-R NetServer" to run only some tests
#               ("-L sweep" runs the power-cut sweep, otherwise left out)
#
# In a sanitizer build every report fails the run, including one from a program a
# test started and whose exit status the test does not look at (a simulator, the
# update server, a sharing tool): each process writes its reports to a file of its
# own in a scratch folder, which is checked and printed when ctest is done.
# Two kinds of report still go to standard error, where only the exit status (66,
# or 1 for undefined behaviour) of the program tells: those of programs in the
# emulated-USB lab (see sanitizers/bin/umockdev-wrapper), and undefined behaviour
# in the AddressSanitizer build, whose UBSan runtime does not honour log_path when
# it shares the process with AddressSanitizer's.
set -euo pipefail
BUILD=${1:-build}
shift $(( $# > 0 ? 1 : 0 ))
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case "$BUILD" in /*) ;; *) BUILD="$root/$BUILD" ;; esac
JOBS=${JOBS:-$(nproc)}

reports=$(mktemp -d /tmp/sanitizer-reports.XXXXXX)
trap 'rm -rf "$reports"' EXIT
common="log_path=$reports/report:exitcode=66:print_stacktrace=1"
# The emulated-USB lab preloads umockdev ahead of the sanitizer runtime; the order
# does not matter for what is checked.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$common:verify_asan_link_order=0:check_initialization_order=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$common:halt_on_error=1"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}$common:halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp"
export PATH="$root/scripts/sanitizers/bin:$PATH"

# The slowest tests first, so that no long end-to-end test ends the run alone on
# one core: ctest orders by the timings it kept, and a fresh build gets the ones
# in scripts/test_costs.txt.
seed_costs() {  # ctest folder
  local data="$1/Testing/Temporary/CTestCostData.txt"
  [ ! -f "$data" ] || return 0
  mkdir -p "${data%/*}"
  { awk '!/^#/ && NF == 2 { print $1, 1, $2 }' "$root/scripts/test_costs.txt"; echo ---; } >"$data"
}

# The power-cut sweep (label "sweep") runs only when asked for by label (`make sweep`).
case " ${CTEST_ARGS:-} " in *" -L "*|*" --label-regex "*) ;; *) CTEST_ARGS="${CTEST_ARGS:-} -LE sweep" ;; esac

dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(.)
status=0
for d in "${dirs[@]}"; do
  seed_costs "$BUILD/$d"
  # shellcheck disable=SC2086 # CTEST_ARGS is a list of words
  "$here/netns.sh" ctest --test-dir "$BUILD/$d" --output-on-failure -j "$JOBS" --timeout 300 ${CTEST_ARGS:-} || status=1
done

found=$(find "$reports" -type f -size +0 | sort)
if [ -n "$found" ]; then
  echo "sanitizers: $(echo "$found" | wc -l) report(s) in $BUILD:"
  for f in $found; do
    echo "---- ${f##*/}"
    head -n 60 "$f"
  done
  status=1
fi
exit $status
