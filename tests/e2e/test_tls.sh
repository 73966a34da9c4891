#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# The overlay with link_security=tls on every host: a server and two clients get their
# addresses, ping each other over IPv4 and IPv6, carry a TCP stream and name each other in
# their hosts blocks, and open their direct link, all over TLS 1.3. A host with the other
# setting, either way round, and a host with another key are refused with one clear line on
# each side, while the rest of the overlay goes on. Stock OpenSSL ends with a self-signed
# certificate and no key (s_server where a client expects its server, s_client at the server's
# port) complete no handshake, and no application byte reaches them. The derived key reaches
# no log.
#
# Usage: test_tls.sh [QEL_SERVER QEL_CLIENT]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qelt_init_with_programs "$@"
need_tools ss openssl iperf3
lan_with_hosts server:1 alpha:11 beta:12 gamma:13 delta:14 epsilon:15 zeta:16
SERVER_IP=$(host_ip server)
PORT=43439
HINT="check that link_security and the cipher values are the same on every host"

in_net() { [[ "$2" == "$1".* ]]; }
ping_from() { # ping_from HOST ADDRESS COUNT
    timeout 30 ip netns exec "$(host_ns "$1")" ping -n -q -c "$3" -i 0.2 -W 2 "$2" >/dev/null 2>&1
}
links_of() {
    ip netns exec "$(host_ns "$1")" ss -tnH state established "( sport = :$PORT or dport = :$PORT )" |
        awk '{ print $3, $4 }'
}
direct_link() { links_of "$1" | grep -v " $SERVER_IP:$PORT\$" | grep -v "^$SERVER_IP:$PORT " | head -n 1; }
has_direct_link() { [ -n "$(direct_link "$1")" ]; }
link_local() {
    ip -n "$(host_ns "$1")" -6 -o addr show dev qel0 scope link 2>/dev/null | awk '{ split($4, a, "/"); print a[1]; exit }'
}
has_link_local() { [ -n "$(link_local "$1")" ]; }
# tls_client_of CLIENT HOST — starts CLIENT with TLS and the overlay's key, its server at HOST's address.
tls_client_of() {
    { echo "server=$(host_ip "$2")"; server_cipher_lines server; } >"$(host_conf "$1")"
    client_start "$1" --link_security tls
}
block_names() { # block_names HOST OWN_IP PEER_IP PEER_NAME
    hosts_block "$1" "$2" | grep -qxF "$3 $4"
}

# ------------------------------------------------------------------ a tls overlay

server_start server --link_security tls || die "server did not start"
SERVER=$SERVER_PID
check "the server runs its links with TLS" file_has "$(server_log server)" "link security: tls"
for c in alpha beta gamma delta epsilon; do client_configure "$c" server; done
declare -A PID=()
for c in alpha beta; do
    client_start "$c" --link_security tls
    PID[$c]=$QELT_LAST_PID
done
CLIENTS_STARTED=$SECONDS
for c in alpha beta; do
    wait_for 30 has_overlay_ip "$c" || die "$c raised no qel0 over TLS; its log: $(tail -n 20 "$(client_log "$c")")"
done
A=$(overlay_ip alpha)
B=$(overlay_ip beta)
log "alpha has $A, beta has $B"
check "alpha's address is in the overlay ($A)" in_net 192.168.43 "$A"
check "beta's address is in the overlay ($B)" in_net 192.168.43 "$B"
check "alpha's first message on its link is a TLS ClientHello (server saw no plain header)" \
    file_lacks "$(server_log server)" "peer is using QEL protocol v"

check "alpha pings beta" wait_for 20 ping_from alpha "$B" 1
check "beta pings alpha (10 of 10)" ping_from beta "$A" 10

IPERF_OUT=$QELT_TMP/iperf3.out
iperf_stream alpha beta "$B" 5 "$IPERF_OUT"
rc=$?
grep -E "sender|receiver" "$IPERF_OUT"
check "a 5-second TCP stream from alpha to beta over TLS (status $rc)" [ $rc -eq 0 ]
check "iperf3 receiver side reported" grep -q "receiver" "$IPERF_OUT"

