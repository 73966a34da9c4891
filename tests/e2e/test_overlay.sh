#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# The overlay end to end: a server and two clients on a virtual LAN, each host in
# its own namespaces with its own /etc and /var. The clients raise qel0 with the
# addresses the server hands out, reach each other across the overlay (ping and a
# 10-second TCP stream), name each other in their managed /etc/hosts block, clean
# up when they stop, end when the server goes away, refuse an overlay that clashes
# with a route of their host, and take a 10.x overlay with its /24 mask.
#
# Usage: test_overlay.sh [QEL_SERVER QEL_CLIENT]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qelt_init_with_programs "$@"

lan_with_hosts server:1 alpha:11 beta:12 gamma:13

same_text() { [ -n "$1" ] && [ "$1" = "$2" ]; }
status_is() { [ "$QELT_LAST_STATUS" = "$1" ]; }
status_nonzero() { [ -n "$QELT_LAST_STATUS" ] && [ "$QELT_LAST_STATUS" != 0 ]; }
in_net() { # in_net OVERLAY_PREFIX ADDRESS — e.g. in_net 192.168.43 192.168.43.7
    [[ "$2" == "$1".* ]]
}
ping_from() { # ping_from HOST ADDRESS COUNT
    timeout 30 ip netns exec "$(host_ns "$1")" ping -n -q -c "$3" -i 0.2 -W 2 "$2" >/dev/null 2>&1
}
route_of() { # the kernel's routes over qel0 on the host, one per line
    ip -n "$(host_ns "$1")" -4 route show dev qel0 2>/dev/null | awk '{ print $1 }'
}
expected_block() { # expected_block OWN_IP PEER_IP PEER_NAME
    printf '%s\n' "# START QEL HOST ENTRIES FOR $1" \
        "# Number of host entry lines managed automatically by QEL Varrels v$QEL_VERSION: 1" \
        "$2 $3" \
        "# STOP QEL HOST ENTRIES FOR $1"
}
block_is() { # block_is HOST OWN_IP PEER_IP PEER_NAME
    [ "$(hosts_block "$1" "$2")" = "$(expected_block "$2" "$3" "$4")" ]
}
has_text() { # has_text FILE TEXT — TEXT may span lines
    local content
    content=$(cat "$1") && [[ "$content" == *"$2"* ]]
}
resolves_to() { # resolves_to HOST NAME ADDRESS — through the host's own /etc/hosts
    [ "$(in_host "$1" 10 getent hosts "$2" | awk '{ print $1; exit }')" = "$3" ]
}

# start_clients NAME... — starts the clients and waits until each has its qel0 address.
declare -A PID=()
start_clients() {
    local c ok=0
    for c in "$@"; do
        client_start "$c"
        PID[$c]=$QELT_LAST_PID
    done
    for c in "$@"; do
        if ! wait_for 30 has_overlay_ip "$c"; then
            log "client $c raised no qel0; its log:"
            tail -n 30 "$(client_log "$c")" 2>/dev/null
            ok=1
        fi
    done
    return $ok
}

# ------------------------------------------------------------------ server and clients

