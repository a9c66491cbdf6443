#!/usr/bin/env bash
# The README's "Building a recovery catalog" for an LPC module, run as written: its
# commands are taken from the README itself, only the serial line and the firmware file
# are the lab's (a simulated LPC17xx boot ROM on a pseudo-terminal, random firmware with
# no vector checksum). The chip's flash must end up holding that firmware, with the
# checksum that lets the boot ROM start it. Then `--check` must name what a catalog
# lacks: a build that is not listed, a hidden one, a line it cannot read, and an image
# encoded for another chip.
# Runs in network, PID and mount namespaces of its own: the README's server listens on
# port 8080, and whatever the commands leave running ends with the namespace.
# Usage: recovery_catalog_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
if [ "${RECOVERY_CATALOG_NS:-}" != 1 ]; then
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --net --pid --fork --mount-proc -- env RECOVERY_CATALOG_NS=1 \
    bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$src" "$build"
fi

work=$(mktemp -d /tmp/recovery-catalog.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work"

mkdir bin
for p in app/Updater tools/birdtool/birdtool sim/lpc/velmarine-lpc-sim; do ln -s "$build/$p" bin/; done
ln -s "$build/tools/update_server/update_server" bin/velmarine-update-server

# The chip, in its boot ROM; it writes its flash to flash.bin when it starts the firmware.
# The README resets the module into its boot ROM between reading the fingerprint and the
# recovery: here that is a fresh chip on a new pseudo-terminal.
size=24576
cat > chip.sh <<CHIP
start_chip() {
  [ -z "\${chip:-}" ] || { kill "\$chip"; wait "\$chip" 2>/dev/null || true; }
  "$work/bin/velmarine-lpc-sim" --no-pace --serial 0x0400A001,0x55AA55AA,0xFFFFFFFF,0x00000007 \\
      --dump "$work/flash.bin" > "$work/chip.log" 2>&1 &
  chip=\$!
  for _ in \$(seq 100); do [ "\$(sed -n 2p "$work/chip.log")" = ready ] && break; sleep 0.1; done
  [ "\$(sed -n 2p "$work/chip.log")" = ready ] || { cat "$work/chip.log"; return 1; }
  PORT=\$(sed -n 1p "$work/chip.log")
}
CHIP
head -c $size /dev/urandom > firmware.bin

# The section's shell blocks, in order; a reset of the chip between them.
awk '/^### An LPC module/ { in_section = 1; next }
     /^##/ { in_section = 0 }
     in_section && /^```sh$/ { in_block = 1; if (blocks++) print "start_chip"; next }
     in_section && /^```$/ { in_block = 0; next }
     in_block' "$src/README.md" > section.sh
grep -q '^PORT=' section.sh || fail "README section not found: $(cat section.sh)"
grep -q '^FIRMWARE=' section.sh || fail "README section not found: $(cat section.sh)"
grep -qx 'start_chip' section.sh || fail "the README section lost its second block: $(cat section.sh)"
sed -i "s|^PORT=[^ ]*|start_chip|; s|^FIRMWARE=[^ ]*|FIRMWARE=$work/firmware.bin|" section.sh
# The store goes to the scratch folder, never to a home directory.
# shellcheck disable=SC2016 # written into the script, expanded when it runs
{
  echo 'set -euo pipefail'
  echo 'Updater() { command Updater -i "$STORE" "$@"; }'
  cat chip.sh section.sh
} > run.sh
if ! PATH="$work/bin:$PATH" STORE="$work/store" timeout 180 bash run.sh > out.txt 2>&1; then
  cat run.sh out.txt chip.log
  fail "the README's commands failed"
fi
cat out.txt

grep -qx "fingerprint 0400A001 55AA55AA FFFFFFFF 00000007 -> 0A0B0C0D build 7" out.txt || fail "--check shows no mapping"
grep -q "ok: catalog/0A0B0C0D/7.bird, an LPC image for this chip" out.txt || fail "--check did not see the LPC image"
grep -qx "1 fingerprint(s); 0 problem(s)" out.txt || fail "--check found problems"
grep -q "vector checksum (entry 7) of the block at 0 set from" out.txt || fail "birdtool did not report the checksum"
grep -q "^Recovering firmware with build: 7" out.txt || fail "no recovery"

for _ in $(seq 100); do [ -s flash.bin ] && break; sleep 0.1; done
[ -s flash.bin ] || fail "the chip never started its firmware"
cmp -n 28 firmware.bin flash.bin || fail "vector table entries 0-6 differ"
cmp -i 32 -n $((size - 32)) firmware.bin flash.bin || fail "the firmware in flash differs"
sum=$(od -An -v -tu4 -N32 flash.bin | tr -s ' ' '\n' | awk 'NF { s = (s + $1) % 4294967296 } END { print s }')
[ "$sum" = 0 ] || fail "the vector table in flash sums to $sum, the boot ROM would not start it"
echo "ok: recovered as the README says; the flash holds the firmware with a valid vector table"

# The i.MX part, with the server the LPC part left running: the module's boot ROM is on
# emulated USB for each Updater command that names it (a fresh lab per command, as a
# module that was reset), and the loader it starts reports these words.
head -c 3000 /dev/urandom > imx-loader.bin
head -c 8192 /dev/urandom > imx-firmware.bin
mkdir imx-flash
awk '/^### An i.MX module/ { in_section = 1; next }
     /^##/ { in_section = 0 }
     in_section && /^```sh$/ { in_block = 1; next }
     in_section && /^```$/ { in_block = 0; next }
     in_block' "$src/README.md" > imx-section.sh
grep -q -- '-U -t RECOVER -s USB' imx-section.sh || fail "README i.MX section not found: $(cat imx-section.sh)"
cat > run-imx.sh <<'PRELUDE'
set -euo pipefail
Updater() {
  case " $* " in
    *" -s USB "*) command velmarine-usbsim --imx "fingerprint=01234567,89ABCDEF loader=DEADDEAD" \
        --usb "serial=DEADDEAD product=0x13 in_loader fingerprint=11110001,22220002,33330003,44440004 uei_data flash_dir=$FLASH" \
        -- "$(command -v Updater)" -i "$STORE" "$@" ;;
    *) command Updater -i "$STORE" "$@" ;;
  esac
}
PRELUDE
cat imx-section.sh >> run-imx.sh
ln -s "$build/sim/usb/velmarine-usbsim" bin/
if ! PATH="$work/bin:$PATH" STORE="$work/store" FLASH="$work/imx-flash" timeout 180 bash run-imx.sh > imx-out.txt 2>&1; then
  cat run-imx.sh imx-out.txt
  fail "the README's i.MX commands failed"
