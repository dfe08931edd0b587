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

# What the tool says it takes, from its table of verbs: the commands, the
# options before and after one, those that take a value, and what each
# verb's first word is (a card, a file, a verb). Sets the caller's locals.
_cardlnk_words()
{
    local key name rest
    while read -r key name rest; do
        case $key in
        commands) _cardlnk_commands="$name $rest" ;;
        global) _cardlnk_global="$name $rest" ;;
        valued) _cardlnk_valued="$name $rest" ;;
        options) _cardlnk_options[$name]=$rest ;;
        first) _cardlnk_first[$name]=$rest ;;
        esac
    done < <("${COMP_WORDS[0]}" __complete 2>/dev/null)
}

_cardlnk()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local _cardlnk_commands="" _cardlnk_global="" _cardlnk_valued=""
    local -A _cardlnk_options=() _cardlnk_first=()
    _cardlnk_words
    local sub="" i positional=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        local word=${COMP_WORDS[i]}
        if [[ -z $sub ]]; then
            if [[ " $_cardlnk_valued " == *" $word "* ]]; then
                ((i++))
            elif [[ $word != -* ]]; then
                sub=$word
            fi
        elif [[ " $_cardlnk_valued " == *" $word "* ]]; then
            ((i++))
        elif [[ $word != -* ]]; then
            ((positional++))
        fi
    done

    if [[ -z $sub ]]; then
        if [[ $prev == --host ]]; then
            mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
        elif [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$_cardlnk_global" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$_cardlnk_commands" -- "$cur")
        fi
        return
    fi

    [[ " $_cardlnk_valued " == *" $prev "* ]] && return
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${_cardlnk_options[$sub]-}" -- "$cur")
        return
    fi
    ((positional == 0)) || return
    case ${_cardlnk_first[$sub]-} in
    verb)
        mapfile -t COMPREPLY < <(compgen -W "${_cardlnk_commands/help /}" -- "$cur")
        ;;
    file)
        # Folders get their slash and can be stepped into.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
    card)
        _cardlnk_cards "$cur"
        ;;
    esac
} &&
    complete -F _cardlnk cardlnk
