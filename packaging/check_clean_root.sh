#!/bin/bash
# Runs inside a clean Debian root where velmarine-updater was just installed with apt
# (see check_deb.sh --clean-root): what a user finds after installing the package.
# Runs no command that touches the network: Updater only prints help and usage.
set -u
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }
ok() { echo "   ok: $*"; }
# either GOOD BAD CMD...: ok GOOD when CMD succeeds, else bad BAD.
either() { local good=$1 worse=$2; shift 2; if "$@"; then ok "$good"; else bad "$worse"; fi; }

either "velmarine-updater installed" "velmarine-updater is not installed" \
    bash -c "dpkg-query -W -f='\${Status}\n' velmarine-updater | grep -q 'install ok installed'"

programs="Updater birdtool velmarine-share velmarine-shared"
for p in $programs; do
    path=$(command -v "$p") || { bad "$p is not on PATH"; continue; }
    # Every shared library a program needs came with the package's dependencies.
    if ldd "$path" | grep -q "not found"; then bad "$p: $(ldd "$path" | grep "not found" | tr -s ' \t' ' ')"; fi
done
ok "every program on PATH with its libraries"

# The updater alone: nothing of the lab or the mirror came with it.
lab=$(dpkg-query -W -f='${Package} ${Status}\n' 2>/dev/null | awk '/install ok installed/ {print $1}' |
      grep -E 'umockdev|httplib|^velmarine-lab|^velmarine-update-server' | tr '\n' ' ')
either "no package of the lab or the mirror installed (umockdev, cpp-httplib)" "the lab came along: $lab" \
    test -z "$lab"
for p in velmarine-sim velmarine-usbsim velmarine-update-server; do
    ! command -v "$p" >/dev/null || bad "$p is installed"
done
# czmq is the updater's own: discovery and the sharing server use it.
for p in $programs; do
    libs=$(ldd "$(command -v "$p")" | grep -Eo 'lib(c?zmq|umockdev|cpp-httplib)[^ ]*' | sort -u | tr '\n' ' ')
    ok "$p links: ${libs:-none of czmq, zmq, umockdev, cpp-httplib}"
done

out=$(Updater -h 2>&1); status=$?
[ $status -eq 0 ] || bad "Updater -h exited with $status"
if grep -q "^Updater (Version: " <<<"$out" && grep -q "Sample usage:" <<<"$out"; then
    ok "Updater -h: $(head -1 <<<"$out")"
else
    bad "Updater -h printed no version line and usage"
fi
out=$(Updater 2>&1); status=$?
if [ $status -eq 0 ] && grep -q "Application Usage:" <<<"$out"; then
    ok "Updater alone prints its short usage"
else
    bad "Updater alone: status $status, output: $out"
fi
for tool in velmarine-share velmarine-shared; do
    # shellcheck disable=SC2016 # expanded by the inner shell
    either "$tool --help" "$tool --help printed no usage" bash -c '"$1" --help | grep -q "^Usage: $1 "' _ "$tool"
done

for page in $programs; do
    where=$(man -w "$page" 2>/dev/null) || { bad "man -w $page found no page"; continue; }
    # shellcheck disable=SC2016 # expanded by the inner shell
    either "man $page ($where)" "man $page does not render" \
        bash -c 'MANWIDTH=80 man -P cat "$1" 2>/dev/null | grep -q "EXIT STATUS"' _ "$page"
done

# bash-completion loads Updater's completion on demand, by the command's name.
words=$(bash -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion Updater || exit 1
    complete -p Updater >/dev/null || exit 1
    COMP_WORDS=(Updater -t T); COMP_CWORD=2; _updater; echo "${COMPREPLY[*]}"
') || words=""
if [ "$words" = "TCPIP" ]; then
    ok "bash completion of Updater -t T gives TCPIP"
else
    bad "bash completion for Updater not loaded (got: ${words:-nothing})"
fi

rules=/usr/lib/udev/rules.d/70-velmarine.rules
if udevadm verify --help >/dev/null 2>&1; then
    if udevadm verify --no-style "$rules" >/dev/null; then
        ok "udevadm verify $rules ($(udevadm --version))"
    else
        bad "udevadm verify $rules: $(udevadm verify --no-style "$rules" 2>&1)"
    fi
else
    bad "no udevadm with verify in the clean root"
fi
exit $fail
