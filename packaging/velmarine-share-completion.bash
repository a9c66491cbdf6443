# bash completion for velmarine-share and velmarine-shared
#
# Serial numbers are offered from Updater's default store (~/.corvane/updater), read as
# folders: completing never opens a module or sends anything on the network.

_velmarine_share_serials() {
    local home entry
    home=$(getent passwd "$(id -u)" 2>/dev/null | cut -d: -f6)
    [[ -n $home ]] || home=$HOME
    for entry in "$home"/.corvane/updater/*/; do
        entry=${entry%/}
        entry=${entry##*/}
        [[ $entry =~ ^[0-9A-F]{8}$ ]] && printf '%s\n' "$entry"
    done
}

_velmarine_share_interfaces() {
    local entry
    for entry in /sys/class/net/*; do
        [[ -e $entry ]] && printf '%s\n' "${entry##*/}"
    done
}

_velmarine_share() {
    local cur prev options
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]-}
    COMPREPLY=()
    case $prev in
    -d | --serial | -r | --read)
        mapfile -t COMPREPLY < <(compgen -W "$(_velmarine_share_serials)" -- "${cur^^}")
        return
        ;;
    -t | --transport)
        mapfile -t COMPREPLY < <(compgen -W "USB TCP" -- "$cur")
        return
        ;;
    -i | --interface)
        mapfile -t COMPREPLY < <(compgen -W "$(_velmarine_share_interfaces)" -- "$cur")
        return
        ;;
    esac
    if [[ ${COMP_WORDS[0]##*/} == velmarine-shared ]]; then
        options="-i --interface -r --read -h --help"
    else
        options="-d --serial -t --transport -i --interface -h --help"
    fi
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}
complete -F _velmarine_share velmarine-share velmarine-shared
