#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# Process-level behaviour of both programs: version and help output, the first
# server start that writes the configuration file with its identity and cipher
# items, a restart that reuses them, the orderly stop on SIGTERM, the log file
# layout, the client's refusal to start without the cipher items, and fatal
# option errors. Every program runs in an anonymous network namespace with a
# private /etc and /var, so nothing of the machine's own files is touched.
#
# Usage: test_process.sh [QEL_SERVER QEL_CLIENT]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qelt_init_with_programs "$@"

LAYOUT='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} \[[^]]+:[^]]+\] *(trace|debug|info|warning|error|fatal)  - '
SIGTERM_TEXT="signal #15 (Terminated)"

# Every log line that starts with a date has the full layout, and there are some.
log_layout_ok() {
    local file=$1 dated bad
    dated=$(grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2} ' "$file")
    bad=$(grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2} ' "$file" | grep -cvE "$LAYOUT")
    [ "$dated" -ge 10 ] && [ "$bad" -eq 0 ]
}

# The file has a record of the given severity (right-aligned in 8 characters) and text.
log_record() {
    local file=$1 severity=$2 text=$3
    grep -F -- "$(printf ']%8s  - %s' "$severity" "$text")" "$file" | grep -qE "$LAYOUT"
}

same_text() { [ -n "$1" ] && [ "$1" = "$2" ]; }
status_is() { [ "$QELT_LAST_STATUS" = "$1" ]; }
# A non-zero status that is not the one of an expired timeout.
failed_on_its_own() { [ "$1" -ne 0 ] && [ "$1" -ne 124 ] && [ "$1" -ne 137 ]; }

# ------------------------------------------------------------------ version and help

for mode in server client; do
    if [ $mode = server ]; then bin=$QEL_SERVER; else bin=$QEL_CLIENT; fi
    dir=$QELT_TMP/version-$mode
    private_root "$dir"
    isolated_fg "$dir" 20 "$bin" --version >"$dir.out" 2>"$dir.err"
    rc=$?
    check "$mode --version exits 0" [ $rc -eq 0 ]
    check "$mode --version prints exactly two lines" [ "$(wc -l <"$dir.out")" -eq 2 ]
    check "$mode --version first line" [ "$(head -n 1 "$dir.out")" = "Linux QEL $mode v$QEL_VERSION" ]
    check "$mode --version still opens its default log file" \
        file_has "$dir/var/log/qel_$mode.log" "stopping Linux QEL $mode v$QEL_VERSION"
    check "$mode --version writes no configuration file" [ ! -e "$dir/etc/qel.conf" ]

    isolated_fg "$dir" 20 "$bin" --help >"$dir.help" 2>/dev/null
    rc=$?
    check "$mode --help exits 0" [ $rc -eq 0 ]
    check "$mode --help has the caption" file_has "$dir.help" "QEL options"
    if [ $mode = server ]; then
        groups="Common options:|Logging and statistics:|Server options:"
        options="--conf --help --version --log --stats --scorecard --graphviz --network --port --sequential --upnptimeout"
        foreign=(--server "Client options")
    else
        groups="Common options:|Logging and statistics:|Client options:"
        options="--conf --help --version --log --stats --scorecard --port --server"
        foreign=(--graphviz --network --sequential --upnptimeout "Server options")
    fi
    shown=$(grep -E "^ *(Common options|Logging and statistics|Server options|Client options):" "$dir.help" |
        sed 's/^ *//' | paste -sd'|')
    check "$mode --help shows the groups in order ($shown)" [ "$shown" = "$groups" ]
    missing=""
    for o in $options; do grep -qE -- "^ *$o( |$)" "$dir.help" || missing="$missing $o"; done
    check "$mode --help lists all its options${missing:+ (missing:$missing)}" [ -z "$missing" ]
    present=""
    for o in "${foreign[@]}"; do grep -qF -- "$o" "$dir.help" && present="$present $o"; done
    check "$mode --help lists nothing of the other program${present:+ (found:$present)}" [ -z "$present" ]
