# bash completion for cardlnk(1)

# The cards that the driver lists whose numbers start with $cur: the numbers
# alone when one is left, so that it is what goes on the line; otherwise each
# with its entry as a description, "0 -- DID:5EED0024 Simulated ...".
_cardlnk_cards()
{
    local cur=$1 line number=0
    local -a numbers=() described=()
    while IFS= read -r line; do
        if [[ $number == "$cur"* ]]; then
            numbers+=("$number")
            described+=("$number -- ${line#"[$number] "}")
        fi
        ((number++))
    done < <("${COMP_WORDS[0]}" list 2>/dev/null)
    if ((${#numbers[@]} == 1)); then
        COMPREPLY=("${numbers[0]}")
    else
        compopt -o nosort 2>/dev/null
        COMPREPLY=("${described[@]}")
    fi
}

_cardlnk()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local subcommands="help list read write dump watch run serve"
    local valued="--mask --interval --count --timeout --host"
    local sub="" i positional=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        local word=${COMP_WORDS[i]}
        if [[ -z $sub ]]; then
            if [[ $word == --host ]]; then
                ((i++))
            elif [[ $word != -* ]]; then
                sub=$word
            fi
        elif [[ " $valued " == *" $word "* ]]; then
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
    watch) options+=" --interval --count --timeout" ;;
    serve) options+=" --read-only" ;;
    esac
    [[ " $valued " == *" $prev "* ]] && return
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    case $sub in
    help)
        ((positional == 0)) && mapfile -t COMPREPLY < <(compgen -W "${subcommands#help }" -- "$cur")
        ;;
    run)
        # Folders get their slash and can be stepped into.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    read | write | dump | watch)
        ((positional == 0)) && _cardlnk_cards "$cur"
        ;;
    esac
} &&
    complete -F _cardlnk cardlnk
