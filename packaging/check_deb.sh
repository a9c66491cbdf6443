#!/bin/bash
# Builds the Debian packages in BUILD_DIR (velmarine-updater, velmarine-update-server,
# velmarine-lab) and checks them.
#
# Quick check (the default): each package is unpacked into a scratch directory (never into
# the system): its programs are there, each with a compressed man page that renders, and a
# copyright and changelog.Debian.gz; the updater's package needs no library of the lab
# (umockdev, cpp-httplib), its Updater runs, its completion and udev rules are in place.
# No network, no root needed beyond building.
#
# --clean-root: the updater's package alone is installed the way a user installs it, with apt, on a clean
# machine: a minimal Debian root made by mmdebstrap from this machine's configured apt
# sources (cached as a tarball in BUILD_DIR, so later runs start from the same clean root
# without downloading it again), entered with chroot inside a mount namespace of its own.
# In it: `apt install ./velmarine-updater_*.deb` pulls the dependencies (listed, and none
# of them the lab's), then Updater -h
# and its short usage, `man -w` and rendering of every man page, the completion loaded by
# bash-completion's own loader, and `udevadm verify` of the installed rules (udevadm from
# bookworm-backports, since bookworm's udev has no verify). Needs root and the apt mirror;
# takes a few minutes on first run. Nothing in the root runs a command that touches the
# network: Updater runs only for help and usage, inside a network namespace of its own.
#
# Usage: check_deb.sh BUILD_DIR [--clean-root]
set -eu
build=${1:?usage: check_deb.sh BUILD_DIR [--clean-root]}
clean_root=0
[ "${2:-}" = "--clean-root" ] && clean_root=1
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

# The three packages and what each must carry.
declare -A programs=(
    [velmarine-updater]="Updater birdtool velmarine-share velmarine-shared"
    [velmarine-update-server]="velmarine-update-server"
    [velmarine-lab]="velmarine-sim velmarine-lpc-sim velmarine-imx-sim velmarine-usbsim")
# Libraries that belong to the lab or the mirror: the updater's package must not need them.
lab_libraries='libumockdev|libcpp-httplib'

# Only what the packages install is built (they do not need the tests).
[ -f "$build/build.ninja" ] || cmake -S "$source_dir" -B "$build" -G Ninja >/dev/null
nice cmake --build "$build" -j "${JOBS:-2}" --target Updater birdtool update_server velmarine-share \
    velmarine-shared velmarine-sim velmarine-lpc-sim velmarine-imx-sim velmarine-usbsim >/dev/null
rm -f "$build"/velmarine-*.deb
(cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }

# --- Quick check: each package unpacked ----------------------------------------------------
for package in velmarine-updater velmarine-update-server velmarine-lab; do
    deb=$(ls "$build/${package}"_*.deb 2>/dev/null) || { bad "no package $package"; continue; }
    echo "package: $deb"
    dpkg-deb -f "$deb" Package Version Depends Recommends Suggests | sed 's/^/    /'
    unpacked=$scratch/$package
    dpkg-deb -x "$deb" "$unpacked"
    doc=$unpacked/usr/share/doc/$package
    [ -f "$doc/copyright" ] || bad "$package: no copyright"
    gzip -t "$doc/changelog.Debian.gz" 2>/dev/null || bad "$package: no changelog.Debian.gz"
    for p in ${programs[$package]}; do
        [ -x "$unpacked/usr/bin/$p" ] || bad "$package: /usr/bin/$p missing"
        man=$unpacked/usr/share/man/man1/$p.1.gz
        if ! gzip -t "$man" 2>/dev/null; then bad "$package: compressed man page $p.1.gz missing"; continue; fi
        if command -v man >/dev/null 2>&1; then
            MANWIDTH=80 man -l "$man" 2>/dev/null | grep -q "EXIT STATUS" || bad "man page $p.1 does not render"
        fi
    done
    # Nothing uncompressed in the man tree.
    if find "$unpacked/usr/share/man" -type f ! -name '*.gz' 2>/dev/null | grep -q .; then
        bad "$package: uncompressed man pages: $(find "$unpacked/usr/share/man" -type f ! -name '*.gz')"
    fi
done

