#!/bin/bash
# Runs inside a clean Debian root where velmarine-updater was just installed with apt
# (see check_deb.sh --clean-root): what a user finds after installing the package.
# Runs no command that touches the network: Updater only prints help and usage.
set -u
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }
ok() { echo "   ok: $*"; }

dpkg-query -W -f='${Package} ${Version} ${Status}\n' velmarine-updater | grep -q "install ok installed" &&
    ok "velmarine-updater installed" || bad "velmarine-updater is not installed"

for p in Updater birdtool velmarine-update-server velmarine-share velmarine-shared \
         velmarine-sim velmarine-lpc-sim velmarine-imx-sim velmarine-usbsim; do
    path=$(command -v "$p") || { bad "$p is not on PATH"; continue; }
    # Every shared library a program needs came with the package's dependencies.
    if ldd "$path" | grep -q "not found"; then bad "$p: $(ldd "$path" | grep "not found" | tr -s ' \t' ' ')"; fi
done
ok "every program on PATH with its libraries"

out=$(Updater -h 2>&1); status=$?
[ $status -eq 0 ] || bad "Updater -h exited with $status"
grep -q "^Updater (Version: " <<<"$out" && grep -q "Sample usage:" <<<"$out" &&
    ok "Updater -h: $(head -1 <<<"$out")" || bad "Updater -h printed no version line and usage"
out=$(Updater 2>&1); status=$?
[ $status -eq 0 ] && grep -q "Application Usage:" <<<"$out" && ok "Updater alone prints its short usage" ||
    bad "Updater alone: status $status, output: $out"
for tool in velmarine-share velmarine-shared; do
    "$tool" --help | grep -q "^Usage: $tool " && ok "$tool --help" || bad "$tool --help printed no usage"
done

for page in Updater velmarine-share velmarine-shared; do
    where=$(man -w "$page" 2>/dev/null) || { bad "man -w $page found no page"; continue; }
    MANWIDTH=80 man -P cat "$page" 2>/dev/null | grep -q "EXIT STATUS" && ok "man $page ($where)" ||
        bad "man $page does not render"
done

# bash-completion loads Updater's completion on demand, by the command's name.
words=$(bash -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion Updater || exit 1
    complete -p Updater >/dev/null || exit 1
    COMP_WORDS=(Updater -t T); COMP_CWORD=2; _updater; echo "${COMPREPLY[*]}"
') && [ "$words" = "TCPIP" ] && ok "bash completion of Updater -t T gives TCPIP" ||
    bad "bash completion for Updater not loaded (got: ${words:-nothing})"

rules=/usr/lib/udev/rules.d/70-velmarine.rules
if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify --no-style "$rules" >/dev/null && ok "udevadm verify $rules ($(udevadm --version))" ||
        bad "udevadm verify $rules: $(udevadm verify --no-style "$rules" 2>&1)"
else
    bad "no udevadm with verify in the clean root"
fi
exit $fail
