# bash completion for Updater
#
# Serial numbers (-d, -r) and stored builds (-b) come from the local store, read as
# files: completing never runs Updater and never talks to a module or a server.

# The value given to an option elsewhere on the command line: "-d X", "-d=X", or
# "-d = X" as bash splits the latter at the "=". The last one counts, as in Updater.
_updater_option_value() {
    local option=$1 value="" i word
    for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
        ((i == COMP_CWORD)) && continue
        word=${COMP_WORDS[i]}
        if [[ $word == "$option" ]]; then
            if [[ ${COMP_WORDS[i + 1]-} == "=" ]]; then
                ((i + 2 == COMP_CWORD)) || value=${COMP_WORDS[i + 2]-}
            elif ((i + 1 != COMP_CWORD)); then
                value=${COMP_WORDS[i + 1]-}
            fi
        elif [[ $word == "$option"=* ]]; then
            value=${word#"$option"=}
        fi
    done
    printf '%s\n' "$value"
}

# The store folder: <root>/updater, where the root is the -i on the command line or
# ~/.corvane. Like Updater, the home directory comes from the password database first.
_updater_store() {
    local root
    root=$(_updater_option_value -i)
    if [[ -z $root ]]; then
        local home
        home=$(getent passwd "$(id -u)" 2>/dev/null | cut -d: -f6)
        [[ -n $home ]] || home=$HOME
        root=$home/.corvane
    fi
    printf '%s/updater\n' "${root/#\~/$HOME}"
}

# The device folders of the store: eight upper-case hexadecimal digits each.
_updater_store_serials() {
    local store entry
    store=$(_updater_store)
    for entry in "$store"/*/; do
        entry=${entry%/}
        entry=${entry##*/}
        [[ $entry =~ ^[0-9A-F]{8}$ ]] && printf '%s\n' "$entry"
    done
}

# The builds stored for the -d on the command line (written as Updater reads it: an
# optional 0x, any case, leading zeros left out).
_updater_store_builds() {
    local serial file
    serial=$(_updater_option_value -d)
    serial=${serial#0[xX]}
    [[ $serial =~ ^[0-9A-Fa-f]{1,8}$ ]] || return 0
    printf -v serial '%08X' "0x$serial"
    for file in "$(_updater_store)/$serial"/*.bird; do
        file=${file##*/}
        file=${file%.bird}
        [[ $file =~ ^[0-9]+$ ]] && printf '%s\n' "$file"
    done
}

# Values of one option; `cur` is the part typed so far.
_updater_values() {
    local option=$1 cur=$2
    case $option in
    -d | -r) mapfile -t COMPREPLY < <(compgen -W "$(_updater_store_serials)" -- "${cur^^}") ;;
    -b) mapfile -t COMPREPLY < <(compgen -W "$(_updater_store_builds)" -- "$cur") ;;
    -t) mapfile -t COMPREPLY < <(compgen -W "USB TCPIP RECOVER" -- "$cur") ;;
    -X)
        mapfile -t COMPREPLY < <(compgen -W "0x00000001 0x00000002 0x00000004 0x00000008 0x00000010 0x00000020
            0x00000100 0x00000200 0x00000400 0x00001000 0x00002000 0x00004000 0x00010000 0x10000000" -- "$cur")
        ;;
    -f)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    -i)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        ;;
    -m) mapfile -t COMPREPLY < <(compgen -W "1 0" -- "$cur") ;;
    -s) mapfile -t COMPREPLY < <(compgen -W "USB $(compgen -G '/dev/ttyUSB*') $(compgen -G '/dev/ttyACM*')" -- "$cur") ;;
    -o) mapfile -t COMPREPLY < <(compgen -W "2400 4800 9600 19200 38400 57600 115200 230400" -- "$cur") ;;
    -u) COMPREPLY=() ;;
    *) return 1 ;;
    esac
    return 0
}

_updater() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]-}
    COMPREPLY=()
    # bash splits "-d=40F" at the "=" into "-d", "=" and "40F".
    if [[ $cur == "=" ]]; then
        cur=""
    elif [[ $prev == "=" ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]-}
    fi
    _updater_values "$prev" "$cur" && return
    # "-d=40F" as one word (when "=" does not split words).
    if [[ $cur == -?=* ]]; then
        local option=${cur%%=*}
        if _updater_values "$option" "${cur#*=}"; then
            COMPREPLY=("${COMPREPLY[@]/#/$option=}")
            return
        fi
    fi
    # Options that are accepted but change nothing (-I -C -Z -n -e -l -k) are not offered.
    mapfile -t COMPREPLY < <(compgen -W "-B -L -D -G -U -N -J -OVERRIDE -h -H --help --version --json
        -X -m -i -b -d -t -f -r -s -o -u" -- "$cur")
}
complete -F _updater Updater