check "alpha's /etc/hosts names beta" wait_for 20 block_names alpha "$A" "$B" qelt-beta
check "beta's /etc/hosts names alpha" wait_for 20 block_names beta "$B" "$A" qelt-alpha

check "beta has a link-local IPv6 address on qel0" wait_for 20 has_link_local beta
BETA6=$(link_local beta)
received6=$(timeout 30 ip netns exec "$(host_ns alpha)" ping -6 -n -q -c 10 -i 0.2 -W 2 -I qel0 "$BETA6%qel0" 2>/dev/null |
    awk '/packets transmitted/ { print $4 }')
check "alpha pings beta's link-local IPv6 address over TLS ($received6 of 10)" [ "${received6:-0}" -ge 9 ]

# ------------------------------------------------------------------ mixed settings, wrong key

# gamma has no TLS and meets the tls server.
client_start gamma
GAMMA=$QELT_LAST_PID
check "the tls server names the cause when gamma (none) says hello" \
    wait_for 20 file_has "$(server_log server)" "TLS handshake failed"
check "... and the setting to check" file_has "$(server_log server)" "$HINT"
check "gamma (none) ends, having no server link" wait_exit "$GAMMA" 30
check "gamma logs that the peer speaks TLS" file_has "$(client_log gamma)" "$HINT"
check "gamma raised no qel0" lacks_link gamma qel0

# epsilon has TLS but another key.
{
    echo "server=$SERVER_IP"
    grep '^cipher_iv=' "$(host_conf server)"
    echo "cipher_key=$(openssl rand -hex 32)"
} >"$(host_conf epsilon)"
client_start epsilon --link_security tls
EPSILON=$QELT_LAST_PID
check "epsilon (tls, other key) names the cause" wait_for 20 file_has "$(client_log epsilon)" "TLS handshake failed"
check "... and the setting to check" file_has "$(client_log epsilon)" "$HINT"
check "epsilon ends, having no server link" wait_exit "$EPSILON" 30
check "epsilon raised no qel0" lacks_link epsilon qel0

# Impostors without the key, with a certificate: s_server on epsilon's host poses as zeta's
# server, and s_client on epsilon's host knocks at the real server.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=impostor -days 1 \
    -keyout "$QELT_TMP/impostor.key" -out "$QELT_TMP/impostor.crt" 2>/dev/null
IMPOSTOR_OUT=$QELT_TMP/s_server.out
# s_server ends a connection when its own input ends: it is fed nothing for a while instead.
sleep 40 | timeout 40 ip netns exec "$(host_ns epsilon)" openssl s_server -tls1_3 -accept "$PORT" \
    -cert "$QELT_TMP/impostor.crt" -key "$QELT_TMP/impostor.key" >"$IMPOSTOR_OUT" 2>&1 &
QELT_PIDS+=("$!")
s_server_listens() { ip netns exec "$(host_ns epsilon)" ss -tlnH "( sport = :$PORT )" | grep -q .; }
check "s_server listens on epsilon's host" wait_for 10 s_server_listens
tls_client_of zeta epsilon
ZETA=$QELT_LAST_PID
check "zeta (tls) refuses the impostor server, naming the certificate" \
    wait_for 20 file_has "$(client_log zeta)" "the peer authenticated with a certificate, not with this overlay's pre-shared key"
check "s_server accepted zeta's connection" file_has "$IMPOSTOR_OUT" "ACCEPT"
check "... but finished no handshake (no suite chosen), so no application byte reached it" \
    file_lacks "$IMPOSTOR_OUT" "CIPHER is"
