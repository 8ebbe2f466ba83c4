#!/bin/bash
# Runs one command against a private session bus (and, when asked, a real
# gnome-keyring Secret Service) that nothing else on the machine can see.
#
# Usage:
#   tests/harness/session-bus.sh [--keyring] [--other-user] [--] COMMAND [ARGS...]
#
# What it does (needs root: it uses unshare -m and mounts a tmpfs; run by
# anyone else it exits with status 77, the status of a test that was skipped):
#   1. Re-runs itself in a private mount namespace and mounts a fresh tmpfs on
#      /run/user, then creates /run/user/UID (UID = the caller's user ID).
#   2. Starts dbus-daemon listening on unix:path=/run/user/UID/bus. The bus has
#      no service activation: a name is owned only by what the harness or the
#      command itself starts, so "no provider on the bus" can be tested.
#   3. With --keyring: starts gnome-keyring-daemon (secrets component only) with
#      HOME in a temporary directory; a "login" keyring is created, unlocked with
#      the test password and becomes the default collection. The harness waits
#      until org.freedesktop.secrets is owned on the bus.
#   4. Runs COMMAND with these variables set:
#        DBUS_SESSION_BUS_ADDRESS  unix:path=/run/user/UID/bus
#        XDG_RUNTIME_DIR           /run/user/UID
#        KORVANE_TEST_BUS_PATH     /run/user/UID/bus
#        KORVANE_TEST_SCRATCH      a private scratch directory (removed at the end)
#        KORVANE_TEST_DBUS_PID     process ID of the bus daemon
#      and with --keyring also:
#        HOME                      the temporary home (keyrings under
#                                  $HOME/.local/share/keyrings)
#        KORVANE_TEST_KEYRING_PID  process ID of gnome-keyring-daemon
#   5. Stops everything it started and exits with COMMAND's exit status.
#
# With --other-user, UID is not the caller's but that of a user of its own
# (not root, so that RLIMIT_NPROC binds programs run as it), whom no other
# process on the machine shares: user and group "korvane-test" with the ID
# 1073741824 plus the harness's process ID, added to private copies of
# /etc/passwd and /etc/group inside the namespace. The runtime directory and
# the bus socket belong to that user and the bus lets it connect; the bus and
# gnome-keyring still run as root. COMMAND runs as root, with
#        KORVANE_TEST_USER_UID     the user's ID
# and runs programs as that user itself (e.g. setpriv --reuid --regid).
#
# GoogleTest's listing of a test program (COMMAND --gtest_list_tests ..., as
# ctest's test discovery runs it through this harness) starts nothing against
# a bus: the command is run as it is, by any user.
#
# Variables read:
#   KORVANE_TEST_KEYRING_PASSWORD  password of the login keyring (default
#                                  "korvane-test-password")
#
# Runs in parallel with other instances: each has its own namespace, tmpfs and
# scratch directory; no fixed path outside the namespace is used.
#
# Example:
#   sudo tests/harness/session-bus.sh --keyring -- secret-tool search --all service x
set -euo pipefail

if [[ "${KORVANE_HARNESS_INSIDE:-}" != "1" ]]; then
    command_at=1
    while [[ $command_at -le $# ]]; do
        case "${!command_at}" in
            --keyring | --other-user) command_at=$((command_at + 1)) ;;
            --) command_at=$((command_at + 1)); break ;;
            *) break ;;
        esac
    done
    first_argument=$((command_at + 1))
    if [[ $first_argument -le $# && "${!first_argument}" == --gtest_list_tests ]]; then
        exec "${@:command_at}"
    fi
    if [[ "$(id -u)" != "0" ]]; then
        echo "session-bus.sh: needs root (unshare -m, mount)" >&2
        exit 77
    fi
    export KORVANE_HARNESS_INSIDE=1
    exec unshare --mount --propagation private -- "$0" "$@"
fi
unset KORVANE_HARNESS_INSIDE

with_keyring=0
other_user=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        --keyring) with_keyring=1; shift ;;
        --other-user) other_user=1; shift ;;
        --) shift; break ;;
        -*) echo "session-bus.sh: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
if [[ $# -eq 0 ]]; then
    echo "usage: session-bus.sh [--keyring] [--other-user] [--] COMMAND [ARGS...]" >&2
    exit 2
fi

uid="$(id -u)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-bus.XXXXXXXX")"
bus_users=""
if [[ "$other_user" == "1" ]]; then
    uid=$((1073741824 + $$))
    for table in passwd group; do
        cp "/etc/$table" "$scratch/$table"
    done
    echo "korvane-test:x:$uid:$uid::/nonexistent:/usr/sbin/nologin" >>"$scratch/passwd"
    echo "korvane-test:x:$uid:" >>"$scratch/group"
    for table in passwd group; do
        mount --bind "$scratch/$table" "/etc/$table"
    done
    bus_users='<allow user="korvane-test"/>'
    export KORVANE_TEST_USER_UID="$uid"
fi
runtime="/run/user/$uid"
bus_path="$runtime/bus"
pids=()

cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf -- "$scratch"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

mkdir -p /run/user
mount -t tmpfs -o mode=0755,size=16m tmpfs /run/user
mkdir -m 0700 "$runtime"
chown "$uid:$uid" "$runtime"

cat >"$scratch/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$bus_path</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    $bus_users
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

dbus-daemon --config-file="$scratch/bus.conf" --nofork --nopidfile --nosyslog >"$scratch/dbus.log" 2>&1 &
dbus_pid=$!
pids+=("$dbus_pid")

export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus_path"
export XDG_RUNTIME_DIR="$runtime"
export KORVANE_TEST_BUS_PATH="$bus_path"
export KORVANE_TEST_SCRATCH="$scratch"
export KORVANE_TEST_DBUS_PID="$dbus_pid"

bus_ready() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1
}
name_owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}
wait_for() {
    local what="$1"; shift
    local i
    for ((i = 0; i < 200; i++)); do
        if "$@"; then return 0; fi
        sleep 0.05
    done
    echo "session-bus.sh: timed out waiting for $what" >&2
    cat "$scratch"/*.log >&2 || true
    exit 3
}

wait_for "the bus daemon" bus_ready
chown "$uid:$uid" "$bus_path"

if [[ "$with_keyring" == "1" ]]; then
    export HOME="$scratch/home"
    mkdir -p "$HOME/.local/share/keyrings"
    unset XDG_DATA_HOME XDG_CONFIG_HOME GNOME_KEYRING_CONTROL
    printf '%s' "${KORVANE_TEST_KEYRING_PASSWORD:-korvane-test-password}" |
        gnome-keyring-daemon --foreground --components=secrets --unlock >"$scratch/keyring.log" 2>&1 &
    keyring_pid=$!
    pids+=("$keyring_pid")
    export KORVANE_TEST_KEYRING_PID="$keyring_pid"
    wait_for "gnome-keyring-daemon on the bus" name_owned org.freedesktop.secrets
fi

# In the background (stdin kept) so that a signal to the harness stops
# everything at once instead of after the command has finished.
"$@" 0<&0 &
command_pid=$!
pids=("$command_pid" "${pids[@]}")
set +e
wait "$command_pid"
status=$?
set -e
exit "$status"
