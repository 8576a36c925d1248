#!/usr/bin/env bash
# scripts/ftp-server refuses to start into a folder that holds a running server's state, of
# that server or another, and leaves that server and its files as they were; once the server
# has ended, a start into the same folder serves again.
#   ftp_server_state_test.sh <ftp-server script>
set -euo pipefail
ftp_server=$1

state=$(mktemp -d)
cleanup() {
    "$ftp_server" stop pyftpdlib "$state" >/dev/null 2>&1 || true
    rm -rf "$state"
}
trap cleanup EXIT

expect_refused() {
    local name=$1
    if "$ftp_server" start "$name" "$state" >"$state/out" 2>&1; then
        echo "a second start of $name into a folder in use succeeded:" >&2
        cat "$state/out" >&2
        exit 1
    fi
    if ! grep -q "already holds the state of pyftpdlib, running as pid $PID" "$state/out"; then
        echo "start of $name refused without naming the running server:" >&2
        cat "$state/out" >&2
        exit 1
    fi
}

"$ftp_server" start pyftpdlib "$state" >/dev/null
# shellcheck disable=SC1091
source "$state/pyftpdlib.env"
cp "$state/pyftpdlib.env" "$state/first.env"
echo kept >"$ROOT/kept.txt"

expect_refused pyftpdlib
expect_refused vsftpd
cmp "$state/pyftpdlib.env" "$state/first.env"
[[ $(cat "$ROOT/kept.txt") == kept ]]
kill -0 "$PID"
[[ ! -e $state/vsftpd.env ]]

# The server ends by itself (not through stop): its state is stale and a start replaces it.
kill "$PID"
for _ in $(seq 100); do
    [[ -e /proc/$PID && $(awk '{print $3}' "/proc/$PID/stat" 2>/dev/null) != Z ]] || break
    sleep 0.1
done
first_pid=$PID
"$ftp_server" start pyftpdlib "$state" >/dev/null
# shellcheck disable=SC1091
source "$state/pyftpdlib.env"
[[ $PID != "$first_pid" ]]
[[ ! -e $ROOT/kept.txt ]]
"$ftp_server" stop pyftpdlib "$state" >/dev/null
