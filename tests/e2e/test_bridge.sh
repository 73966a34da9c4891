#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# Two sites bridged through the overlay: on alpha and beta, qel0 sits in a Linux bridge with
# a site's own host (addresses outside the overlay); gamma takes no part. The site hosts ping
# and stream to each other, and gamma's qel0 gets at most the first frames of it, before the
# server has learnt where the two hosts live; a broadcast still reaches gamma. A host that
# moves from behind alpha to behind delta (a third site) is followed within a second of its
# first frame from there. A DHCP server (dnsmasq) behind alpha answers a DHCP client (busybox
# udhcpc) behind beta, and its OFFER and ACK reach beta only.
#
# Usage: test_bridge.sh [QEL_SERVER QEL_CLIENT]
# BRIDGE_STREAM_SECONDS (default 5) sets the length of the measured stream.
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qelt_init_with_programs "$@"

STREAM_SECONDS=${BRIDGE_STREAM_SECONDS:-5}
# The sites' own network, outside the overlay and the LAN; unique per run like the LAN's.
SITE="172.31.$(($$ % 250 + 1))"
MAC_A=02:51:7e:00:00:0a
MAC_B=02:51:7e:00:00:0b
MAC_M=02:51:7e:00:00:0c
MAC_N=02:51:7e:00:00:0d

lan_up || die "cannot create the LAN namespace"
add_host server 1 || die "cannot create host server"
for h in alpha:11 beta:12 gamma:13 delta:14; do
    add_host "${h%%:*}" "${h##*:}" || die "cannot create host ${h%%:*}"
done

in_ns() { # in_ns HOST COMMAND... — in the host's network namespace only
    local h=$1; shift
    ip netns exec "$(host_ns "$h")" "$@"
}
counter() { # counter HOST DEVICE NAME — e.g. counter gamma qel0 rx_bytes
    in_ns "$1" cat "/sys/class/net/$2/statistics/$3"
}

# site_bridge HOST — the host's qel0 goes into a new bridge br0 with the host's overlay
# address, as an operator does it (see the README).
site_bridge() {
    local h=$1 prefix
    prefix=$(overlay_prefix "$h")
    in_ns "$h" ip link add br0 type bridge &&
        in_ns "$h" ip link set br0 up &&
        in_ns "$h" ip addr del "$prefix" dev qel0 &&
        in_ns "$h" ip link set qel0 master br0 &&
        in_ns "$h" ip addr add "$prefix" dev br0
}
# site_host NAME MAC ADDRESS — a namespace of its own with one interface eth0 (no IPv6: its
# multicasts would only blur the counts); cleaned up with the others.
site_host() {
    local ns="qelt-$$-$1"
    ip netns add "$ns" || return 1
    QELT_NAMESPACES+=("$ns")
    QELT_HOST_NS[$1]=$ns
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 &&
        ip -n "$ns" link set lo up &&
        SITE_MAC[$1]=$2 && SITE_IP[$1]=$3
}
# plug NAME HOST — connects the site host's eth0 to the host's br0 (a new veth pair each time).
plug() {
    local name=$1 h=$2 port="s$1"
    in_ns "$h" ip link add "$port" type veth peer name eth0 netns "$(host_ns "$name")" &&
        in_ns "$h" ip link set "$port" master br0 up &&
        in_ns "$name" ip link set eth0 address "${SITE_MAC[$name]}" &&
        { [ -z "${SITE_IP[$name]}" ] || in_ns "$name" ip addr add "${SITE_IP[$name]}/24" dev eth0; } &&
        in_ns "$name" ip link set eth0 up
}
unplug() { in_ns "$2" ip link del "s$1"; }
# pings FROM TO COUNT INTERVAL — prints the number of answered pings.
pings() {
    timeout 60 ip netns exec "$(host_ns "$1")" ping -n -q -c "$3" -i "$4" -W 2 "${SITE_IP[$2]}" 2>/dev/null |
        awk '/packets transmitted/ { print $4 }'
}

