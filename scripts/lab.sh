#!/usr/bin/env bash
# The virtual lab by hand: an update server and simulated modules that stay up between
# commands, so Updater can be tried one command at a time.
#
#   scripts/lab.sh up [BUILD_DIR]   start the lab (default build dir: build)
#   scripts/lab.sh status           what runs, and the commands to try
#   scripts/lab.sh exec CMD...      run CMD on the lab's host side (TCP/IP modules, the
#                                   update server on 127.0.0.1:8080, the LPC boot ROM)
#   scripts/lab.sh usb CMD...       the same, with two modules on emulated USB
#   scripts/lab.sh imx CMD...       the same, with an i.MX boot ROM on emulated USB-HID
#   scripts/lab.sh down             stop everything and remove the namespaces
#
# Nothing runs in this machine's own network namespace: `up` creates two namespaces of
# its own, the host side (where the server listens on its loopback and every command of
# `exec`, `usb` and `imx` runs) and the modules' side, joined by a veth pair
# (10.213.250.1 / 10.213.250.2), so discovery's multicast reaches the simulated modules
# and nothing else. Needs root (ip netns). Programs are on PATH under their installed
# names (Updater, birdtool, velmarine-update-server, velmarine-sim, ...).
# VELMARINE_LAB_DIR (default /tmp/velmarine-lab) holds the lab's state: catalog, store,
# logs, flash images; two labs with different directories can run side by side.
# VELMARINE_LAB_CONF=FILE starts the TCP/IP modules of FILE (velmarine-sim's module
# lines, sim/module/README.md) instead of the default ones.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
LAB=${VELMARINE_LAB_DIR:-/tmp/velmarine-lab}
case "$LAB" in /*) ;; *) LAB="$PWD/$LAB" ;; esac
tag=$(printf '%s' "$LAB" | cksum | awk '{ printf "%08x", $1 }')
HOST_NS="vmlab-h-$tag"
MODS_NS="vmlab-m-$tag"
VETH="vl${tag}"
PORT=8080
URL="http://127.0.0.1:$PORT/cgi/u"
TARGET=40F5849A
USB_TARGET=2181F0EE
ROUTER=52A0C0DE
LPC_FP="0400A001,55AA55AA,FFFFFFFF,00000007"
LPC_SERIAL=0A0B0C0D
IMX_SERIAL=0C0FFEE0
IMX_WORDS="11110001,22220002,33330003,44440004"

die() { echo "lab: $*" >&2; exit 1; }
need_root() { [ "$(id -u)" = 0 ] || die "needs root (it creates network namespaces)"; }
is_up() { [ -f "$LAB/pids" ] && grep -qx "$HOST_NS" <<<"$(ip netns list 2>/dev/null | awk '{ print $1 }')"; }

# The build's programs under their installed names.
make_bin() {
  local build=$1
  mkdir -p "$LAB/bin"
  local name target
  while read -r name target; do
    [ -x "$build/$target" ] || die "$build/$target is missing; build first (cmake --build $build)"
    ln -sf "$build/$target" "$LAB/bin/$name"
  done <<EOF
Updater app/Updater
birdtool tools/birdtool/birdtool
velmarine-update-server tools/update_server/update_server
velmarine-sim sim/module/velmarine-sim
velmarine-lpc-sim sim/lpc/velmarine-lpc-sim
velmarine-imx-sim sim/imx/velmarine-imx-sim
velmarine-usbsim sim/usb/velmarine-usbsim
EOF
}

# Builds for the modules, and recovery entries for the LPC chip and the i.MX module.
make_catalog() {
  local c=$LAB/catalog
  mkdir -p "$c/$TARGET" "$c/$USB_TARGET" "$c/$LPC_SERIAL" "$c/DEADDEAD" "$c/$IMX_SERIAL" "$LAB/images"
  (
    cd "$LAB/images" || exit 1
    head -c 100 /dev/urandom > loader.bin
    head -c 4096 /dev/urandom > firmware-1100.bin
    head -c 4096 /dev/urandom > firmware-1200.bin
    head -c 24576 /dev/urandom > lpc-firmware.bin
    head -c 3000 /dev/urandom > imx-loader.bin
    head -c 8192 /dev/urandom > imx-firmware.bin
  ) || return 1
  local b="$LAB/bin/birdtool" i=$LAB/images
  "$b" create -o "$c/$TARGET/1100.bird" --loader "0x10000000:$i/loader.bin" --firmware "0:$i/firmware-1100.bin" \
    --build 1100 --version 2.10.9 --model VM-Temp-4 --serial-offsets 256:512 &&
  "$b" create -o "$c/$TARGET/1200.bird" --loader "0x10000000:$i/loader.bin" --firmware "0:$i/firmware-1200.bin" \
    --build 1200 --version 2.11.0 --model VM-Temp-4 --serial-offsets 256:512 &&
  cp "$c/$TARGET/1200.bird" "$c/$USB_TARGET/" &&
  "$b" create -o "$c/$LPC_SERIAL/7.bird" --firmware "0:$i/lpc-firmware.bin" --lpc-fingerprint "$LPC_FP" \
    --build 7 --version 1.0.0 --serial "$LPC_SERIAL" --model VM-Temp-4 2>/dev/null &&
  "$b" create -o "$c/DEADDEAD/1.bird" --loader "0x20000000:$i/imx-loader.bin" --loader-start 0x20000400 \
    --build 1 --version 1.0.0 --serial DEADDEAD --model VM-Recovery &&
  "$b" create -o "$c/$IMX_SERIAL/5.bird" --firmware "0:$i/imx-firmware.bin" \
    --build 5 --version 2.11.0 --serial "$IMX_SERIAL" --model VM-Temp-4 &&
  {
    echo "# W0 W1 W2 W3 SERIAL BUILD"
    echo "${LPC_FP//,/ } $LPC_SERIAL 7"
    echo "44440004 33330003 22220002 11110001 $IMX_SERIAL 5"
  } > "$c/fingerprints"
}

# start NAMESPACE NAME ARGV...: a lab process, detached, its output in NAME.out/.err.
start() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" setsid "$@" > "$LAB/$name.out" 2> "$LAB/$name.err" < /dev/null &
  echo "$! $name" >> "$LAB/pids"
}

# wait_line FILE PATTERN: up to 10 s for PATTERN in FILE.
wait_line() {
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

up() {
  need_root
  is_up && die "already up ($LAB); scripts/lab.sh down first"
  local build=${1:-build}
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  rm -rf "$LAB"
  mkdir -p "$LAB/store" "$LAB/flash"
  : > "$LAB/pids"
  make_bin "$build"
  make_catalog > "$LAB/catalog.log" 2>&1 || { cat "$LAB/catalog.log"; die "could not make the catalog"; }

  if ! { ip netns add "$HOST_NS" && ip netns add "$MODS_NS"; }; then down_quietly; die "could not create the namespaces"; fi
  echo "$HOST_NS $MODS_NS" > "$LAB/namespaces"
  if ! { ip -n "$HOST_NS" link set lo up && ip -n "$MODS_NS" link set lo up &&
    ip -n "$HOST_NS" link add "${VETH}h" type veth peer name "${VETH}m" &&
    ip -n "$HOST_NS" link set "${VETH}m" netns "$MODS_NS" &&
    ip -n "$HOST_NS" addr add 10.213.250.1/24 dev "${VETH}h" && ip -n "$HOST_NS" link set "${VETH}h" up &&
    ip -n "$MODS_NS" addr add 10.213.250.2/24 dev "${VETH}m" && ip -n "$MODS_NS" link set "${VETH}m" up; }; then
    down_quietly; die "could not join the namespaces"
  fi

  if [ -n "${VELMARINE_LAB_CONF:-}" ]; then
    cp "$VELMARINE_LAB_CONF" "$LAB/lab.conf" || { down_quietly; die "cannot read $VELMARINE_LAB_CONF"; }
  else
    cat > "$LAB/lab.conf" <<CONF
module serial=$TARGET model=19 version=2.10.4 build=1001 name="Bench supply" transport=tcp uei_data build_after_update=1200 version_after_update=2.11.0
module serial=3C5A1B20 model=13 version=2.10.3 build=998 name="Old firmware" transport=tcp
router serial=$ROUTER model=5 version=2.10.4 build=1001 address=4 name="Bus router" transport=tcp
bus serial=1B0B0010 model=14 version=2.10.4 build=1001 address=0x10
bus serial=1B0B0024 model=15 version=2.10.3 build=998 address=0x24
CONF
  fi
  start "$HOST_NS" server "$LAB/bin/velmarine-update-server" --catalog "$LAB/catalog" --port "$PORT"
  start "$MODS_NS" modules "$LAB/bin/velmarine-sim" --config "$LAB/lab.conf" --events "$LAB/events.log" \
    --flash-dir "$LAB/flash"
  start "$HOST_NS" lpc "$LAB/bin/velmarine-lpc-sim" --serial "0x${LPC_FP//,/,0x}" --dump "$LAB/flash/lpc-flash.bin"
  wait_line "$LAB/server.out" '^listening on ' || { cat "$LAB/server.err"; down_quietly; die "the update server did not start"; }
  wait_line "$LAB/modules.out" '^ready$' || { cat "$LAB/modules.err"; down_quietly; die "the modules did not start"; }
  wait_line "$LAB/lpc.out" '^ready$' || { cat "$LAB/lpc.err"; down_quietly; die "the LPC boot ROM did not start"; }
  echo "$build" > "$LAB/build"
  status
}

status() {
  is_up || { echo "lab: down ($LAB)"; return 3; }
  echo "lab: up in $LAB (namespaces $HOST_NS, $MODS_NS; build $(cat "$LAB/build" 2>/dev/null))"
  local pid name
  while read -r pid name; do
    if kill -0 "$pid" 2>/dev/null; then echo "   running: $name (pid $pid)"; else echo "   STOPPED: $name (see $LAB/$name.err)"; fi
  done < "$LAB/pids"
  echo "   update server: $URL, catalog $LAB/catalog"
  awk '$1 == "tcp" { printf "   TCP/IP module %s on 10.213.250.2 port %s\n", $2, $3 }
       $1 == "bus" { printf "   module %s on the I2C bus of %s at %s\n", $2, $3, $4 }' "$LAB/modules.out"
  echo "   LPC boot ROM (fingerprint ${LPC_FP//,/ }) on $(lpc_port); flash written to $LAB/flash/lpc-flash.bin"
  echo "   USB (only for commands run with 'usb'): modules $USB_TARGET and 0D15EA5E"
  echo "   i.MX boot ROM on USB-HID (only for commands run with 'imx'), recovery module $IMX_SERIAL"
  local s="-i $LAB/store" l="scripts/lab.sh"
  cat <<TRY

Try (each runs inside the lab's host namespace):
   $l exec Updater -D -t TCPIP $s
   $l exec Updater -D -r $ROUTER $s
   $l exec Updater -B -d $TARGET -u $URL $s
   $l exec Updater -G -U -d $TARGET -u $URL $s
   $l usb Updater -D $s
   $l usb Updater -G -U -d $USB_TARGET -u $URL $s
   $l exec Updater -N -s $(lpc_port) $s
   $l exec Updater -U -t RECOVER -s $(lpc_port) -u $URL $s
   $l imx Updater -U -t RECOVER -s USB -u $URL $s
   $l exec velmarine-update-server --catalog $LAB/catalog --check
   $l down
TRY
}

lpc_port() { sed -n 1p "$LAB/lpc.out"; }

run_in_lab() {
  need_root
  is_up || die "down; start it with: scripts/lab.sh up"
  ip netns exec "$HOST_NS" env PATH="$LAB/bin:$PATH" VELMARINE_IN_NETNS=1 "$@"
}

down_quietly() {
  local pid name
  if [ -f "$LAB/pids" ]; then
    while read -r pid name; do kill "$pid" 2>/dev/null; done < "$LAB/pids"
    for _ in $(seq 50); do
      local alive=0
      while read -r pid name; do kill -0 "$pid" 2>/dev/null && alive=1; done < "$LAB/pids"
      [ $alive = 0 ] && break
      sleep 0.1
    done
    while read -r pid name; do kill -KILL "$pid" 2>/dev/null; done < "$LAB/pids"
    rm -f "$LAB/pids"
  fi
  ip netns del "$HOST_NS" 2>/dev/null
  ip netns del "$MODS_NS" 2>/dev/null
  return 0
}

cmd=${1:-}
shift $(( $# > 0 ? 1 : 0 ))
case "$cmd" in
  up) up "$@" ;;
  status) status ;;
  down) need_root; down_quietly; echo "lab: down" ;;
  exec) [ $# -gt 0 ] || die "exec needs a command"; run_in_lab "$@" ;;
  usb)
    [ $# -gt 0 ] || die "usb needs a command"
    run_in_lab velmarine-usbsim --events "$LAB/usb-events.log" \
      --usb "serial=$USB_TARGET product=0x13 version=2.10.4 build=1001 name=\"Scope front end\" uei_data build_after_update=1200 version_after_update=2.11.0 flash_dir=$LAB/flash" \
      --usb "serial=0D15EA5E product=0x04 version=2.10.3 build=998" -- "$@" ;;
  imx)
    [ $# -gt 0 ] || die "imx needs a command"
    run_in_lab velmarine-usbsim --events "$LAB/imx-events.log" \
      --imx "fingerprint=01234567,89ABCDEF loader=DEADDEAD" \
      --usb "serial=DEADDEAD product=0x13 in_loader fingerprint=$IMX_WORDS uei_data flash_dir=$LAB/flash" -- "$@" ;;
  *) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