done

# ------------------------------------------------------------------ first server start

sdir=$QELT_TMP/server-root
private_root "$sdir"
files=$QELT_TMP/server-files
mkdir -p "$files"
conf=$files/qel.conf
slog=$files/s.log

run_isolated "$sdir" "$files/console.1" "$QEL_SERVER" --conf "$conf" --log "$slog" --upnptimeout 0
pid=$QELT_LAST_PID
if ! wait_for 30 file_has "$slog" "running IO loop"; then
    cat "$files/console.1"
    die "first server start did not reach its event loop"
fi
check "first start writes the configuration file from the template" \
    grep -qE "^# QEL configuration file originally created by QEL v$QEL_VERSION on " <(head -n 1 "$conf")
check "the configuration file is mode 0600" [ "$(stat -c %a "$conf")" = 600 ]
check "server_uuid is appended" [ "$(grep -cE '^server_uuid=[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$' "$conf")" -eq 1 ]
check "cipher_iv is appended (32 hex digits)" [ "$(grep -cE '^cipher_iv=[0-9a-f]{32}$' "$conf")" -eq 1 ]
check "cipher_key is appended (64 hex digits)" [ "$(grep -cE '^cipher_key=[0-9a-f]{64}$' "$conf")" -eq 1 ]
check "UPnP is off" file_has "$slog" "UPnP support is disabled"
uuid=$(sed -n 's/^server_uuid=//p' "$conf")
key=$(sed -n 's/^cipher_key=//p' "$conf")
iv=$(sed -n 's/^cipher_iv=//p' "$conf")
server_hash=$(sed -n 's/.*openssl encryption\/decryption cipher hash: //p' "$slog" | head -n 1)

check "server stops within 20 s of SIGTERM" stop_pid "$pid" 20
check "server exit status after SIGTERM is 0 (was $QELT_LAST_STATUS)" status_is 0
check "fatal record of the signal" log_record "$slog" fatal "FATAL!  Signal handler called for $SIGTERM_TEXT."
check "warning that the io service stopped" log_record "$slog" warning "io service has been stopped due to $SIGTERM_TEXT"
check "stop line" log_record "$slog" info "stopping Linux QEL server v$QEL_VERSION"
check "console shows the bare signal text" grep -qxF "FATAL!  Signal handler called for $SIGTERM_TEXT." "$files/console.1"
check "log file lines have the expected layout" log_layout_ok "$slog"
check "info severity is right-aligned in 8 characters" grep -qE "\]    info  - file logging enabled to $slog for QEL v$QEL_VERSION\$" "$slog"
check "the start line reaches the console" grep -qxF "starting Linux QEL server v$QEL_VERSION" "$files/console.1"

# ------------------------------------------------------------------ second server start

cp "$conf" "$files/qel.conf.first"
run_isolated "$sdir" "$files/console.2" "$QEL_SERVER" --conf "$conf" --log "$slog" --upnptimeout 0
pid=$QELT_LAST_PID
check "second start reaches its event loop" wait_for 30 count_above "$slog" "running IO loop" 1
check "second start imports the uuid" log_record "$slog" info "imported previous server UUID: $uuid"
check "second start imports the cipher iv" file_has "$slog" "imported existing 128-bit cipher iv"
check "second start appends nothing" cmp -s "$conf" "$files/qel.conf.first"
check "second server stops on SIGTERM" stop_pid "$pid" 20
check "second exit status is 0" status_is 0
check "server log never holds the cipher key" file_lacks "$slog" "$key"

# ------------------------------------------------------------------ a key that cannot be saved