server_start server || die "server did not start"
SERVER=$SERVER_PID
KEY=$(server_cipher_key server)
check "server generated its cipher key" [ ${#KEY} -eq 64 ]
for c in alpha beta gamma; do client_configure "$c" server; done
ORIGINAL_HOSTS=$(cat "$(host_hosts alpha)")

start_clients alpha beta || die "clients did not raise qel0"
A=$(overlay_ip alpha)
B=$(overlay_ip beta)
log "alpha has $A, beta has $B"
check "alpha's address is in the overlay ($A)" in_net 192.168.43 "$A"
check "beta's address is in the overlay ($B)" in_net 192.168.43 "$B"
check "the two addresses differ" [ "$A" != "$B" ]
check "alpha's log names the address it was given" file_has "$(client_log alpha)" "address: $A, network: 192.168.43.0, netmask: 255.255.255.0"
check "qel0 on alpha is /24" same_text "$(overlay_prefix alpha)" "$A/24"

# ------------------------------------------------------------------ traffic

check "alpha pings beta across the overlay" wait_for 20 ping_from alpha "$B" 1
check "beta pings alpha across the overlay (10 of 10)" ping_from beta "$A" 10

IPERF_OUT=$QELT_TMP/iperf3.out
iperf_stream alpha beta "$B" 10 "$IPERF_OUT"
rc=$?
cat "$IPERF_OUT"
check "iperf3 TCP stream for 10 s from alpha to beta (status $rc)" [ $rc -eq 0 ]
check "iperf3 receiver side reported" grep -q "receiver" "$IPERF_OUT"

# ------------------------------------------------------------------ managed hosts blocks

check "alpha's /etc/hosts names beta" wait_for 20 block_is alpha "$A" "$B" qelt-beta
check "beta's /etc/hosts names alpha" wait_for 20 block_is beta "$B" "$A" qelt-alpha
check "the block follows two empty lines" \
    has_text "$(host_hosts alpha)" $'\n\n\n'"# START QEL HOST ENTRIES FOR $A"$'\n'
check "alpha resolves qelt-beta to $B" resolves_to alpha qelt-beta "$B"
check "the machine's own /etc/hosts is untouched" file_lacks /etc/hosts "QEL HOST ENTRIES FOR"

# ------------------------------------------------------------------ a peer with a hostile host name

# delta's host name carries a line break and a hosts line of its own; it travels
# in hello2 and list2 to every client and must never become a line anywhere.
add_host delta 14 || die "cannot create host delta"
client_configure delta server
QELT_RUN_COUNT=$((QELT_RUN_COUNT + 1))
run_in_host delta "$QELT_TMP/delta.console.$QELT_RUN_COUNT" python3 -c 'import os, socket, sys
socket.sethostname(sys.argv[1])
os.execv(sys.argv[2], sys.argv[2:])' $'evil\n::1 bank-login' "$QEL_CLIENT"
DELTA=$QELT_LAST_PID
no_line_starts() { ! grep -q "^$1" "$2"; }
check "delta raises qel0" wait_for 30 has_overlay_ip delta
check "alpha warns once about delta's host name" \
    wait_for 15 file_has "$(client_log alpha)" "which is not a valid host name; it gets no hosts entry"
check "alpha's /etc/hosts gains nothing from delta's name" file_lacks "$(host_hosts alpha)" "bank-login"
check "alpha's /etc/hosts still names beta" block_is alpha "$A" "$B" qelt-beta
check "no line of alpha's log starts with the injected text" no_line_starts "::1 bank-login" "$(client_log alpha)"
check "no line of the server's log starts with the injected text" no_line_starts "::1 bank-login" "$(server_log server)"
check "delta stops on SIGTERM" stop_pid "$DELTA" 20

# ------------------------------------------------------------------ a host whose routes clash

# A second LAN address in the overlay's range gives gamma the route 192.168.43.0/24.
ip -n "$(host_ns gamma)" addr add 192.168.43.200/24 dev eth0
client_start gamma
GAMMA=$QELT_LAST_PID
check "gamma ends by itself" wait_exit "$GAMMA" 30
check "gamma exits non-zero (was $QELT_LAST_STATUS)" status_nonzero
check "gamma reports the clash" file_has "$(client_log gamma)" "QEL network address conflicts with existing network or route"
check "gamma names the clashing route" file_has "$(client_log gamma)" ": destination 192.168.43.0 conflicts with the QEL network address 192.168.43.0"
check "gamma raised no qel0" lacks_link gamma qel0
check "gamma created no TUN/TAP device" file_lacks "$(client_log gamma)" "TUN/TAP device"

# A route that lies inside the overlay (a /25 of the /24) clashes as well.
ip -n "$(host_ns gamma)" addr del 192.168.43.200/24 dev eth0
ip -n "$(host_ns gamma)" route add 192.168.43.128/25 dev eth0
client_start gamma
GAMMA=$QELT_LAST_PID
check "gamma with a /25 inside the overlay ends by itself" wait_exit "$GAMMA" 30
check "gamma exits non-zero again (was $QELT_LAST_STATUS)" status_nonzero
check "gamma names the /25 route" file_has "$(client_log gamma)" ": destination 192.168.43.128 conflicts with the QEL network address 192.168.43.0"
check "gamma still raised no qel0" lacks_link gamma qel0

# ------------------------------------------------------------------ a client stops and returns

check "beta stops on SIGTERM" stop_pid "${PID[beta]}" 20
check "beta exit status is 0" status_is 0
check "beta's qel0 is gone" lacks_link beta qel0
check "beta's hosts block is gone" lacks_hosts_block beta "$B"
check "beta's /etc/hosts keeps its own lines" grep -qF "$(head -n 1 <<<"$ORIGINAL_HOSTS")" "$(host_hosts beta)"
check "alpha keeps running" pid_running "${PID[alpha]}"

start_clients beta || fail "beta did not come back"
check "returning beta gets its previous address" same_text "$(overlay_ip beta)" "$B"
# beta's new device has a new MAC address: beta speaks first, so that its ARP
# request refreshes alpha's neighbour entry instead of waiting for it to expire.
check "the returning beta reaches alpha" wait_for 20 ping_from beta "$A" 1
check "alpha reaches the returning beta" wait_for 20 ping_from alpha "$B" 1

# ------------------------------------------------------------------ the server goes away

check "server stops on SIGTERM" stop_pid "$SERVER" 20
check "server exit status is 0" status_is 0
declare -A OWN=([alpha]=$A [beta]=$B)
for c in alpha beta; do
    own=${OWN[$c]}
    check "$c ends when the server is gone" wait_exit "${PID[$c]}" 30
    check "$c exits non-zero (was $QELT_LAST_STATUS)" status_nonzero
    check "$c logs that no server link remains" file_has "$(client_log "$c")" "No connection remains to the QEL server."
    check "$c's qel0 is gone" lacks_link "$c" qel0
    check "$c's hosts block is gone" lacks_hosts_block "$c" "$own"
done

for f in "$(server_log server)" "$(client_log alpha)" "$(client_log beta)" "$(client_log gamma)" "$QELT_TMP"/*.console.*; do
    check "cipher key absent from ${f#"$QELT_TMP"/}" file_lacks "$f" "$KEY"
done

# ------------------------------------------------------------------ a 10.x overlay

server_start server --network 10.77.12.0/24 || die "server with a 10.x overlay did not start"
SERVER=$SERVER_PID
check "server takes the 10.x network" file_has "$(server_log server)" "parse 10.77.12.0/24: network is 10.77.12.0, netmask is 255.255.255.0"
if start_clients alpha beta; then
    A=$(overlay_ip alpha)
    B=$(overlay_ip beta)
    log "alpha has $A, beta has $B"
    check "alpha's address is in 10.77.12.0/24 ($A)" in_net 10.77.12 "$A"
    check "qel0 on alpha is /24 ($(overlay_prefix alpha))" same_text "$(overlay_prefix alpha)" "$A/24"
    check "qel0 on beta is /24 ($(overlay_prefix beta))" same_text "$(overlay_prefix beta)" "$B/24"
    check "alpha's route over qel0 is exactly 10.77.12.0/24 ($(route_of alpha | paste -sd' '))" \
        same_text "$(route_of alpha)" "10.77.12.0/24"
    check "alpha pings beta across the 10.x overlay" wait_for 20 ping_from alpha "$B" 3
    check "alpha's /etc/hosts names beta" wait_for 20 block_is alpha "$A" "$B" qelt-beta
else
    fail "clients did not raise qel0 on the 10.x overlay"
fi
for c in alpha beta; do
    check "$c stops on SIGTERM" stop_pid "${PID[$c]}" 20
    check "$c's hosts blocks are all gone" file_lacks "$(host_hosts "$c")" "QEL HOST ENTRIES FOR"
done
check "server stops on SIGTERM" stop_pid "$SERVER" 20

finish
