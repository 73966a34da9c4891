#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# IPv6 (and every other unicast that is not IPv4) reaches only its peer: three
# clients on one overlay; alpha pings beta's link-local IPv6 address and gamma's
# qel0 sees none of it beyond neighbour-discovery multicasts; once alpha and beta
# have their direct link, IPv6 takes it (the server relays nothing more) and an
# IPv6 stream runs as fast as an IPv4 one.
#
# Usage: test_ipv6.sh [QEL_SERVER QEL_CLIENT]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qelt_init_with_programs "$@"

lan_with_hosts server:1 alpha:11 beta:12 gamma:13

# The first mesh pass comes 30 to 300 seconds after a client starts.
MESH_WAIT=330
PINGS=50

in_ns() { # in_ns HOST COMMAND... — in the host's network namespace only
    local h=$1; shift
    ip netns exec "$(host_ns "$h")" "$@"
}
counter() { # counter HOST DEVICE NAME — e.g. counter gamma qel0 rx_packets
    in_ns "$1" cat "/sys/class/net/$2/statistics/$3"
}
link_local() { # the host's link-local IPv6 address on qel0, once duplicate detection is done
    ip -n "$(host_ns "$1")" -6 -o addr show dev qel0 scope link 2>/dev/null |
        awk '!/tentative/ { split($4, a, "/"); print a[1]; exit }'
}
has_link_local() { [ -n "$(link_local "$1")" ]; }
# direct_link HOST PEER — an established TCP link between the two hosts' LAN addresses.
direct_link() {
    [ -n "$(in_ns "$1" ss -Htn state established dst "$(host_ip "$2")" 2>/dev/null)" ]
}
no_direct_link() { ! direct_link "$@"; }
# frames_seen HOST SECONDS OUTFILE — counts, in the background, the frames that arrive on the
# host's qel0 (whatever their destination address) and among them the ICMPv6 echo requests
# and replies; writes "TOTAL ECHO" to OUTFILE when the time is up.
frames_seen() {
    # The count covers SECONDS from the moment the socket is bound; the margins only allow for
    # a slow start when other tests load the machine.
    ip netns exec "$(host_ns "$1")" timeout $(($2 + 60)) python3 -c '
import select, socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind(("qel0", 0))
open(sys.argv[2] + ".ready", "w").close()
deadline = time.monotonic() + float(sys.argv[1])
total = echo = 0
while True:
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([s], [], [], left)[0]:
        break
    frame, where = s.recvfrom(65535)
    if where[2] == socket.PACKET_OUTGOING:
        continue
    total += 1
    if len(frame) > 54 and frame[12:14] == b"\x86\xdd" and frame[20] == 58 and frame[54] in (128, 129):
        echo += 1
open(sys.argv[2], "w").write("%d %d\n" % (total, echo))
' "$2" "$3" &
    QELT_PIDS+=("$!")
    wait_for 30 test -e "$3.ready" || die "the frame counter on $1 did not start"
}
# ping6 COUNT INTERVAL [SIZE] — alpha pings beta's link-local address; prints the number received.
ping6() {
    timeout 60 ip netns exec "$(host_ns alpha)" ping -6 -n -q -c "$1" -i "$2" -s "${3:-56}" -W 2 -I qel0 \
        "$BETA6%qel0" 2>/dev/null | awk '/packets transmitted/ { print $4 }'
}
# iperf MBIT_VAR SECONDS TARGET [-6] — a stream from alpha to beta; sets the variable to Mbit/s
# (empty when the run failed) and RELAYED to the bytes the server received meanwhile.
iperf() {
    local var=$1 seconds=$2 target=$3 out before
    shift 3
    # The iperf3 server needs a moment between two tests.
    sleep 0.5
    before=$(counter server eth0 rx_bytes)
    out=$(timeout 30 ip netns exec "$(host_ns alpha)" iperf3 "$@" -c "$target" -p 5201 -t "$seconds" -f m 2>&1)
    if ! grep -q receiver <<<"$out"; then
        # A test that starts while the iperf3 server still closes the previous one is refused.
        printf '%s\n' "$out" | grep -E 'error' >&2
        sleep 1
        out=$(timeout 30 ip netns exec "$(host_ns alpha)" iperf3 "$@" -c "$target" -p 5201 -t "$seconds" -f m 2>&1)
    fi
    RELAYED=$(($(counter server eth0 rx_bytes) - before))
    printf '%s\n' "$out" | grep -E 'sender|receiver|error' >&2
    printf -v "$var" '%s' "$(printf '%s\n' "$out" | awk '/receiver/ { print int($7); exit }')"
}
# at_least FRACTION A B — A >= FRACTION * B, both positive integers.
at_least() { [ -n "$2" ] && [ -n "$3" ] && [ "$3" -gt 0 ] && awk -v f="$1" -v a="$2" -v b="$3" 'BEGIN { exit !(a >= f * b) }'; }
# compare_streams — six interleaved pairs of 2-second IPv4 and IPv6 streams, compared by their
# sums: the machine may be shared, and interleaving lets both protocols meet the same load.
compare_streams() {
    local i v4 v6 sum4=0 sum6=0 all4="" all6="" relayed6=0
    for i in 1 2 3 4 5 6; do
        iperf v4 2 "$BETA4"
        all4+=" ${v4:-?}"
        iperf v6 2 "$BETA6%qel0" -6
        all6+=" ${v6:-?}"
        relayed6=$((relayed6 + RELAYED))
        sum4=$((sum4 + ${v4:-0}))
        sum6=$((sum6 + ${v6:-0}))
    done
    log "streams alpha -> beta: IPv4$all4 Mbit/s; IPv6$all6 Mbit/s; the server received $relayed6 bytes during the IPv6 ones"
    check "IPv6 streams (sum $sum6 Mbit/s) run at least 0.7 as fast as IPv4 ones (sum $sum4 Mbit/s)" \
        at_least 0.7 "$sum6" "$sum4"
    check "the IPv6 streams take the direct link (the server received $relayed6 bytes)" [ "$relayed6" -lt 20000 ]
}

