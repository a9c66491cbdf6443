#!/usr/bin/env bash
# scripts/lab.sh as the README uses it: `up` starts the lab in namespaces of its own,
# `exec` runs Updater there and finds the TCP/IP modules, the router's bus modules and
# the update server, `usb` adds emulated USB modules, and `down` leaves no namespace
# and no process behind. Runs in network, PID and mount namespaces of its own.
# Usage: lab_script_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
if [ "${LAB_SCRIPT_NS:-}" != 1 ]; then
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --net --pid --fork --mount-proc -- env LAB_SCRIPT_NS=1 \
    bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$src" "$build"
fi
work=$(mktemp -d /tmp/lab-script.XXXXXX)
export VELMARINE_LAB_DIR=$work/lab
lab() { bash "$src/scripts/lab.sh" "$@"; }
trap 'lab down >/dev/null 2>&1; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
store="-i $VELMARINE_LAB_DIR/store"

lab up "$build" > "$work/up.txt" 2>&1 || { cat "$work/up.txt"; fail "lab.sh up failed"; }
cat "$work/up.txt"
grep -q "running: modules" "$work/up.txt" || fail "up does not say what it started"
grep -q "scripts/lab.sh exec Updater -D -t TCPIP" "$work/up.txt" || fail "up shows no commands to try"
status=$(lab status) || fail "status failed: $status"
grep -q "^lab: up" <<<"$status" || fail "status does not say up: $status"

# shellcheck disable=SC2086 # $store is two words
out=$(timeout 60 bash "$src/scripts/lab.sh" exec Updater -D -t TCPIP $store 2>&1) || fail "exec Updater -D: $out"
echo "$out"
grep -q "40F5849A .*\[10.213.250.2\]" <<<"$out" || fail "the TCP/IP module was not found"
# shellcheck disable=SC2086
out=$(timeout 60 bash "$src/scripts/lab.sh" exec Updater -D -r 52A0C0DE $store 2>&1) || fail "exec -D -r: $out"
grep -q "^ *1B0B0010  10 " <<<"$out" || fail "the router's bus module was not found: $out"
# shellcheck disable=SC2086
out=$(timeout 60 bash "$src/scripts/lab.sh" exec Updater -B -d 40F5849A -u http://127.0.0.1:8080/cgi/u $store 2>&1) ||
  fail "exec -B: $out"
grep -q "^1200 .*2.11.0" <<<"$out" || fail "the update server listed no builds: $out"
# shellcheck disable=SC2086
out=$(timeout 60 bash "$src/scripts/lab.sh" usb Updater -D $store 2>&1) || fail "usb Updater -D: $out"
grep -q "2181F0EE " <<<"$out" || fail "the USB module was not found: $out"
out=$(timeout 60 bash "$src/scripts/lab.sh" exec velmarine-update-server --catalog "$VELMARINE_LAB_DIR/catalog" --check 2>&1) ||
  fail "the lab's catalog does not pass --check: $out"

read -r host_ns mods_ns < "$VELMARINE_LAB_DIR/namespaces"
names() { grep -cxE "$host_ns|$mods_ns" <<<"$(ip netns list 2>/dev/null | awk '{ print $1 }')" || true; }
[ "$(names)" = 2 ] || fail "expected the lab's two namespaces $host_ns and $mods_ns"
pids=$(awk '{ print $1 }' "$VELMARINE_LAB_DIR/pids")
lab down
[ "$(names)" = 0 ] || fail "down left namespaces behind"
for pid in $pids; do ! kill -0 "$pid" 2>/dev/null || fail "down left process $pid running"; done
lab status > /dev/null && fail "status says up after down"
echo "ok: up, exec, usb, status and down work as the README says"