fi
cat imx-out.txt
grep -qx "fingerprint 44440004 33330003 22220002 11110001 -> 0C0FFEE0 build 5" imx-out.txt ||
  fail "--check shows no i.MX mapping"
grep -q "i.MX recovery loader (latest build of DEADDEAD): build 1, 1 loader block(s), started at 0x20000400" imx-out.txt ||
  fail "--check does not show the loader"
grep -qx "2 fingerprint(s); 0 problem(s)" imx-out.txt || fail "--check found problems in the i.MX catalog"
[ -f store/updater/DEADDEAD/1.bird ] || fail "the loader was not kept in the store under DEADDEAD"
cmp imx-firmware.bin imx-flash/DEADDEAD-00000000.bin || fail "the i.MX module's flash does not hold the firmware"
echo "ok: the i.MX module recovered as the README says"

# What --check must call missing (exit status 1), one catalog change at a time.
check() {  # EXPECTED_STATUS PATTERN
  local status=0
  bin/velmarine-update-server --catalog catalog --check > check.txt || status=$?
  [ "$status" = "$1" ] || { cat check.txt; fail "--check exited with $status, expected $1"; }
  grep -qF -- "$2" check.txt || { cat check.txt; fail "--check did not say: $2"; }
}
cp catalog/fingerprints fingerprints.good
echo "0400A001 55AA55AA FFFFFFFF 00000008 0A0B0C0D 9" >> catalog/fingerprints
check 1 "MISSING: build 9 is not listed for 0A0B0C0D"
mkdir -p catalog/0A0B0C0D/hidden
bin/birdtool create -o catalog/0A0B0C0D/hidden/9.bird --firmware 0:firmware.bin --build 9 2>/dev/null
check 1 "(it is hidden, and the updater checks the list before downloading)"
cp fingerprints.good catalog/fingerprints
echo "0400A001 55AA55AA FFFFFFFF 0A0B0C0D 7" >> catalog/fingerprints
check 1 "MISSING: expected \"W0 W1 W2 W3 SERIAL BUILD\""
cp fingerprints.good catalog/fingerprints
echo "0400A001 55AA55AA FFFFFFFF 0000000F 0A0B0C0D 7" >> catalog/fingerprints
check 0 "not an LPC image for this chip"
echo "ok: --check names what is missing"