# The configuration file on a full file system (a small tmpfs mounted in the server's own
# mount namespace): the generated key cannot be saved, so the server must stop with a clear
# line instead of running with a key that its next start would replace.
fdir=$QELT_TMP/full-root
private_root "$fdir"
mkdir -p "$fdir/var/lib/qel-full"
full='mount -t tmpfs -o size=16k qelt-full /var/lib/qel-full || exit 90
conf=/var/lib/qel-full/qel.conf
printf "server_uuid=%s\nupnptimeout=0\n" "$2" >"$conf"
# A comment fills the last page of the file and a filler every page left: no byte more fits.
pad=$(($(getconf PAGESIZE) - $(stat -c %s "$conf") - 2))
{ printf "#"; head -c "$pad" /dev/zero | tr "\0" "-"; echo; } >>"$conf"
head -c 65536 /dev/zero >/var/lib/qel-full/filler 2>/dev/null
cp "$conf" /var/lib/qel.conf.before
"$1" --conf "$conf" --log /var/log/full.log
rc=$?
cp "$conf" /var/lib/qel.conf.after
exit $rc'
isolated_fg "$fdir" 30 bash -c "$full" full "$QEL_SERVER" "$uuid" >/dev/null 2>"$fdir.err"
rc=$?
flog=$fdir/var/log/full.log
fconf=/var/lib/qel-full/qel.conf
check "full file system: the server exits non-zero on its own (was $rc)" failed_on_its_own $rc
check "full file system: the clear line names the file and the reason" log_record "$flog" error \
    "the new cipher iv and key could not be saved to $fconf (No space left on device): stopping rather than running with a key that the next start would replace"
check "full file system: the error pattern's errno line" grep -qF "): errno 28: No space left on device" "$flog"
check "full file system: fatal record" log_record "$flog" fatal \
    "FATAL!  Exiting due to std::runtime_error exception:  Cannot save cipher iv and key to $fconf"
check "full file system: the line reaches the console" grep -qF "could not be saved to $fconf" "$fdir.err"
check "full file system: the server never ran" file_lacks "$flog" "running IO loop"
check "full file system: the file is as it was" cmp -s "$fdir/var/lib/qel.conf.before" "$fdir/var/lib/qel.conf.after"
check "full file system: no part of a key in the file" file_lacks "$fdir/var/lib/qel.conf.after" "cipher_"

# ------------------------------------------------------------------ client without cipher items

cdir=$QELT_TMP/client-root
private_root "$cdir"
cconf=$QELT_TMP/client-files/qel.conf
clog=$QELT_TMP/client-files/c.log
mkdir -p "$(dirname "$cconf")"
# Lines that the options library accepts but that carry no usable item.
cat >"$cconf" <<'EOF'
# client settings without the cipher items
port=43439
junk key with blanks = 5
empty_value=
= novalue
bad!key=1
EOF
isolated_fg "$cdir" 30 "$QEL_CLIENT" --server 127.0.0.1 --conf "$cconf" --log "$clog" >/dev/null 2>"$clog.console"
rc=$?
check "client without cipher items exits non-zero on its own (was $rc)" failed_on_its_own $rc
check "malformed configuration lines are skipped" \
    log_record "$clog" info "imported 2 configuration items from $cconf"
check "cipher_iv length error" log_record "$clog" error \
    "cipher_iv must be 16 bytes in length or 32 hex digits (actual: 0 characters)"
check "cipher_key length error" log_record "$clog" error \
    "cipher_key must be 32 bytes in length or 64 hex digits (actual: 0 characters)"
check "copy hint" log_record "$clog" error \
    "Please copy cipher_iv and cipher_key values from the server's qel.conf configuration file to enable encryption/decryption."
check "error pattern names the file" log_record "$clog" error \
    "ERROR!  failed to import required encryption settings from $cconf"
check "fatal record" log_record "$clog" fatal \
    "FATAL!  Exiting due to std::invalid_argument exception:  failed to import required encryption settings from $cconf"
check "client_uuid is appended" grep -qE '^client_uuid=[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$' "$cconf"
check "the client generates no cipher items" file_lacks "$cconf" "cipher_"

# ------------------------------------------------------------------ client with the copied cipher items