check "zeta ends, having no server link" wait_exit "$ZETA" 30
check "zeta raised no qel0" lacks_link zeta qel0
S_CLIENT_OUT=$QELT_TMP/s_client.out
sleep 3 | timeout 10 ip netns exec "$(host_ns epsilon)" openssl s_client -tls1_3 -connect "$SERVER_IP:$PORT" \
    -cert "$QELT_TMP/impostor.crt" -key "$QELT_TMP/impostor.key" >"$S_CLIENT_OUT" 2>&1
check "the server refuses s_client, naming the missing key" \
    wait_for 10 file_has "$(server_log server)" "the peer's ClientHello offers no pre-shared key of this overlay"
check "s_client finished no handshake (no suite)" file_lacks "$S_CLIENT_OUT" "Cipher is TLS_"
check "... nor any application byte" file_has "$S_CLIENT_OUT" "Cipher is (NONE)"

# delta runs a server without TLS (same key) and gamma, now with TLS, meets it.
cp "$(host_conf server)" "$(host_conf delta)"
sed -i '/^server_uuid=/d' "$(host_conf delta)"
server_start delta || die "delta's server did not start"
DELTA=$SERVER_PID
tls_client_of gamma delta
GAMMA=$QELT_LAST_PID
check "gamma (tls) names the cause against delta's server (none)" \
    wait_for 20 file_has "$(client_log gamma)" "TLS handshake failed"
check "... and the setting to check" file_has "$(client_log gamma)" "$HINT"
check "delta's server (none) logs that the peer starts a TLS handshake" \
    wait_for 10 file_has "$(server_log delta)" "the peer starts a TLS handshake but link_security is none here"
check "gamma ends, having no server link" wait_exit "$GAMMA" 30
check "delta's server keeps running" pid_running "$DELTA"
check "delta's server stops on SIGTERM" stop_pid "$DELTA" 20

check "the tls server keeps running" pid_running "$SERVER"
check "the handshake lines are rate-limited (server: $(count_of "$(server_log server)" "TLS handshake failed"))" \
    [ "$(count_of "$(server_log server)" "TLS handshake failed")" -le 2 ]
check "alpha still pings beta" ping_from alpha "$B" 3

# ------------------------------------------------------------------ the direct link

# The first mesh pass comes 30 to 300 seconds after a client starts.
left=$((310 - (SECONDS - CLIENTS_STARTED)))
[ "$left" -gt 5 ] || left=5
ping_loop() { for _ in $(seq 1 1500); do ping_from alpha "$B" 1; sleep 0.2; done; }
ping_loop >/dev/null 2>&1 &
QELT_PIDS+=("$!")
check "alpha and beta open their direct link" wait_for "$left" has_direct_link alpha
log "direct link after $((SECONDS - CLIENTS_STARTED)) s: $(direct_link alpha)"
check "beta validated the direct link's hello" wait_for 10 file_has "$(client_log beta)" "received 'hello2' from uuid $(sed -n 's/^client_uuid=//p' "$(host_conf alpha)" | tail -n 1)"
check "alpha pings beta over the direct link (10 of 10)" ping_from alpha "$B" 10
check "no handshake failed on the overlay's own links" file_lacks "$(client_log alpha)" "TLS handshake failed"

# ------------------------------------------------------------------ secrets

PSK=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 \
    -kdfopt hexkey:"$(server_cipher_key server)$(sed -n 's/^cipher_iv=//p' "$(host_conf server)" | tail -n 1)" \
    -kdfopt salt:"QEL link security v1" -kdfopt info:"QEL TLS 1.3 external PSK" HKDF | tr -d ':\n' | tr 'A-F' 'a-f')
check "the derived key was computed (${#PSK} digits)" [ ${#PSK} -eq 64 ]
for c in alpha beta; do check "$c stops on SIGTERM" stop_pid "${PID[$c]}" 20; done
check "server stops on SIGTERM" stop_pid "$SERVER" 20
for f in "$(server_log server)" "$(client_log alpha)" "$(client_log beta)" "$QELT_TMP"/*.console.*; do
    check "derived key absent from ${f#"$QELT_TMP"/}" file_lacks "$f" "$PSK"
done

finish