# sniff HOST OUTFILE — counts, in the background until OUTFILE.stop appears (at most 120 s),
# what arrives on the host's qel0: frames and bytes addressed to each site host's Ethernet
# address, broadcasts sent by a site host, and DHCP OFFERs and ACKs. Writes "key value" lines.
sniff() {
    rm -f "$2" "$2.ready" "$2.stop"
    ip netns exec "$(host_ns "$1")" timeout 125 python3 -c '
import os, select, socket, sys, time
out, macs = sys.argv[1], [bytes.fromhex(m.replace(":", "")) for m in sys.argv[2:]]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind(("qel0", 0))
open(out + ".ready", "w").close()
n = {"to_site": 0, "to_site_bytes": 0, "site_broadcast": 0, "dhcp_offer": 0, "dhcp_ack": 0}
for m in macs:
    n["to_" + m.hex()] = 0
deadline = time.monotonic() + 120
stopping = False
while time.monotonic() < deadline:
    # Once asked to stop, what has already arrived is still counted.
    stopping = stopping or os.path.exists(out + ".stop")
    if not select.select([s], [], [], 0 if stopping else 0.1)[0]:
        if stopping:
            break
        continue
    f, where = s.recvfrom(65535)
    if where[2] == socket.PACKET_OUTGOING or len(f) < 14:
        continue
    dst, src = f[0:6], f[6:12]
    if dst in macs:
        n["to_site"] += 1
        n["to_site_bytes"] += len(f)
        n["to_" + dst.hex()] += 1
    if dst == b"\xff" * 6 and src in macs:
        n["site_broadcast"] += 1
    # IPv4 (20-byte header), UDP to port 68, a DHCP message with its type option.
    if len(f) > 282 and f[12:14] == b"\x08\x00" and f[23] == 17 and f[36:38] == b"\x00\x44":
        o = 282
        while o + 2 < len(f) and f[o] != 255:
            if f[o] == 0:
                o += 1
                continue
            if f[o] == 53:
                n["dhcp_offer"] += f[o + 2] == 2
                n["dhcp_ack"] += f[o + 2] == 5
                break
            o += 2 + f[o + 1]
with open(out + ".tmp", "w") as w:
    for k, v in n.items():
        w.write("%s %d\n" % (k, v))
os.rename(out + ".tmp", out)
' "$2" "$MAC_A" "$MAC_B" "$MAC_M" "$MAC_N" >/dev/null 2>&1 &
    QELT_PIDS+=("$!")
    wait_for 5 test -e "$2.ready"
}
# sniffed OUTFILE KEY — stops the sniffer (once) and prints one of its counts.
sniffed() {
    [ -e "$1.stop" ] || { touch "$1.stop"; wait_for 5 test -e "$1"; }
    awk -v k="$2" '$1 == k { print $2 }' "$1"
}
to_mac() { echo "to_${1//:/}"; }
# below_percent PERCENT A B — A < PERCENT % of B, B positive.
# answers_after PINGFILE TIME — the number of answers in the output of "ping -D" stamped after TIME.
answers_after() { awk -v t="$2" '/bytes from/ { gsub(/[][]/, "", $1); if ($1 > t) n++ } END { print n + 0 }' "$1"; }
# first_answer_after PINGFILE TIME — seconds from TIME to the first answer after it; empty if none.
first_answer_after() {
    awk -v t="$2" '/bytes from/ { gsub(/[][]/, "", $1); if ($1 > t) { printf "%.3f", $1 - t; exit } }' "$1"
}
at_least_answers() { [ "$(answers_after "$1" "$2")" -ge "$3" ]; }
below_percent() { [ "${3:-0}" -gt 0 ] && awk -v p="$1" -v a="${2:-0}" -v b="$3" 'BEGIN { exit !(a * 100 < p * b) }'; }

# ------------------------------------------------------------------ the overlay and the sites

server_start server || die "server did not start"
declare -A PID=() SITE_MAC=() SITE_IP=()
for c in alpha beta gamma delta; do
    client_configure "$c" server
    client_start "$c"
    PID[$c]=$QELT_LAST_PID
done
for c in alpha beta gamma delta; do
    wait_for 30 has_overlay_ip "$c" || die "$c raised no qel0"