# The operator's copy, with blanks and a comment around the value, which the reader drops.
# Nothing else listens in the client's namespace: 127.0.0.1 leads to the client's
# own listener, whose hello carries the client's own uuid and is refused, so the
# client is left without a server link.
{
    echo "cipher_iv = $iv   # copied from the server"
    echo "cipher_key=$key"
} >>"$cconf"
isolated_fg "$cdir" 30 "$QEL_CLIENT" --server 127.0.0.1 --conf "$cconf" --log "$clog" >/dev/null 2>"$clog.console2"
rc=$?
check "client with no server to reach exits non-zero on its own (was $rc)" failed_on_its_own $rc
check "client imports the cipher iv" file_has "$clog" "imported existing 128-bit cipher iv"
check "client imports the cipher key" file_has "$clog" "imported existing 256-bit cipher key"
client_hash=$(sed -n 's/.*openssl encryption\/decryption cipher hash: //p' "$clog" | tail -n 1)
check "client and server agree on the cipher hash ($client_hash)" same_text "$client_hash" "$server_hash"
check "client ends when no server link remains" log_record "$clog" fatal \
    "FATAL!  Exiting due to std::runtime_error exception:  No connection remains to the QEL server."
check "client log never holds the cipher key" file_lacks "$clog" "$key"
check "client console never shows the cipher key" file_lacks "$clog.console2" "$key"
check "client log lines have the expected layout" log_layout_ok "$clog"

status_nonzero() { [ -n "$QELT_LAST_STATUS" ] && [ "$QELT_LAST_STATUS" != 0 ]; }

# ------------------------------------------------------------------ a server and a client over loopback

# Both programs in one namespace: the server on port 43500 of 127.0.0.1 and a
# client with the copied cipher items linking to it; each records the other.
ldir=$QELT_TMP/loop-root
private_root "$ldir"
llog_s=$files/loop-server.log
llog_c=$files/loop-client.log
lconf_c=$files/loop-client.conf
printf 'cipher_iv=%s\ncipher_key=%s\n' "$iv" "$key" >"$lconf_c"
pair='"$1" --conf "$3" --log "$4" --upnptimeout 0 --port 43500 >/dev/null 2>&1 &
echo $! >"$6"
# The log may hold an earlier run: wait for a line of this run.
n0=$(grep -c "running IO loop" "$4" 2>/dev/null) || n0=0
for _ in $(seq 1 100); do [ "$(grep -c "running IO loop" "$4" 2>/dev/null)" -gt "$n0" ] && break; sleep 0.1; done
exec "$2" --server 127.0.0.1 --port 43500 --conf "$5" --log "$7"'
run_isolated "$ldir" "$files/console.loop" bash -c "$pair" pair "$QEL_SERVER" "$QEL_CLIENT" "$conf" "$llog_s" \
    "$lconf_c" "$files/loop-server.pid" "$llog_c"
lclient=$QELT_LAST_PID
check "loopback: the client receives the server's hello2" \
    wait_for 30 file_has "$llog_c" "received 'hello2' from uuid $uuid and the following addresses: "
lserver=$(cat "$files/loop-server.pid" 2>/dev/null)
lcuuid=$(sed -n 's/.*generated a new client UUID: //p' "$llog_c" | head -n 1)
check "loopback: the server receives the client's hello2 ($lcuuid)" \
    wait_for 10 file_has "$llog_s" "received 'hello2' from uuid $lcuuid and the following addresses: "
check "loopback: the client gets its overlay address" wait_for 10 file_has "$llog_c" "address: 192.168.43."
check "loopback: the client stops on SIGTERM" stop_pid "$lclient" 20
check "loopback: client exit status is 0 (was $QELT_LAST_STATUS)" status_is 0
check "loopback: the server stops on SIGTERM" stop_pid "$lserver" 20
check "loopback: the server saw the link end" file_has "$llog_s" "connection has failed and will be deleted"

# The interface deleted underneath the client: its reads keep failing, and the
# client ends with an error instead of retrying for ever.
run_isolated "$ldir" "$files/console.loop2" bash -c "$pair" pair "$QEL_SERVER" "$QEL_CLIENT" "$conf" "$llog_s" \
    "$lconf_c" "$files/loop-server.pid" "$llog_c"
