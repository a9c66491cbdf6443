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
#   FUZZ_BUILD    a build folder of the fuzz harnesses (scripts/run_fuzzers.sh) to build
#                 while the suites run, ready for the fuzz run after them; empty: none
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
FUZZ_BUILD=${FUZZ_BUILD:-}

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
build_thread() {
  configure "$TSAN_BUILD" thread
  local targets=() f
  for f in $TSAN_FOLDERS; do targets+=("unit_$(basename "$f")"); done
  [ -z "$TSAN_E2E" ] || targets+=(e2e)
  cmake --build "$TSAN_BUILD" --target "${targets[@]}" -j "$JOBS"
}
build_fuzz() {
  JOBS=$JOBS bash "$here/run_fuzzers.sh" "$FUZZ_BUILD" 0
}

# Builds that would otherwise wait their turn run in the background at idle
# priority while a suite runs: the tests mostly wait (on simulated devices,
# servers and time-outs), so the builds get most of the processors without taking
# them from a test. Each build runs again in the foreground when its turn comes,
# which costs nothing when it is done and shows its errors when it is not.
marks=$(mktemp -d /tmp/sanitizer-builds.XXXXXX)
background=""
cleanup() {
  if [ -n "$background" ]; then kill -- "-$background" 2>/dev/null || true; fi
  rm -rf "$marks"
}
trap cleanup EXIT
start_background() {  # builds, in order: thread, fuzz
  [ $# -gt 0 ] || return 0
  # A process group of its own, so that an interrupted run takes the builds along.
  set -m
  local what
  for what in "$@"; do : >"$marks/$what.queued"; done
  (
    chrt --idle -p 0 "$BASHPID" 2>/dev/null || renice -n 19 -p "$BASHPID" >/dev/null
    for what in "$@"; do
      if "build_$what" >"$marks/$what.log" 2>&1; then
        echo 0 >"$marks/$what"
        phase "$what build ready in the background"
      else
        echo 1 >"$marks/$what"
      fi
    done
  ) &
  background=$!
  set +m
}
wait_background() {  # build: waits until it is done or the background is gone
  [ -f "$marks/$1.queued" ] || return 0
  while [ ! -f "$marks/$1" ] && kill -0 "$background" 2>/dev/null; do sleep 1; done
}

started=$(date +%s)
phase() {  # what
  echo "sanitizers: $1 after $(( $(date +%s) - started )) s (load $(cut -d' ' -f1-3 /proc/loadavg))"
}
later=()
[[ " $PHASES " != *" thread "* ]] || later+=(thread)
[ -z "$FUZZ_BUILD" ] || later+=(fuzz)
status=0
if [[ " $PHASES " == *" address "* ]]; then
  configure "$ASAN_BUILD" address,undefined
  cmake --build "$ASAN_BUILD" -j "$JOBS"
  phase "address,undefined build ready"
  start_background "${later[@]}"
  bash "$here/run_tests.sh" "$ASAN_BUILD" || status=1
  phase "address,undefined suite done"
elif [ -n "$FUZZ_BUILD" ]; then
  start_background fuzz
fi

if [[ " $PHASES " == *" thread "* ]]; then
  wait_background thread
  build_thread
  phase "thread build ready"
  bash "$here/run_tests.sh" "$TSAN_BUILD" $TSAN_FOLDERS || status=1
  if [ -n "$TSAN_E2E" ]; then
    CTEST_ARGS="-R $TSAN_E2E" bash "$here/run_tests.sh" "$TSAN_BUILD" tests/e2e || status=1
  fi
  phase "thread suite done"
fi
if [ -n "$FUZZ_BUILD" ]; then
  wait_background fuzz
  build_fuzz
  phase "fuzz build ready"
fi
exit $status