updater=$scratch/velmarine-updater
if [ -d "$updater" ]; then
    depends=$(dpkg-deb -f "$build"/velmarine-updater_*.deb Depends)
    if grep -Eq 'umockdev|httplib' <<<"$depends"; then bad "velmarine-updater depends on the lab: $depends"; fi
    for p in ${programs[velmarine-updater]}; do
        if ldd "$updater/usr/bin/$p" | grep -Eq "$lab_libraries"; then
            bad "$p links a library of the lab: $(ldd "$updater/usr/bin/$p" | grep -E "$lab_libraries" | tr -s ' \t' ' ')"
        fi
    done
    # -h touches neither the network nor the store.
    out=$("$updater/usr/bin/Updater" -h 2>&1) || bad "Updater -h exited with $?"
    grep -q "^Updater (Version: " <<<"$out" || bad "no version line from Updater -h"
    grep -q "Sample usage:" <<<"$out" || bad "Updater -h printed no full usage"
    for tool in velmarine-share velmarine-shared; do
        "$updater/usr/bin/$tool" --help | grep -q "^Usage: $tool " || bad "$tool --help printed no usage"
    done
    "$updater/usr/bin/birdtool" --help | grep -q "^usage: birdtool create" || bad "birdtool --help printed no usage"
    for c in Updater velmarine-fleet; do
        [ -f "$updater/usr/share/bash-completion/completions/$c" ] || bad "bash completion of $c missing"
    done
    "$updater/usr/bin/velmarine-fleet" --help | grep -q "^usage: velmarine-fleet scan" ||
        bad "velmarine-fleet --help printed no usage"
    [ -f "$updater/usr/share/doc/velmarine-updater/README.md" ] || bad "README missing"
    [ -f "$updater/usr/lib/udev/rules.d/70-velmarine.rules" ] || bad "udev rules missing"
fi
bash "$here/check_files.sh" "$here" >/dev/null || bad "packaging files check"
[ $fail -eq 0 ] && echo "unpacked packages OK"
[ $clean_root -eq 1 ] || exit $fail
deb=$(ls "$build"/velmarine-updater_*.deb)

# --- A clean machine: apt install into a fresh minimal Debian root ------------------------
command -v mmdebstrap >/dev/null 2>&1 || apt-get install -y mmdebstrap >/dev/null
tarball=${CLEAN_ROOT_TARBALL:-$build/clean-root-bookworm.tar}
if [ ! -s "$tarball" ]; then
    echo "making a clean Debian root (once; cached in $tarball)"
    sources=()
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
        [ -s "$f" ] && sources+=("$f")
    done
    mmdebstrap --quiet --variant=apt --mode=root --format=tar bookworm "$tarball.part" "${sources[@]}"
    mv "$tarball.part" "$tarball"
fi
root=$scratch/root
mkdir "$root"
tar -C "$root" -xf "$tarball"
cp "$deb" "$root/tmp/"
cp "$here/check_clean_root.sh" "$root/tmp/"
# Every mount below lives in this mount namespace and ends with it.
# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --fork bash -eu -c '
    root=$1 deb=$2
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    echo "deb http://deb.debian.org/debian bookworm-backports main" > "$root/etc/apt/sources.list.d/backports.list"
    in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }
    in_root apt-get -qq update
    echo "\$ apt install ./$(basename "$deb") man-db"
    if ! in_root apt -q -y install "/tmp/$(basename "$deb")" man-db > "$root/tmp/apt.log" 2>&1; then
        tail -20 "$root/tmp/apt.log"; exit 1
    fi
    grep -E "^Setting up velmarine" "$root/tmp/apt.log"
    echo "   pulled in: $(grep -E "^Setting up " "$root/tmp/apt.log" | grep -v velmarine | awk "{print \$3}" | tr "\n" " ")"
    in_root apt-get -qq -y install --no-install-recommends -t bookworm-backports udev >/dev/null 2>&1
    # The checks run without network: nothing there can reach one.
    unshare --net chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        bash /tmp/check_clean_root.sh
' _ "$root" "$deb" || bad "the clean-root check failed"

[ $fail -eq 0 ] && echo "Debian package OK on a clean root"
exit $fail