# ------------------------------------------------------------------ server and clients

server_start server || die "server did not start"
for c in alpha beta gamma; do client_configure "$c" server; done
declare -A PID=()
for c in alpha beta gamma; do
    client_start "$c"
    PID[$c]=$QELT_LAST_PID
done
CLIENTS_STARTED=$SECONDS
for c in alpha beta gamma; do
    wait_for 30 has_overlay_ip "$c" || die "$c raised no qel0"
    wait_for 20 has_link_local "$c" || die "$c has no link-local IPv6 address on qel0"
done
BETA4=$(overlay_ip beta)
BETA6=$(link_local beta)
log "beta has $BETA4 and $BETA6"

# One IPv4 exchange (its ARP request and reply) is where alpha and beta learn
# each other's Ethernet addresses.
check "alpha pings beta over IPv4" wait_for 20 bash -c \
    "ip netns exec $(host_ns alpha) ping -n -q -c 1 -W 2 $BETA4 >/dev/null 2>&1"

# ------------------------------------------------------------------ only beta gets alpha's IPv6 traffic

check "no direct link between alpha and beta yet" no_direct_link alpha beta
SEEN=$QELT_TMP/gamma.seen
frames_seen gamma 6 "$SEEN"
received=$(ping6 "$PINGS" 0.05)
wait_for 60 test -s "$SEEN"
total="" echo=""
[ -s "$SEEN" ] && read -r total echo <"$SEEN"
log "$PINGS IPv6 pings alpha -> beta: $received answered; gamma's qel0 received $total frames, $echo of them echo requests or replies"
check "all $PINGS IPv6 pings to beta's link-local address are answered" [ "${received:-0}" -eq "$PINGS" ]
check "gamma's qel0 receives none of the echo requests and replies ($echo)" [ "${echo:-1}" -eq 0 ]
check "gamma's qel0 receives only a few other frames, such as neighbour discovery ($total)" [ "${total:-99}" -le 10 ]

# ------------------------------------------------------------------ the direct link

# A slow IPv6 ping keeps beta wanted for a direct link until a mesh pass opens it.
left=$((MESH_WAIT - (SECONDS - CLIENTS_STARTED)))
ip netns exec "$(host_ns alpha)" ping -6 -n -q -i 1 -w "$left" -I qel0 "$BETA6%qel0" >/dev/null 2>&1 &
KEEPALIVE=$!
QELT_PIDS+=("$KEEPALIVE")
check "alpha and beta open a direct link within $MESH_WAIT s of starting" wait_for "$left" direct_link alpha beta
kill_pid "$KEEPALIVE"
log "direct link up $((SECONDS - CLIENTS_STARTED)) s after the clients started"
# The first frames may still be in the server link's queue; let them drain.
sleep 1

rm -f "$SEEN" "$SEEN.ready"
frames_seen gamma 6 "$SEEN"
rx_before=$(counter server eth0 rx_bytes)
received=$(ping6 200 0.01 1000)
rx_after=$(counter server eth0 rx_bytes)
relayed=$((rx_after - rx_before))
wait_for 60 test -s "$SEEN"
total="" echo=""
[ -s "$SEEN" ] && read -r total echo <"$SEEN"
log "200 IPv6 pings of 1000 bytes over the direct link: $received answered; the server received $relayed bytes, gamma $echo echo frames"
check "all 200 IPv6 pings are answered over the direct link" [ "${received:-0}" -eq 200 ]
# Relayed, the 200 requests alone would bring the server more than 200 kB.
check "the server receives almost nothing of them ($relayed bytes)" [ "$relayed" -lt 20000 ]
check "gamma receives none of them ($echo)" [ "${echo:-1}" -eq 0 ]

IPERF_PIDFILE=$QELT_TMP/iperf3.pid
in_ns beta iperf3 -s -D -p 5201 --pidfile "$IPERF_PIDFILE" >/dev/null 2>&1
wait_for 10 test -s "$IPERF_PIDFILE" && QELT_PIDS+=("$(tr -d '\0\n ' <"$IPERF_PIDFILE")")
compare_streams

for c in alpha beta gamma; do
    check "$c stops on SIGTERM" stop_pid "${PID[$c]}" 20
done
finish
