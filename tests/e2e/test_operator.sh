#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# What an operator meets when running QEL: both programs under the capability
# bounding sets of their service units still build the overlay; a client with
# another key is told that the key may be the cause; a typo in the configuration
# file is named with its line; a program started without root says why it cannot
# read the configuration file.
#
# Usage: test_operator.sh [QEL_SERVER QEL_CLIENT]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qelt_init_with_programs "$@"
KEY_HINT="possible cause: has the cipher key and iv been setup correctly in /etc/qel.conf?"

# bounding_set UNIT — the unit's CapabilityBoundingSet in setpriv's words
# ("-all,+net_admin,+net_bind_service").
bounding_set() {
    local caps
    caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$QELT_REPO/packaging/$1.in")
    [ -n "$caps" ] || return 1
    printf -- '-all'
    for c in $caps; do printf ',+%s' "$(tr '[:upper:]' '[:lower:]' <<<"${c#CAP_}")"; done
}
server_caps=$(bounding_set qel-server.service) || die "no CapabilityBoundingSet in qel-server.service"
client_caps=$(bounding_set qel-client.service) || die "no CapabilityBoundingSet in qel-client.service"
echo "server bounding set: $server_caps; client bounding set: $client_caps"
SERVER_LIMITED=(setpriv --bounding-set="$server_caps" --inh-caps=-all --no-new-privs "$QEL_SERVER")
CLIENT_LIMITED=(setpriv --bounding-set="$client_caps" --inh-caps=-all --no-new-privs "$QEL_CLIENT")

lan_up || die "cannot create the LAN"
add_host server 1 || die "cannot create host server"
add_host alpha 11 || die "cannot create host alpha"
add_host beta 12 || die "cannot create host beta"
add_host mallory 13 || die "cannot create host mallory"

# ------------------------------------------------------------------ the units' capabilities

run_in_host server "$QELT_TMP/server.console" "${SERVER_LIMITED[@]}" --upnptimeout 0
SERVER_PID=$QELT_LAST_PID
wait_for 30 file_has "$(server_log server)" "running IO loop" || die "server under its unit's capabilities did not start"
wait_for 5 file_has "$(host_conf server)" "cipher_key=" || die "the server wrote no cipher values"

declare -A PID=()
for c in alpha beta; do client_configure "$c" server; done
# A misspelt option in alpha's file (line 6, after the five that client_configure writes).
echo "sever=10.9.9.9" >>"$(host_conf alpha)"
for c in alpha beta; do
    run_in_host "$c" "$QELT_TMP/$c.console" "${CLIENT_LIMITED[@]}"
    PID[$c]=$QELT_LAST_PID
done
for c in alpha beta; do
    check "$c raises qel0 under its unit's capabilities" wait_for 30 has_overlay_ip "$c"
done
B=$(overlay_ip beta)
check "alpha pings beta across the overlay" \
    wait_for 20 timeout 5 ip netns exec "$(host_ns alpha)" ping -n -q -c 1 -W 2 "$B"
check "alpha writes its hosts block" wait_for 20 has_hosts_block alpha "$(overlay_ip alpha)"
check "the misspelt item is named with file and line" \
    file_has "$(client_log alpha)" '/etc/qel.conf line 6: unknown configuration item "sever" is ignored'
check "only the misspelt item is warned about" [ "$(count_of "$(client_log alpha)" "unknown configuration item")" -eq 1 ]
check "beta's file has no unknown items" file_lacks "$(client_log beta)" "unknown configuration item"

# ------------------------------------------------------------------ a client with another key

conf=$(host_conf mallory)
{
    echo "server=$(host_ip server)"
    echo "cipher_iv=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    echo "cipher_key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
} >"$conf"
chmod 600 "$conf"
client_start mallory
mpid=$QELT_LAST_PID
mlog=$(client_log mallory)
check "the client with another key ends on its own" wait_exit "$mpid" 30
check "it ends with a non-zero status (was $QELT_LAST_STATUS)" [ "${QELT_LAST_STATUS:-0}" -ne 0 ]
# Its first header decrypts to garbage: a version or a type that makes no sense.
check "its log names the header it could not read" \
    grep -qE "peer is using QEL protocol v[0-9]+ which is not compatible with our own QEL protocol v4|invalid communication type" "$mlog"
check "its log points at the key" file_has "$mlog" "$KEY_HINT"
check "the server's log points at the key too" wait_for 10 file_has "$(server_log server)" "$KEY_HINT"
server_hash=$(sed -n 's/.*openssl encryption\/decryption cipher hash: //p' "$(server_log server)" | head -n 1)
mallory_hash=$(sed -n 's/.*openssl encryption\/decryption cipher hash: //p' "$mlog" | head -n 1)
check "the cipher hash lines tell the keys apart ($server_hash, $mallory_hash)" \
    [ -n "$server_hash" ] && [ -n "$mallory_hash" ] && [ "$server_hash" != "$mallory_hash" ]
check "alpha still reaches beta" timeout 10 ip netns exec "$(host_ns alpha)" ping -n -q -c 1 -W 2 "$B"

for c in alpha beta; do
    check "$c stops on SIGTERM" stop_pid "${PID[$c]}" 20
done
check "the server stops on SIGTERM" stop_pid "$SERVER_PID" 20

# ------------------------------------------------------------------ not root

# The programs live where an unprivileged user can run them; the root-only
# configuration file of a first start is what that user cannot read.
chmod 711 "$QELT_TMP"
mkdir -m 755 "$QELT_TMP/bin"
cp "$QEL_SERVER" "$QELT_TMP/bin/qel_server"
ndir=$QELT_TMP/nobody-root
private_root "$ndir"
printf 'port=43439\n' >"$ndir/etc/qel.conf"
chmod 600 "$ndir/etc/qel.conf"
isolated_fg "$ndir" 20 setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$QELT_TMP/bin/qel_server" --upnptimeout 0 >"$QELT_TMP/nobody.console" 2>&1
check "not root: the warning about root" file_has "$QELT_TMP/nobody.console" "QEL is not running as root"
check "not root: the unreadable file is reported with the reason" \
    file_has "$QELT_TMP/nobody.console" "failed to read QEL configuration file /etc/qel.conf: Permission denied"
check "not root: the configuration file is left as it was" [ "$(cat "$ndir/etc/qel.conf")" = "port=43439" ]

finish
