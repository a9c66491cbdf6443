#!/usr/bin/env bash
# `Updater -D` over emulated USB with 1, 4 and 16 modules, so the cost of each
# further module shows. Times the listing itself (the lab's own start-up is not
# counted), the median of a few runs per size, and the growth per module from 1
# to 16. Goals: four modules listed within 1 s; one module (the program's start,
# one connect and the identity read) within 200 ms. Prints a "BENCH ..." line per
# figure for bench/run_all.sh.
# Usage: bench/usb_discover/run_bench.sh [build dir] [runs]
# (runs itself in a private network namespace: the lab is USB only, but the
# updater is never started outside one)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
if [ "${VELMARINE_IN_NETNS:-}" != "1" ]; then exec "$root/scripts/netns.sh" "$0" "$build" "$runs"; fi

USBSIM="$build/sim/usb/velmarine-usbsim"
UPDATER="$build/app/Updater"
[ -x "$UPDATER" ] || UPDATER="$build/Updater"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One listing of n modules inside the lab; prints its seconds. The timing runs
# inside the lab's program so that only the listing is measured.
list_once() {
    local n=$1 args=() i
    for ((i = 0; i < n; i++)); do
        args+=(--usb "serial=$(printf '5B0B%04X' "$i") product=0x13 version=2.10.4 build=1001 name=Bench hb=0")
    done
    "$USBSIM" "${args[@]}" -- /bin/bash -c '
        t0=$(date +%s%N)
        "$1" -D -i "$2" > "$3" 2>&1 || exit 1
        t1=$(date +%s%N)
        echo $(( (t1 - t0) / 1000 )) > "$4"' bench "$UPDATER" "$work/store" "$work/out" "$work/us" \
        || { cat "$work/out" >&2; return 1; }
    local listed
    listed=$(grep -c '^    5B0B' "$work/out" || true)
    if [ "$listed" != "$n" ] || grep -q '\[Error' "$work/out"; then
        echo "listed $listed of $n modules:" >&2
        cat "$work/out" >&2
        return 1
    fi
    cat "$work/us"
}

declare -A median
for n in 1 4 16; do
    times=()
    for ((r = 0; r < runs; r++)); do times+=("$(list_once "$n")"); done
    median[$n]=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
    printf '%2d modules: %8.3f s   (runs, ms: %s)\n' "$n" "$(echo "${median[$n]} / 1000000" | bc -l)" \
        "$(printf '%s\n' "${times[@]}" | awk '{printf "%s%d", (NR > 1 ? " " : ""), $1 / 1000}')"
done
printf 'per further module: %7.1f ms   (from 1 to 16 modules)\n' \
    "$(echo "(${median[16]} - ${median[1]}) / 15 / 1000" | bc -l)"
printf 'four modules:       %7.1f ms   (goal <= 1000)\n' "$(echo "${median[4]} / 1000" | bc -l)"
ms() { echo "scale=1; $1 / 1000" | bc -l; }
echo "BENCH name=usb_one work=\"USB -D, 1 module (connect + identify)\" ours=$(ms "${median[1]}") unit=ms goal=\"ours<=200\""
echo "BENCH name=usb_four work=\"USB -D, 4 modules\" ours=$(ms "${median[4]}") unit=ms goal=\"ours<=1000\""
echo "BENCH name=usb_sixteen work=\"USB -D, 16 modules\" ours=$(ms "${median[16]}") unit=ms goal=\"-\""
echo "BENCH name=usb_per_module work=\"USB -D, each further module\" ours=$(ms "$(((median[16] - median[1]) / 15))") unit=ms goal=\"-\""
