#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# The server under attack: while two well-behaved clients ping each other across the
# overlay, hostile peers (the qel_hostile_peer tool, run on the server's host over
# loopback) send every message type malformed, use a wrong key, send random bytes,
# connect and never send, connect 200 times in a row, and stop reading while 40,000
# frames are relayed to them. The server must keep running, the pings must go on, and
# the server's memory must stay bounded; losses and memory figures are printed.
#
# Usage: test_hostile.sh [QEL_SERVER QEL_CLIENT]   (QEL_HOSTILE_PEER: the tool's path)
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
QEL_SERVER=${1:-$QEL_SERVER}
QEL_CLIENT=${2:-$QEL_CLIENT}
HOSTILE=${QEL_HOSTILE_PEER:-$(dirname "$QEL_SERVER")/tests/qel_hostile_peer}
PORT=43439
qelt_init

if [ ! -x "$QEL_SERVER" ] || [ ! -x "$QEL_CLIENT" ] || [ ! -x "$HOSTILE" ]; then
    die "programs not found: $QEL_SERVER $QEL_CLIENT $HOSTILE"
fi

lan_up || die "cannot create the LAN namespace"
add_host server 1 || die "cannot create host server"
add_host alpha 11 || die "cannot create host alpha"
add_host beta 12 || die "cannot create host beta"

vm_rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
hostile() { # hostile SECONDS MODE ARGS... — the tool in the foreground on the server's host
    local seconds=$1; shift
    in_host server "$seconds" "$HOSTILE" "$PORT" "$@"
}

server_start server || die "server did not start"
SERVER=$SERVER_PID
declare -A CLIENT_PID=()
for c in alpha beta; do
    client_configure "$c" server
    client_start "$c"
    CLIENT_PID[$c]=$QELT_LAST_PID
done
for c in alpha beta; do
    wait_for 30 has_overlay_ip "$c" || die "client $c raised no qel0"
done
BETA_IP=$(overlay_ip beta)
# The first pings also settle ARP across the overlay.
wait_for 20 ip netns exec "$(host_ns alpha)" ping -n -q -c 1 -W 1 "$BETA_IP" >/dev/null 2>&1 ||
    die "alpha cannot reach beta across the overlay"
RSS_START=$(vm_rss "$SERVER")
log "server VmRSS at start: $RSS_START KiB"

# 90 s of pings, five a second, from alpha to beta while the attacks run.
PING_OUT=$QELT_TMP/ping.out
timeout 120 ip netns exec "$(host_ns alpha)" ping -n -q -c 450 -i 0.2 -W 2 "$BETA_IP" >"$PING_OUT" 2>&1 &
PING_PID=$!
QELT_PIDS+=("$PING_PID")

# Links that never send: the server must close each after its hello timeout (30 s).
run_in_host server "$QELT_TMP/silent.out" "$HOSTILE" "$PORT" silent 20 40
SILENT_PID=$QELT_LAST_PID
# All phases come from 127.0.0.1, which may hold 16 links before their hello: while the silent
# links were still opening, the server pushed out the oldest of that address, at times the next
# phase's first link. So that phase starts once they are open.
wait_for 10 grep -q "links opened" "$QELT_TMP/silent.out" || die "the silent links did not open"

run_phase() { # run_phase DESCRIPTION SECONDS MODE ARGS...
    local desc=$1 seconds=$2 out=$QELT_TMP/phase.out; shift 2
    hostile "$seconds" "$@" >"$out" 2>&1
    local status=$?
    sed 's/^/    /' "$out"
    check "$desc" [ "$status" -eq 0 ]
    check "server still runs after: $desc" pid_running "$SERVER"
}

run_phase "a keyed peer sends every message type malformed" 120 malformed
run_phase "a peer with a wrong key is refused" 30 wrong-key
run_phase "peers sending random bytes are closed" 60 random 20
run_phase "200 quick connects in a row leave the server answering" 60 quick 200
run_phase "a peer that never reads gets 40,000 frames; a third peer still gets a broadcast" 120 \
    flood 40000 1400 "$SERVER"

wait_exit "$SILENT_PID" 60
sed 's/^/    /' "$QELT_TMP/silent.out"
check "links that never send are closed by the server" [ "${QELT_LAST_STATUS:-1}" = 0 ]

wait_exit "$PING_PID" 120
sed 's/^/    /' "$PING_OUT"
LOSS=$(sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' "$PING_OUT")
log "ping alpha -> beta during the attacks: ${LOSS:-?}% lost"
check "the good clients' pings went on (at most 5% lost)" awk -v l="${LOSS:-100}" 'BEGIN { exit !(l <= 5) }'

RSS_END=$(vm_rss "$SERVER")
log "server VmRSS: $RSS_START KiB at start, $RSS_END KiB after the attacks"
check "server still runs at the end" pid_running "$SERVER"
check "server memory stayed bounded (less than 40 MiB more)" [ $((RSS_END - RSS_START)) -lt 40960 ]
check "server logged no fatal line" file_lacks "$(server_log server)" "FATAL"
check "client alpha still runs" pid_running "${CLIENT_PID[alpha]}"
check "client beta still runs" pid_running "${CLIENT_PID[beta]}"
stop_pid "$SERVER" 20
check "server stops in order after the attacks" [ "${QELT_LAST_STATUS:-1}" = 0 ]
finish
