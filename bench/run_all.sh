#!/usr/bin/env bash
# Runs every benchmark inside one private network namespace, one after the
# other, and gathers the "BENCH ..." lines they print (bench/support/bench_line.h)
# into one table on standard output and the same figures as JSON in
# <build>/bench/results.json, so that two runs can be compared. Each program's
# whole output is kept beside it in <build>/bench/<name>.log.
#
# Usage: bench/run_all.sh [build dir] [benchmark...]
#   (default: all of them; names: link_engine netserver bird_load router_scan
#    update lpc_recovery download usb_discover fleet)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift $(($# > 0 ? 1 : 0))
if [ "${VELMARINE_IN_NETNS:-}" != "1" ]; then exec "$root/scripts/netns.sh" "$0" "$build" "$@"; fi

out="$build/bench"
mkdir -p "$out"
lines="$out/lines.txt"
: > "$lines"
failed=()

# run NAME SECONDS COMMAND...: runs one benchmark with a bound on its time and
# keeps its BENCH lines, each with the load average at its start.
run() {
    local name=$1 limit=$2
    shift 2
    local load
    load=$(cut -d' ' -f1 /proc/loadavg)
    printf '%-14s load %-5s ' "$name" "$load" >&2
    local t0=$SECONDS
    if timeout --kill-after=10 "$limit" "$@" > "$out/$name.log" 2>&1; then
        printf 'done in %3d s\n' $((SECONDS - t0)) >&2
    else
        printf 'FAILED after %d s (see %s)\n' $((SECONDS - t0)) "$out/$name.log" >&2
        failed+=("$name")
    fi
    grep '^BENCH ' "$out/$name.log" | sed "s/\$/ bench=$name load=$load/" >> "$lines" || true
}

wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=(link_engine netserver bird_load router_scan update lpc_recovery download usb_discover fleet)
for b in "${wanted[@]}"; do
    case $b in
        link_engine) run "$b" 120 "$build/bench/link_engine/bench_link_engine" 5000 10 ;;
        netserver) run "$b" 180 "$build/bench/netserver/bench_netserver" 3000 ;;
        bird_load) run "$b" 180 "$build/bench/bird_load/bench_bird_load" ;;
        router_scan) run "$b" 120 "$build/bench/router_scan/bench_router_scan" 25 ;;
        update) run "$b" 240 "$build/bench/update/bench_update" 5 ;;
        lpc_recovery) run "$b" 240 "$here/lpc_recovery/run_bench.sh" "$build" 230400 460800 ;;
        download) run "$b" 180 "$here/download/run.sh" "$build" 5 ;;
        usb_discover) run "$b" 240 "$here/usb_discover/run_bench.sh" "$build" 3 ;;
        fleet) run "$b" 900 "$build/bench/fleet/bench_fleet" ;;
        *)
            echo "no benchmark named $b" >&2
            failed+=("$b")
            ;;
    esac
done

/usr/bin/python3 "$here/support/bench_table.py" "$lines" "$out/results.json" "$(git -C "$root" rev-parse --short HEAD 2> /dev/null || echo unknown)" "${failed[@]}"
[ ${#failed[@]} -eq 0 ]
