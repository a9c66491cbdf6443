#!/bin/bash
# Checks the bash completions of Updater and the tools against a temporary store: each
# case is a command line (the last word the one being completed) and the words that
# completing it must offer, in sorted order.
# Usage: check_completion.sh PACKAGING_DIR
set -u
dir=$(cd "${1:?usage: check_completion.sh PACKAGING_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A store with three devices and a few things that are no device or no build.
root=$tmp/root
mkdir -p "$root/updater/40F5849A" "$root/updater/0000001F" "$root/updater/3C5A1B20" \
    "$root/updater/abcdef12" "$root/updater/123" "$tmp/home/.corvane/updater/52A0C0DE"
touch "$root/updater/40F5849A/"{100.bird,200.bird,.settings,notes.txt,beta.bird} \
    "$root/updater/0000001F/5.bird" "$root/updater/README"

# The completion functions run in a shell that has the five files sourced; the home
# directory comes from the password database before HOME, so the cases of the default
# store run under a user id that has no entry there, with HOME pointing into $tmp.
uid=54321
while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done

run_cases() {
    # shellcheck disable=SC2016 # expanded by the inner shell
    bash -c '
        dir=$1
        shift
        for f in updater birdtool velmarine-update-server velmarine-share velmarine-fleet; do
            # shellcheck disable=SC1090
            source "$dir/$f-completion.bash"
        done
        fail=0
        while IFS="|" read -r line want; do
            [[ -n $line ]] || continue
            read -ra COMP_WORDS <<<"$line"
            [[ $line == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            func=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
            COMPREPLY=()
            "$func"
            got=$(printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " ")
            if [[ $got != "$want" ]]; then
                echo "FAIL: [$line] gave [$got], expected [$want]" >&2
                fail=1
            fi
        done
        exit $fail
    ' _ "$dir"
}

fail=0
R=$root
# Updater with -i: serial numbers and builds from the store under it.
run_cases <<EOF || fail=1
Updater -i $R -d |0000001F 3C5A1B20 40F5849A
Updater -i $R -d 4|40F5849A
Updater -i $R -d 3c|3C5A1B20
Updater -d 0 -i $R -r |0000001F 3C5A1B20 40F5849A
Updater -i=$R -d |0000001F 3C5A1B20 40F5849A
Updater -i $R -d = 00|0000001F
Updater -d 40F5849A -i $R -b |100 200
Updater -i $R -d 40f5849a -U -b 2|200
Updater -d 0x1f -i $R -b |5
Updater -d=1F -i $R -b |5
Updater -d 40F5849A -i $R -b=|-b=100 -b=200
Updater -i $R -b |
Updater -i $R -d 9 -b |
Updater -X 0x0001|0x00010000
Updater -X 0x1|0x10000000
Updater -t T|TCPIP
Updater -OV|-OVERRIDE
Updater --j|--json
Updater --|--help --json --version
Updater -|--help --json --version -B -D -G -H -J -L -N -OVERRIDE -U -X -b -d -f -h -i -m -o -r -s -t -u
Updater -D -u |
EOF
# The default store, ~/.corvane/updater, and the tools.
unshare --user --map-user="$uid" env HOME="$tmp/home" dir="$dir" bash -c "$(declare -f run_cases); run_cases" <<EOF || fail=1
Updater -d |52A0C0DE
Updater -B -r 5|52A0C0DE
velmarine-share -d |52A0C0DE
velmarine-share --serial 5|52A0C0DE
velmarine-shared -r |52A0C0DE
velmarine-share -t |TCP USB
velmarine-share -i l|lo
velmarine-share -|--help --interface --serial --transport -d -h -i -t
velmarine-shared -|--help --interface --read -h -i -r
birdtool |--help -h create info
birdtool create --fl|--flags
birdtool create --flags |0 1 2 3 4 5 6 7
birdtool create --build |
velmarine-update-server --fault-op |bird builds ent_jwt fix hi qu
update_server --fault e|empty empty-bird endless
velmarine-update-server --ca|--catalog
EOF
# velmarine-fleet: its commands, each command's own options, folders where one is asked for.
run_cases <<EOF || fail=1
velmarine-fleet |--help -h apply plan scan
velmarine-fleet p|plan
velmarine-fleet scan -|--json -i
velmarine-fleet plan --|--download --json --policy
velmarine-fleet apply --p|--parallel --policy
velmarine-fleet apply --parallel |
velmarine-fleet scan -i $R/upd|$R/updater
velmarine-fleet apply --log-dir $R/updater/40|$R/updater/40F5849A
velmarine-fleet update -|
EOF

[ $fail -eq 0 ] && echo "completions OK"
exit $fail
