#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a bounded time
# against the corpus kept in fuzz/<name>/corpus, as many at a time as JOBS
# (default: the number of cores; each harness uses one).
# Usage: scripts/run_fuzzers.sh [build-dir] [seconds-per-harness]   (0: build only)
set -euo pipefail
BUILD=${1:-build-fuzz}
SECONDS_EACH=${2:-10}
JOBS=${JOBS:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
names=()
for dir in fuzz/*/; do
  [ -f "$dir/CMakeLists.txt" ] && names+=("$(basename "$dir")")
done
if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz: no harnesses yet"
  exit 0
fi
# -O1 with line tables: a finding still names file and line, the build takes far
# less time than at -O2 -g, and a few seconds of fuzzing lose little speed by it.
if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DUPDATER_BUILD_FUZZERS=ON -DUPDATER_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" >/dev/null
fi
# Only the harnesses and what they link: the Updater program is not needed here.
cmake --build "$BUILD" -j "$JOBS" --target "${names[@]/#/fuzz_}" >/dev/null
[ "$SECONDS_EACH" != 0 ] || exit 0
# Undefined behaviour is a finding, not a warning in the log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

work=$(mktemp -d /tmp/fuzz-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
run_one() {  # name
  local name=$1 bin="$BUILD/fuzz/$1/fuzz_$1"
  mkdir -p "fuzz/$name/corpus" "$work/$name/new"
  if "$root/scripts/netns.sh" "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/$name/" "$work/$name/new" "fuzz/$name/corpus" >"$work/$name/log" 2>&1; then
    echo ok >"$work/$name/result"
  else
    echo failed >"$work/$name/result"
  fi
}
running=0
for name in "${names[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait

status=0
for name in "${names[@]}"; do
  if [ "$(cat "$work/$name/result" 2>/dev/null)" = ok ]; then
    echo "fuzz: $name ok ($(grep -m1 '^Done' "$work/$name/log" | cut -c1-60))"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$work/$name/log" 2>/dev/null; status=1
  fi
done
exit $status
