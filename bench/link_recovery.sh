#!/usr/bin/env bash
# How long the overlay takes to carry pings again after the faults that end links at once
# or look like a lost server host. A server and two clients on the namespace LAN of the e2e
# tests; the clients run under a restart loop like the shipped client unit's (10 s pause),
# the server is started again 5 s after it ended, as its unit does. Each case runs ROUNDS
# times (default 3); alpha pings beta all along and each figure is the time from the fault
# (or from the path's return) until a ping across the overlay is answered again:
#  - server crash: the server is killed (SIGKILL), its kernel closes the links;
#  - server restart, old links never closed: the bridge drops the server host's packets,
#    the server is killed and its host's network namespace replaced by a fresh one with the
#    same address (a host that lost power and came back), a new server starts, the path
#    returns 5 s after the fault;
#  - client killed: beta's program is killed (SIGKILL) and its loop starts it again; the
#    time until beta pings alpha and until alpha's pings reach beta.
#
# Usage: bench/link_recovery.sh [QEL_SERVER QEL_CLIENT [ROUNDS]]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"
ROUNDS=${3:-3}
qelt_init_with_programs "${1:-}" "${2:-}"
need_tools nft ss ping
lan_with_hosts server:1 alpha:11 beta:12
ip netns exec "$QELT_LAN_NS" nft -f - <<EOF || die "this kernel cannot filter bridged frames with nftables"
table bridge qelt {
    chain outage { type filter hook forward priority 0; policy accept; }
}
EOF
SERVER_IP=$(host_ip server)
SERVER_PORT=p1

# ready — the clients ping each other across the overlay.
ready() { first_ping alpha "$BETA" 90 && first_ping beta "$ALPHA" 30; }
# rejoins HOST BEFORE — the host's log holds more "address: " lines (its server's answer) than BEFORE.
rejoins() { count_above "$(client_log "$1")" ", network: " "$2"; }
# join_ms HOST — when (now_ms form) the host's log last recorded its server's answer.
join_ms() {
    local stamp
    stamp=$(grep -F ", network: " "$(client_log "$1")" | tail -n 1 | cut -c1-23)
    date -d "$stamp" +%s%3N
}
joins_of() { count_of "$(client_log "$1")" ", network: "; }
child_of() { ps -o pid= --ppid "$1" | head -n 1 | tr -d ' '; }

server_start server || die "server did not start"
declare -A LOOP=()
for h in alpha beta; do
    client_configure "$h" server
    client_start_supervised "$h"
    LOOP[$h]=$QELT_LAST_PID
done
wait_for 30 has_overlay_ip alpha && wait_for 30 has_overlay_ip beta || die "the clients did not join"
ALPHA=$(overlay_ip alpha)
BETA=$(overlay_ip beta)
ready || die "the clients do not ping each other"
pinger_pid=""
ip netns exec "$(host_ns alpha)" ping -n -q -i 0.2 -W 1 -w 900 "$BETA" >/dev/null 2>&1 &
pinger_pid=$!
QELT_PIDS+=("$pinger_pid")

restart_server() {
    sleep 5
    server_start server
}

for ((round = 1; round <= ROUNDS; round++)); do
    ready || die "round $round: the overlay is not ready"
    t0=$(now_ms)
    kill_pid "$SERVER_PID" KILL
    wait_exit "$SERVER_PID" 10
    restart_server || die "server did not start again"
    first_ping alpha "$BETA" 90 && log "round $round: server crash: pings again after $(seconds_since "$t0") s" ||
        fail "round $round: server crash: no ping within 90 s"

    ready || die "round $round: the overlay is not ready"
    ja=$(joins_of alpha)
    jb=$(joins_of beta)
    t0=$(now_ms)
    for rule in "ip saddr $SERVER_IP" "ip daddr $SERVER_IP"; do
        # shellcheck disable=SC2086
        ip netns exec "$QELT_LAN_NS" nft add rule bridge qelt outage $rule drop
    done
    kill_pid "$SERVER_PID" KILL
    wait_exit "$SERVER_PID" 10
    # A host that lost power keeps no socket that could still send a FIN later: its network
    # namespace goes with every socket in it, and a fresh one takes its place and address.
    ns=$(host_ns server)
    # The same network card comes back: same Ethernet address, so the neighbours' caches hold.
    mac=$(ip -n "$ns" -o link show dev eth0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
    ip -n "$QELT_LAN_NS" link del "$SERVER_PORT"
    ip netns del "$ns"
    SERVER_PORT=p1r$round
    ip netns add "$ns" &&
        ip -n "$QELT_LAN_NS" link add "$SERVER_PORT" type veth peer name eth0 netns "$ns" &&
        ip -n "$QELT_LAN_NS" link set "$SERVER_PORT" master br0 up &&
        ip -n "$ns" link set eth0 address "$mac" &&
        ip -n "$ns" link set lo up &&
        ip -n "$ns" addr add "$SERVER_IP/24" dev eth0 &&
        ip -n "$ns" link set eth0 up || die "cannot bring the server host back"
    restart_server || die "server did not start again"
    ip netns exec "$QELT_LAN_NS" nft flush chain bridge qelt outage
    t1=$(now_ms)
    first_ping alpha "$BETA" 90 && log "round $round: server restart, old links never closed: pings again after" \
        "$(seconds_since "$t1") s from the path's return ($(seconds_since "$t0") s from the fault)" ||
        fail "round $round: server restart: no ping within 90 s"
    # Both clients start over; the one that comes back later has a new Ethernet address that
    # the other's neighbour cache may still hold the old one for: when each rejoined, too.
    if wait_for 60 rejoins alpha "$ja" && wait_for 60 rejoins beta "$jb"; then
        last=$(join_ms alpha)
        [ "$(join_ms beta)" -gt "$last" ] && last=$(join_ms beta)
        log "round $round: server restart: both clients had their address again" \
            "$(awk -v d=$((last - t1)) 'BEGIN { printf "%.1f", d / 1000 }') s after the path's return"
    fi

    ready || die "round $round: the overlay is not ready"
    child=$(child_of "${LOOP[beta]}")
    t0=$(now_ms)
    kill_pid "$child" KILL
    # The new program raises a new qel0 with a new Ethernet address, which alpha's neighbour
    # cache learns only when its stale entry runs out: both directions are shown.
    first_ping beta "$ALPHA" 90 && log "round $round: client killed: it pings again after $(seconds_since "$t0") s" ||
        fail "round $round: client killed: no ping from it within 90 s"
    first_ping alpha "$BETA" 90 && log "round $round: client killed: its peer reaches it after $(seconds_since "$t0") s" ||
        fail "round $round: client killed: no ping to it within 90 s"
done
pass "all rounds ran"
finish
