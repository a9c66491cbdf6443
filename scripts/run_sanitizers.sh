#!/usr/bin/env bash
# The test run of `make test`: the whole suite against an AddressSanitizer +
# UndefinedBehaviorSanitizer build (the programs the end-to-end tests start are
# built the same way, so they are checked too), then the threaded parts against a
# ThreadSanitizer build. Any sanitizer report fails the run (scripts/run_tests.sh).
# Usage: scripts/run_sanitizers.sh [asan-build-dir] [tsan-build-dir]
#   TSAN_FOLDERS  test folders run under ThreadSanitizer (default below)
#   TSAN_E2E      ctest regex of the end-to-end tests also run under ThreadSanitizer
#                 (default: the network server and the sharing tools; empty: none)
#   PHASES        "address thread" (default), or one of them
set -euo pipefail
ASAN_BUILD=${1:-build-asan}
TSAN_BUILD=${2:-build-tsan}
JOBS=${JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."

# The threaded parts: the link engine, packet FIFOs, streams, packet log, network
# server and client links (unit_common); Module and Link with stream subscriptions
# and their callback worker (unit_object); the simulators, which serve several
# connections and stream samples from their own threads (unit_sim). Each folder's
# tests run against the simulators of the same build.
TSAN_FOLDERS=${TSAN_FOLDERS:-tests/unit/common tests/unit/object tests/unit/sim}
# The network server, its clients and the sharing tools across processes: the end-to-end
# binary needs a ThreadSanitizer build of every program it starts, which builds far quicker
# than the AddressSanitizer + UBSan one, and the tests run in seconds.
TSAN_E2E=${TSAN_E2E-NetServer|BeaconSearch|SharingTools}
PHASES=${PHASES:-address thread}

# The code under test at -O1 with line tables only: much quicker to build than the
# default -O2 -g, still quick at run time, and every report names file and line.
# The test binaries themselves at -O0: optimising their instrumented GoogleTest
# templates was a third to a half of their build time and buys nothing here.
configure() {  # build-dir sanitizers
  if [ ! -f "$1/build.ninja" ]; then
    cmake -S . -B "$1" -G Ninja -DSANITIZE="$2" -DUPDATER_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
      -DUPDATER_TEST_COMPILE_OPTIONS=-O0 ${CMAKE_ARGS:-} >/dev/null
  fi
}

started=$(date +%s)
phase() {  # what
  echo "sanitizers: $1 after $(( $(date +%s) - started )) s (load $(cut -d' ' -f1-3 /proc/loadavg))"
}

status=0
if [[ " $PHASES " == *" address "* ]]; then
  configure "$ASAN_BUILD" address,undefined
  cmake --build "$ASAN_BUILD" -j "$JOBS"
  phase "address,undefined build ready"
  bash "$here/run_tests.sh" "$ASAN_BUILD" || status=1
  phase "address,undefined suite done"
fi
[[ " $PHASES " == *" thread "* ]] || exit $status

configure "$TSAN_BUILD" thread
targets=()
for f in $TSAN_FOLDERS; do targets+=("unit_$(basename "$f")"); done
[ -z "$TSAN_E2E" ] || targets+=(e2e)
cmake --build "$TSAN_BUILD" --target "${targets[@]}" -j "$JOBS"
phase "thread build ready"
bash "$here/run_tests.sh" "$TSAN_BUILD" $TSAN_FOLDERS || status=1
if [ -n "$TSAN_E2E" ]; then
  CTEST_ARGS="-R $TSAN_E2E" bash "$here/run_tests.sh" "$TSAN_BUILD" tests/e2e || status=1
fi
phase "thread suite done"
exit $status
