# bash completion for velmarine-update-server (update_server in a build tree)
_velmarine_update_server() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]-}
    COMPREPLY=()
    case $prev in
    --catalog)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
    --tls-cert | --tls-key)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    --host)
        mapfile -t COMPREPLY < <(compgen -W "127.0.0.1 0.0.0.0" -- "$cur")
        return
        ;;
    --fault)
        mapfile -t COMPREPLY < <(compgen -W "status: not-ok empty empty-bird truncate bad-base64 stall die garbage
            short wrong-build endless drip" -- "$cur")
        [[ ${COMPREPLY[*]} == status: ]] && compopt -o nospace 2>/dev/null
        return
        ;;
    --fault-op)
        mapfile -t COMPREPLY < <(compgen -W "hi qu bird builds fix ent_jwt" -- "$cur")
        return
        ;;
    --port | --stall-seconds | --drip-rate | --delay-ms) return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "--catalog --host --port --fault --fault-op --stall-seconds --drip-rate
        --delay-ms --tls-cert --tls-key -h --help" -- "$cur")
}
complete -F _velmarine_update_server velmarine-update-server update_server