lclient=$QELT_LAST_PID
check "device gone: the client raises qel0 again" wait_for 30 count_above "$llog_c" "has been created" 1
lserver=$(cat "$files/loop-server.pid" 2>/dev/null)
nsenter --net="/proc/$lclient/ns/net" ip link del qel0
check "device gone: the client ends by itself" wait_exit "$lclient" 15
check "device gone: exit status is non-zero (was $QELT_LAST_STATUS)" status_nonzero
check "device gone: the reason is logged" file_has "$llog_c" "TUN/TAP device qel0 keeps failing"
check "device gone: the server stops on SIGTERM" stop_pid "$lserver" 20

# ------------------------------------------------------------------ a server name that does not resolve yet

# At boot the server's name may not resolve; the client waits and tries again
# instead of ending or idling without a server. Name look-ups stay on loopback.
rdir=$QELT_TMP/resolve-root
private_root "$rdir"
echo "nameserver 127.0.0.1" >"$rdir/etc/resolv.conf"
rlog=$files/resolve-client.log
run_isolated "$rdir" "$files/console.resolve" "$QEL_CLIENT" --server qel-server.invalid --conf "$lconf_c" --log "$rlog"
rclient=$QELT_LAST_PID
check "unresolvable server: the failure is logged" \
    wait_for 30 file_has "$rlog" "failed to resolve server name \"qel-server.invalid:43439\": ec="
check "unresolvable server: a retry is scheduled" file_has "$rlog" "no server link; trying to reach the server again in "
sleep 2
check "unresolvable server: the client keeps running" kill -0 "$rclient"
check "unresolvable server: the client stops on SIGTERM" stop_pid "$rclient" 20
check "unresolvable server: exit status is 0 (was $QELT_LAST_STATUS)" status_is 0


# ------------------------------------------------------------------ signals while set-up keeps failing

# The server inherits a socket that already listens on its port, so every set-up
# cycle fails to bind; SIGTERM must still stop it at once, in order.
bdir=$QELT_TMP/busy-root
private_root "$bdir"
blog=$files/busy.log
holder='import os, socket, sys
s = socket.socket()
s.bind(("0.0.0.0", 43439))
s.listen()
os.set_inheritable(s.fileno(), True)
os.execv(sys.argv[1], sys.argv[1:])'
run_isolated "$bdir" "$files/console.busy" python3 -c "$holder" "$QEL_SERVER" --conf "$conf" --log "$blog" --upnptimeout 0
pid=$QELT_LAST_PID
check "busy port: bind failure is logged" wait_for 30 file_has "$blog" "failed to bind to endpoint TCP:0.0.0.0:43439: Address already in use"
check "busy port: the cycle reports the failure" wait_for 10 file_has "$blog" "QEL server has failed: Address already in use"
check "busy port: server stops within 5 s of SIGTERM" stop_pid "$pid" 5
check "busy port: exit status is 0 (was $QELT_LAST_STATUS)" status_is 0
check "busy port: signal record" log_record "$blog" fatal "FATAL!  Signal handler called for $SIGTERM_TEXT."
check "busy port: stop line" log_record "$blog" info "stopping Linux QEL server v$QEL_VERSION"

# ------------------------------------------------------------------ fatal option errors

for mode in server client; do
    if [ $mode = server ]; then
        cmd=("$QEL_SERVER" --port abc --upnptimeout 0)
    else
        cmd=("$QEL_CLIENT" --port abc --server 127.0.0.1)
    fi
    dir=$QELT_TMP/badport-$mode
    private_root "$dir"
    isolated_fg "$dir" 30 "${cmd[@]}" >/dev/null 2>"$dir.err"
    rc=$?
    check "$mode --port abc exits non-zero on its own (was $rc)" failed_on_its_own $rc
    check "$mode --port abc ends with the fatal line naming the value" \
        grep -qE "^FATAL!  Exiting due to .* exception:  .*abc.*port" "$dir.err"
done

finish
