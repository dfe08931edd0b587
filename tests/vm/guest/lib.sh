# What the groups' cases share. A case is one block on the console between
# "@@vm begin NAME" and "@@vm end NAME pass" or "@@vm end NAME fail: WHY",
# which the host reads.
cases_run=0

begin() {
    case_name=$1
    case_failed=
    cases_run=$((cases_run + 1))
    echo "@@vm begin $case_name"
}

# fail WHY: the case fails with the first reason given.
fail() {
    [ -n "$case_failed" ] || case_failed=$*
}

end() {
    if [ -n "$case_failed" ]; then
        echo "@@vm end $case_name fail: $case_failed"
    else
        echo "@@vm end $case_name pass"
    fi
}

# ask REQUEST ARG...: asks the host (a QMP command) and waits for its answer.
ask() {
    echo "@@vm qmp $*"
    read -r reply
    case $reply in
    *"@@host ok"*) return 0 ;;
    *) fail "host: $* -> $reply"; return 1 ;;
    esac
}

# check STATUS PATTERN COMMAND...: runs COMMAND (a bound of 20 s), prints
# what it printed, and fails the case unless it exits with STATUS and a line
# of its output (standard output and error together) matches the extended
# regular expression PATTERN ("" matches any output).
check() {
    want=$1 pattern=$2
    shift 2
    echo "\$ $*"
    out=$(timeout 20 "$@" 2>&1 </dev/null)
    got=$?
    printf '%s\n' "$out"
    if [ "$got" != "$want" ]; then
        fail "$* exited with $got, not $want"
    elif [ -n "$pattern" ] && ! printf '%s\n' "$out" | grep -Eq -- "$pattern"; then
        fail "$*: no line matches /$pattern/"
    fi
}

# trim TEXT: TEXT without the blanks around it.
trim() {
    text=${1#"${1%%[! ]*}"}
    printf '%s' "${text%"${text##*[! ]}"}"
}

# table: one case a line, read from standard input:
#   NAME | STATUS | PATTERN | COMMAND
# blank lines and lines from # on are left out; COMMAND is a shell command.
table() {
    while IFS= read -r row; do
        case $row in '' | '#'*) continue ;; esac
        name=$(trim "${row%%|*}"); row=${row#*|}
        status=$(trim "${row%%|*}"); row=${row#*|}
        pattern=$(trim "${row%% | *}"); command=${row#* | }
        begin "$name"
        # shellcheck disable=SC2086
        eval "check $status \"\$pattern\" $command"
        end
    done
}

# gone FOLDER SECONDS: waits until FOLDER has left sysfs.
gone() {
    tries=$(($2 * 20))
    while [ -e "$1" ] && [ "$tries" -gt 0 ]; do
        usleep 50000
        tries=$((tries - 1))
    done
    [ ! -e "$1" ]
}
