# bash completion for birdtool
_birdtool() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]-}
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "create info -h --help" -- "$cur")
        return
    fi
    case ${COMP_WORDS[1]} in
    info)
        # One BIRD file.
        ((COMP_CWORD == 2)) || return
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -X '!*.bird' -- "$cur"; compgen -d -- "$cur")
        ;;
    create)
        case $prev in
        -o | --output)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --flags)
            mapfile -t COMPREPLY < <(compgen -W "0 1 2 3 4 5 6 7" -- "$cur")
            return
            ;;
        # ADDR:FILE, TYPE:FILE and plain numbers or texts: nothing to offer.
        --loader | --firmware | --raw | --stamp | --build | --version | --serial | --model | --serial-offsets | \
            --loader-start | --block-count)
            return
            ;;
        esac
        mapfile -t COMPREPLY < <(compgen -W "-o --output --loader --firmware --raw --flags --stamp --build --version
            --serial --model --serial-offsets --loader-start --block-count --payload-only" -- "$cur")
        ;;
    esac
}
complete -F _birdtool birdtool