done
for c in alpha beta delta; do
    site_bridge "$c" || die "cannot bridge qel0 on $c"
done
site_host site_a "$MAC_A" "$SITE.1" && plug site_a alpha || die "cannot set up the host behind alpha"
site_host site_b "$MAC_B" "$SITE.2" && plug site_b beta || die "cannot set up the host behind beta"
site_host mover "$MAC_M" "$SITE.3" && plug mover alpha || die "cannot set up the moving host"
site_host dhcp_client "$MAC_N" "" || die "cannot set up the DHCP client host"
# The bridges forward as soon as a port is up (no listening and learning delay).
for c in alpha beta delta; do in_ns "$c" ip link set br0 type bridge forward_delay 0; done

# ------------------------------------------------------------------ ping and a stream, gamma aside

GAMMA=$QELT_TMP/gamma.sniff
sniff gamma "$GAMMA"
# The first exchange may meet bridge ports that are still coming up.
check "the host behind alpha reaches the host behind beta" wait_for 20 bash -c \
    "ip netns exec $(host_ns site_a) ping -n -q -c 1 -W 1 ${SITE_IP[site_b]} >/dev/null 2>&1"
answered=$(pings site_a site_b 50 0.02)
check "50 pings between the sites are answered ($answered)" [ "${answered:-0}" -eq 50 ]

IPERF_PIDFILE=$QELT_TMP/iperf3.pid
in_ns site_b iperf3 -s -D -p 5201 --pidfile "$IPERF_PIDFILE" >/dev/null 2>&1
wait_for 10 test -s "$IPERF_PIDFILE" && QELT_PIDS+=("$(tr -d '\0\n ' <"$IPERF_PIDFILE")")
gamma_before=$(counter gamma qel0 rx_bytes)
site_before=$(counter site_b eth0 rx_bytes)
out=$(timeout 40 ip netns exec "$(host_ns site_a)" iperf3 -c "${SITE_IP[site_b]}" -p 5201 -t "$STREAM_SECONDS" -f m 2>&1)
if ! grep -q receiver <<<"$out"; then
    sleep 1
    out=$(timeout 40 ip netns exec "$(host_ns site_a)" iperf3 -c "${SITE_IP[site_b]}" -p 5201 -t "$STREAM_SECONDS" -f m 2>&1)
fi
gamma_bytes=$(($(counter gamma qel0 rx_bytes) - gamma_before))
site_bytes=$(($(counter site_b eth0 rx_bytes) - site_before))
mbits=$(awk '/receiver/ { print int($7); exit }' <<<"$out")
log "stream site_a -> site_b: ${mbits:-?} Mbit/s over $STREAM_SECONDS s; site_b received $site_bytes bytes, gamma's qel0 $gamma_bytes"
check "the stream between the sites runs (${mbits:-no} Mbit/s)" [ "${mbits:-0}" -gt 0 ]
check "gamma's qel0 receives under 1 % of the stream's bytes ($gamma_bytes of $site_bytes)" \
    below_percent 1 "$gamma_bytes" "$site_bytes"

in_ns site_a ping -n -q -b -c 3 -i 0.2 -W 1 "$SITE.255" >/dev/null 2>&1
to_sites=$(sniffed "$GAMMA" to_site)
broadcasts=$(sniffed "$GAMMA" site_broadcast)
log "gamma's qel0 received $to_sites frames addressed to a site host ($(sniffed "$GAMMA" to_site_bytes) bytes) and $broadcasts broadcasts from one"
check "gamma's qel0 receives at most the first few frames addressed to the site hosts ($to_sites)" \
    [ "${to_sites:-99}" -le 4 ]
check "broadcasts from a site host still reach gamma ($broadcasts)" [ "${broadcasts:-0}" -ge 3 ]

# ------------------------------------------------------------------ a host moves to another site

