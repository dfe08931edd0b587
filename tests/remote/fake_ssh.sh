#!/bin/sh
# Stands in for ssh in the tool's tests, under the name ssh on PATH: records
# its arguments in $FAKE_SSH_LOG and runs the command after "--" HOST here,
# as the far side would, with the far side's own configuration
# ($FAKE_SSH_CONFIG) and none of the caller's CARDLNK_* variables. A host
# named "down" cannot be reached, as ssh says; one named "blackhole" never
# answers.
printf '%s\n' "$*" >>"$FAKE_SSH_LOG"
while [ $# -gt 0 ] && [ "$1" != "--" ]; do shift; done
if [ "$2" = down ]; then
    echo "ssh: connect to host down port 22: Connection refused" >&2
    exit 255
fi
[ "$2" != blackhole ] || exec sleep 60
shift 2 # "--" and the host
exec env -u CARDLNK_REMOTE -u CARDLNK_BACKEND -u CARDLNK_HOPS CARDLNK_CONFIG="$FAKE_SSH_CONFIG" \
    PATH="$FAKE_SSH_PATH:$PATH" "$@"
