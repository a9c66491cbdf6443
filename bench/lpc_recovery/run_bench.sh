#!/usr/bin/env bash
# Recovery of a 256 KiB image into the simulated LPC boot ROM, paced at the line rate
# and taking an LPC17xx's time to erase (100 ms) and program (1 ms per 256 bytes), at
# 115200 and 57600 baud unless rates are given; compared in one run with the physical
# limit (the ISP traffic's time on the line plus the chip's erase and programming time)
# and with lpc21isp programming the same image into the same timed simulator. A rate
# above the updater's fastest (230400) is run with lpc21isp alone, if the installed
# lpc21isp has it, to show what the line would give. Prints a "BENCH ..." line per
# figure for bench/run_all.sh.
# Usage: bench/lpc_recovery/run_bench.sh [build dir] [baud...]   (runs itself in a private network namespace)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift $(( $# > 0 ? 1 : 0 ))
if [ "${VELMARINE_IN_NETNS:-}" != "1" ]; then exec "$root/scripts/netns.sh" "$0" "$build" "$@"; fi
BAUDS=("$@")
[ ${#BAUDS[@]} -gt 0 ] || BAUDS=(115200 57600)

SIM="$build/sim/lpc/velmarine-lpc-sim"
UPDATER="$build/app/Updater"
[ -x "$UPDATER" ] || UPDATER="$build/Updater"
SIZE=$((256 * 1024))
SERIAL=0A0B0C0D
FP="0x11111111,0x22222222,0x33333333,0x44444444"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/make_image.py" "$work/image.bin" "$work/image.bird" "$SIZE" "$SERIAL" "$FP"

# Starts a paced, timed simulator (its defaults); sets SIM_PID, SIM_PTY, SIM_OUT.
start_sim() {
    SIM_OUT="$work/sim.$1.log"
    "$SIM" --serial "$FP" --dump "$work/flash.$1.bin" > "$SIM_OUT" &
    SIM_PID=$!
    for _ in $(seq 100); do [ "$(sed -n 2p "$SIM_OUT")" = ready ] && break; sleep 0.05; done
    SIM_PTY=$(sed -n 1p "$SIM_OUT")
}
stop_sim() { kill -TERM "$SIM_PID"; wait "$SIM_PID" || true; }
now() { date +%s.%N; }

# Prints the figures of one rate: size, baud, updater start and end, peer start and end, peer ran.
report() {
/usr/bin/python3 - "$@" <<'PY'
import sys
size, baud = int(sys.argv[1]), int(sys.argv[2])
t0, t1, t2, t3 = map(float, sys.argv[3:7])
have_peer = sys.argv[7] == "1"
have_ours = sys.argv[8] == "1"
# What the chip has to receive for the image, at ten bit times a character: every 45
# bytes travel as one UU line of 61 characters plus CR LF, and every 20 lines (and the
# last) end with a checksum line of up to 7 digits plus CR LF.
lines = -(-size // 45)
chars = lines * 63 + -(-lines // 20) * 9
line_time = chars * 10 / baud
# The simulated chip's own work at its defaults: one erase of the whole flash, and
# programming 1 ms per 256 bytes.
chip_time = 0.100 + size / 256 * 0.001
limit = line_time + chip_time
ours = t1 - t0
peer = t3 - t2
print(f"image {size} bytes at {baud} baud: {chars} characters on the line")
print(f"line time                   {line_time:8.2f} s")
print(f"erase + programming         {chip_time:8.2f} s")
print(f"physical limit              {limit:8.2f} s")
if have_ours:
    print(f"Updater recovery            {ours:8.2f} s   {ours / limit:5.3f} x limit (goal <= 1.15)")
    print(f'BENCH name=lpc_limit_{baud} work="LPC recovery 256 KiB at {baud}" ours={ours:.3f} '
          f'peer={limit:.3f} peer_is="line + erase + program time" unit=s goal="ratio<=1.15"')
else:
    print(f"Updater recovery            (not offered at {baud} baud)")
if have_peer:
    print(f"lpc21isp                    {peer:8.2f} s   {peer / limit:5.3f} x limit")
    if have_ours:
        print(f"Updater / lpc21isp          {ours / peer:8.3f}     (goal <= 1.10)")
        print(f'BENCH name=lpc_peer_{baud} work="LPC recovery 256 KiB at {baud}" ours={ours:.3f} '
              f'peer={peer:.3f} peer_is="lpc21isp, same rate" unit=s goal="ratio<=1.10"')
    else:
        print(f'BENCH name=lpc21isp_{baud} work="lpc21isp alone at {baud} (Updater tops at 230400)" '
              f'ours={peer:.3f} peer={limit:.3f} peer_is="line + erase + program time" unit=s goal="-"')
print()
PY
}

for BAUD in "${BAUDS[@]}"; do
    # The updater takes a rate above its fastest as 9600: such a rate is not worth
    # the minutes it would take.
    have_ours=0 t0=0 t1=0
    if [ "$BAUD" -le 230400 ]; then
        have_ours=1
        start_sim updater
        t0=$(now)
        "$UPDATER" -U -t RECOVER -s "$SIM_PTY" -o "$BAUD" -f "$work/image.bird" -d "$SERIAL" -i "$work/store" > "$work/updater.log" 2>&1 || { cat "$work/updater.log"; exit 1; }
        t1=$(now)
        stop_sim
        cmp -n "$SIZE" "$work/image.bin" "$work/flash.updater.bin" || { echo "updater: flash differs"; exit 1; }
    fi

    have_peer=0
    if command -v lpc21isp > /dev/null; then
        have_peer=1
        start_sim peer
        t2=$(now)
        if lpc21isp -bin "$work/image.bin" "$SIM_PTY" "$BAUD" 14746 > "$work/peer.log" 2>&1; then
            t3=$(now)
            stop_sim
            cmp -n "$SIZE" "$work/image.bin" "$work/flash.peer.bin" || { echo "lpc21isp: flash differs"; exit 1; }
        elif grep -q 'unknown baudrate' "$work/peer.log"; then
            # lpc21isp 1.97 knows no rate above 230400 either.
            stop_sim
            have_peer=0
            echo "lpc21isp: no $BAUD baud in this version"
        else
            tail "$work/peer.log"
            exit 1
        fi
    fi
    [ "$have_ours" = 1 ] || [ "$have_peer" = 1 ] || continue

    report "$SIZE" "$BAUD" "$t0" "$t1" "${t2:-0}" "${t3:-0}" "$have_peer" "$have_ours"
done