answered=$(pings site_b mover 10 0.02)
check "the host behind beta reaches the host behind alpha that will move ($answered)" [ "${answered:-0}" -eq 10 ]
PINGS=$QELT_TMP/mover.pings
# 20 pings a second for 8 seconds; -D stamps each answer with the time it came.
timeout 20 ip netns exec "$(host_ns site_b)" ping -n -D -i 0.05 -w 8 -W 1 "${SITE_IP[mover]}" >"$PINGS" 2>&1 &
QELT_PIDS+=("$!")
wait_for 5 file_has "$PINGS" "bytes from"
unplug mover alpha
plug mover delta || die "cannot move the host behind delta"
# Its first frame from there: the answer to a ping of its own (after an ARP request).
first=$(date +%s.%N)
in_ns mover ping -n -q -c 1 -W 2 "${SITE_IP[site_b]}" >/dev/null 2>&1
GAMMA_MOVE=$QELT_TMP/gamma.move
sniff gamma "$GAMMA_MOVE"
wait_for 10 at_least_answers "$PINGS" "$first" 40 || true
followed=$(first_answer_after "$PINGS" "$first")
after=$(answers_after "$PINGS" "$first")
to_mover=$(sniffed "$GAMMA_MOVE" "$(to_mac "$MAC_M")")
log "after the move, the first answer from behind delta came ${followed:-never} s after the host's first frame there; $after answers since; gamma's qel0 then received $to_mover frames for it"
check "traffic to the moved host follows within a second of its first frame (${followed:-never} s)" \
    awk -v d="${followed:-99}" 'BEGIN { exit !(d <= 1.0) }'
check "and goes to delta only: gamma's qel0 receives at most 2 of the frames for it ($to_mover)" [ "${to_mover:-99}" -le 2 ]

# ------------------------------------------------------------------ DHCP across the overlay

GAMMA_DHCP=$QELT_TMP/gamma.dhcp
BETA_DHCP=$QELT_TMP/beta.dhcp
sniff gamma "$GAMMA_DHCP"
sniff beta "$BETA_DHCP"
# dnsmasq answers a client that has no address yet by unicast to its Ethernet address (as
# most DHCP servers do; busybox udhcpd broadcasts, and a broadcast reaches every client).
in_ns site_a dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --user=root \
    --interface=eth0 --bind-interfaces --dhcp-range="$SITE.100,$SITE.110,255.255.255.0,10m" \
    --dhcp-leasefile="$QELT_TMP/dnsmasq.leases" --pid-file="$QELT_TMP/dnsmasq.pid" \
    >"$QELT_TMP/dnsmasq.out" 2>&1 &
QELT_PIDS+=("$!")
plug dhcp_client beta || die "cannot set up the DHCP client host behind beta"
wait_for 5 test -s "$QELT_TMP/dnsmasq.pid" || cat "$QELT_TMP/dnsmasq.out"
lease=$(timeout 30 ip netns exec "$(host_ns dhcp_client)" busybox udhcpc -i eth0 -n -q -f -t 5 -T 2 -s /bin/true 2>&1 |
    sed -n 's/.*lease of \([0-9.]*\) obtained.*/\1/p')
log "the DHCP client behind beta was offered and leased ${lease:-nothing}"
check "the DHCP client behind beta obtains a lease from the server behind alpha (${lease:-none})" [ -n "$lease" ]
beta_offers=$(sniffed "$BETA_DHCP" dhcp_offer)
beta_acks=$(sniffed "$BETA_DHCP" dhcp_ack)
gamma_offers=$(sniffed "$GAMMA_DHCP" dhcp_offer)
gamma_acks=$(sniffed "$GAMMA_DHCP" dhcp_ack)
log "DHCP OFFERs and ACKs on beta's qel0: $beta_offers, $beta_acks; on gamma's: $gamma_offers, $gamma_acks"
check "beta's qel0 receives the OFFER ($beta_offers)" [ "${beta_offers:-0}" -ge 1 ]
check "beta's qel0 receives the ACK ($beta_acks)" [ "${beta_acks:-0}" -ge 1 ]
check "gamma's qel0 receives no OFFER ($gamma_offers)" [ "${gamma_offers:-1}" -eq 0 ]
check "gamma's qel0 receives no ACK ($gamma_acks)" [ "${gamma_acks:-1}" -eq 0 ]

for c in alpha beta gamma delta; do
    check "$c stops on SIGTERM" stop_pid "${PID[$c]}" 20
done
finish
