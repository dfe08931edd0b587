# Sourced by sh scripts that need an OpenSSH server of their own: an sshd on
# 127.0.0.1 at a free port, with a host key, a user key, authorized_keys,
# sshd_config and a client configuration (-F) made in the folder $tmp, which
# the caller makes and removes. Nothing of the machine's ssh configuration is
# read or changed.
#
#   own_sshd_present || exit 77    OpenSSH's server and client are here
#   own_sshd_start [SSHD_CONFIG_LINES]
#       starts it and waits until it answers; sets own_ssh (the ssh command,
#       host "peek" reaches it with the user key) and own_sshd_pid. More keys:
#       append to $tmp/authorized_keys and Host blocks to $tmp/ssh_config.
#   own_sshd_stop                   ends it and the folder it needed

own_sshd=/usr/sbin/sshd
own_sshd_pid=""
own_made_privsep=""

own_sshd_present() {
    [ -x "$own_sshd" ] && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null
}

own_sshd_start() {
    # sshd started by root wants its empty privilege separation folder, which
    # the system's own sshd service would have made.
    if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
        mkdir -m 0755 /run/sshd
        own_made_privsep=1
    fi
    ssh-keygen -q -t ed25519 -N '' -C host -f "$tmp/host"
    ssh-keygen -q -t ed25519 -N '' -C user -f "$tmp/user"
    own_user=$(id -un)
    own_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat "$tmp/user.pub" >"$tmp/authorized_keys"
    cat >"$tmp/sshd_config" <<END
Port $own_port
ListenAddress 127.0.0.1
HostKey $tmp/host
AuthorizedKeysFile $tmp/authorized_keys
PidFile $tmp/sshd.pid
AllowUsers $own_user
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel ERROR
${1:-}
END
    printf '[127.0.0.1]:%s %s\n' "$own_port" "$(cut -d' ' -f1,2 "$tmp/host.pub")" >"$tmp/known_hosts"
    cat >"$tmp/ssh_config" <<END
Host *
    HostName 127.0.0.1
    Port $own_port
    User $own_user
    IdentitiesOnly yes
    BatchMode yes
    StrictHostKeyChecking yes
    UserKnownHostsFile $tmp/known_hosts
    GlobalKnownHostsFile /dev/null
    ControlMaster no
    ConnectTimeout 5
Host peek
    IdentityFile $tmp/user
END
    own_ssh="ssh -F $tmp/ssh_config -T"
    "$own_sshd" -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
    own_sshd_pid=$!
    own_tries=0
    until $own_ssh peek true 2>/dev/null; do
        own_tries=$((own_tries + 1))
        if [ "$own_tries" -ge 100 ] || ! kill -0 "$own_sshd_pid" 2>/dev/null; then
            echo "sshd does not answer: $(cat "$tmp/sshd.log")" >&2
            return 1
        fi
        sleep 0.1
    done
}

own_sshd_stop() {
    [ -z "$own_sshd_pid" ] || { kill "$own_sshd_pid" 2>/dev/null || :; wait "$own_sshd_pid" 2>/dev/null || :; }
    [ -z "$own_made_privsep" ] || rmdir /run/sshd 2>/dev/null || :
}
