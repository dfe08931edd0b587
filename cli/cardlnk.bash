# bash completion for cardlnk(1)

_cardlnk()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local subcommands="list read write dump watch run serve"
    local sub="" i positional=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        local word=${COMP_WORDS[i]}
        if [[ -z $sub ]]; then
            if [[ $word == --host ]]; then
                ((i++))
            elif [[ $word != -* ]]; then
                sub=$word
            fi
        elif [[ $word == --mask || $word == --interval ]]; then
            ((i++))
        elif [[ $word != -* ]]; then
            ((positional++))
        fi
    done

    if [[ -z $sub ]]; then
        if [[ $prev == --host ]]; then
            mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
        elif [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "--help --version --host" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
        fi
        return
    fi

    local options="--help"
    case $sub in
    list) options+=" --json" ;;
    read) options+=" --json" ;;
    write) options+=" --verify --mask" ;;
    watch) options+=" --interval" ;;
    serve) options+=" --read-only" ;;
    esac
    [[ $prev == --mask || $prev == --interval ]] && return
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    case $sub in
    run)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    read | write | dump | watch)
        # The first argument is a card: one per line that the driver lists.
        if ((positional == 0)); then
            local cards
            cards=$("${COMP_WORDS[0]}" list 2>/dev/null | awk '{ print NR - 1 }')
            mapfile -t COMPREPLY < <(compgen -W "$cards" -- "$cur")
        fi
        ;;
    esac
} &&
    complete -F _cardlnk cardlnk
