# bash completion for velmarine-fleet
#
# Offers the commands, then each command's own options; files and folders for the
# options that take them. Completing never opens a module or asks a server anything.

_velmarine_fleet() {
    local cur prev command options
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]-}
    COMPREPLY=()
    if [[ $COMP_CWORD -eq 1 ]]; then
        mapfile -t COMPREPLY < <(compgen -W "scan plan apply -h --help" -- "$cur")
        return
    fi
    case $prev in
    -i | --log-dir)
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
    --policy | --state | --updater)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    -u | --parallel | --timeout)
        return
        ;;
    esac
    command=${COMP_WORDS[1]}
    case $command in
    scan) options="-i --json" ;;
    plan) options="-u --policy -i --download --json" ;;
    apply) options="-u --policy -i --parallel --state --log-dir --timeout --updater --json" ;;
    *) return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}
complete -F _velmarine_fleet velmarine-fleet
