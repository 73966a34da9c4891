#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# Two servers for one overlay: three clients name both (server=A,B), each gets one address that
# both servers agree on (one server hands out addresses in `sequential` order, and gamma's
# lowest real address ends like alpha's, so the two rules differ), the hosts blocks are the same
# with one server and with two; the relaying server (A, first in the option) is killed five
# times: pings between clients come back within 2 s, no client restarts, addresses stay, and
# every client joins the revived server again within 60 s; then the relaying server is stopped
# (SIGSTOP): pings come back within link_timeout + 5 s. Both programs tell a notify socket that
# they are ready and, with a watchdog, alive.
#
# Usage: test_servers.sh [QEL_SERVER QEL_CLIENT]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qelt_init_with_programs "$@"
need_tools python3 ping

LINK_TIMEOUT=6
CLIENTS=(alpha beta gamma)
lan_with_hosts srva:1 srvb:2 alpha:11 beta:12 gamma:13
# gamma's lowest real address ends in .11 like alpha's: the "similar" rule wants .11 for both.
ip -n "$(host_ns gamma)" addr add 10.0.0.11/32 dev eth0 || die "cannot add gamma's second address"
A_IP=$(host_ip srva)
B_IP=$(host_ip srvb)

# ------------------------------------------------------------------ notify socket

# notify_listen FILE — a datagram socket at FILE.sock whose messages are appended to FILE.
notify_listen() {
    python3 - "$1" <<'PY' &
import socket, sys, time
path = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path + ".sock")
s.settimeout(1.0)
end = time.time() + 400
with open(path, "a") as out:
    while time.time() < end:
        try:
            data = s.recv(4096)
        except socket.timeout:
            continue
        out.write(data.decode(errors="replace").replace("\n", " ") + "\n")
        out.flush()
PY
    QELT_PIDS+=("$!")
    wait_for 5 test -S "$1.sock"
}
NOTIFY_B=$QELT_TMP/notify-srvb
NOTIFY_ALPHA=$QELT_TMP/notify-alpha
notify_listen "$NOTIFY_B" || die "no notify socket"
notify_listen "$NOTIFY_ALPHA" || die "no notify socket"

# ------------------------------------------------------------------ two servers

server_start srva || die "server A did not start"
declare -A SPID=()
SPID[srva]=$SERVER_PID
# The second server: the first one's cipher lines and network, handing out addresses in order.
{
    echo "# QEL server settings"
    echo "network=192.168.43.0/24"
    server_cipher_lines srva
} >"$(host_conf srvb)"
chmod 600 "$(host_conf srvb)"
NOTIFY_SOCKET=$NOTIFY_B.sock WATCHDOG_USEC=1000000 server_start srvb --sequential || die "server B did not start"
SPID[srvb]=$SERVER_PID
check "both servers use one cipher key" [ "$(server_cipher_key srva)" = "$(server_cipher_key srvb)" ]
check "server B told the notify socket it is ready" wait_for 5 file_has "$NOTIFY_B" "READY=1"
check "server B sends watchdog messages (every half second)" wait_for 5 count_above "$NOTIFY_B" "WATCHDOG=1" 3

declare -A CPID=()
for c in "${CLIENTS[@]}"; do
    client_configure "$c" srva
    sed -i "s/^server=.*/server=$A_IP,$B_IP/" "$(host_conf "$c")"
    echo "link_timeout=$LINK_TIMEOUT" >>"$(host_conf "$c")"
done
for c in "${CLIENTS[@]}"; do
    if [ "$c" = alpha ]; then
        NOTIFY_SOCKET=$NOTIFY_ALPHA.sock WATCHDOG_USEC=1000000 client_start "$c"
    else
        client_start "$c"
    fi
    CPID[$c]=$QELT_LAST_PID
done

# joined CLIENT SERVER — the client's latest link to the server joined it with its own address.
joined_count() { count_of "$(client_log "$1")" "->$(host_ip "$2"):43439: joined this server with address"; }
all_joined() { # all_joined SERVER MIN — every client joined SERVER more than MIN[client] times
    local c
    for c in "${CLIENTS[@]}"; do
        [ "$(joined_count "$c" "$1")" -gt "${BEFORE[$c]:-0}" ] || return 1
    done
}
declare -A BEFORE=()
for c in "${CLIENTS[@]}"; do wait_for 30 has_overlay_ip "$c" || die "client $c raised no qel0"; done
check "every client joined server A" wait_for 30 all_joined srva
check "every client joined server B" wait_for 30 all_joined srvb
# latest_join CLIENT SERVER — the address of the client's latest join of that server.
latest_join() {
    grep -F -- "->$(host_ip "$2"):43439: joined this server with address" "$(client_log "$1")" | tail -n 1 | awk '{ print $NF }'
}
# A client whose first answers differed asks again a second later (or moves to the first server's
# address and rejoins the other): both servers' latest word comes once that has settled.
agreed_by() { [ -n "$(overlay_ip "$1")" ] && [ "$(latest_join "$1" "$2")" = "$(overlay_ip "$1")" ]; }
declare -A ADDR=()
for c in "${CLIENTS[@]}"; do
    for s in srva srvb; do
        wait_for 20 agreed_by "$c" "$s"
        check "$c: server $s gave the address on qel0 ($(overlay_ip "$c"); its latest join: $(latest_join "$c" "$s"))" \
            agreed_by "$c" "$s"
    done
    ADDR[$c]=$(overlay_ip "$c")
done
log "addresses: alpha ${ADDR[alpha]}, beta ${ADDR[beta]}, gamma ${ADDR[gamma]}"
# The sequential server's own choice (.1, .2, .3) is not what the other gives: a client whose
# hello reached it before the client had an address got another answer and asked again (or moved
# to the first server's); one that had its address by then asked for it at once. Either way both
# servers gave the same address (above).
for c in "${CLIENTS[@]}"; do
    log "$c: differing answers settled: $(grep -cE "dropping this server link and asking it again|moving to" "$(client_log "$c")")"
done
check "the three addresses differ" [ "$(printf '%s\n' "${ADDR[@]}" | sort -u | wc -l)" -eq 3 ]
check "alpha told the notify socket it is ready" wait_for 5 file_has "$NOTIFY_ALPHA" "READY=1"
check "alpha sends watchdog messages" wait_for 5 count_above "$NOTIFY_ALPHA" "WATCHDOG=1" 3

# Every client names the other two, with the addresses they hold.
blocks_complete() {
    local c o
    for c in "${CLIENTS[@]}"; do
        for o in "${CLIENTS[@]}"; do
            [ "$c" = "$o" ] && continue
            hosts_block "$c" "${ADDR[$c]}" | grep -qxF "${ADDR[$o]} $(host_name "$o")" || return 1
        done
    done
}
check "every hosts block names both peers at their addresses" wait_for 20 blocks_complete
declare -A BLOCK=()
for c in "${CLIENTS[@]}"; do BLOCK[$c]=$(hosts_block "$c" "${ADDR[$c]}"); done
blocks_unchanged() {
    local c
    for c in "${CLIENTS[@]}"; do [ "$(hosts_block "$c" "${ADDR[$c]}")" = "${BLOCK[$c]}" ] || return 1; done
}
addresses_kept() {
    local c
    for c in "${CLIENTS[@]}"; do [ "$(overlay_ip "$c")" = "${ADDR[$c]}" ] || return 1; done
}
clients_running() {
    local c
    for c in "${CLIENTS[@]}"; do
        pid_running "${CPID[$c]}" || return 1
        [ "$(count_of "$(client_log "$c")" "running IO loop")" -eq 1 ] || return 1
    done
}
first_ping alpha "${ADDR[beta]}" 10 || die "alpha does not reach beta"

# ------------------------------------------------------------------ ping gaps

# ping_gap_start FILE — alpha pings beta every 0.1 s (timestamped) into FILE.
ping_gap_start() {
    ip netns exec "$(host_ns alpha)" ping -n -D -i 0.1 -W 1 -w 60 "${ADDR[beta]}" >"$1" 2>&1 &
    PING_PID=$!
    QELT_PIDS+=("$PING_PID")
    sleep 1
}
# ping_gap_end FILE — ends the ping and prints the longest time between two replies (seconds).
ping_gap_end() {
    kill_pid "$PING_PID" INT
    wait "$PING_PID" 2>/dev/null
    awk -F'[][]' '/bytes from/ { t = $2 + 0; if (n++ && t - last > max) max = t - last; last = t }
        END { if (n < 2) print 999; else printf "%.2f\n", max }' "$1"
}
replies_after() { # replies_after FILE N — the file holds more than N replies
    [ "$(grep -c 'bytes from' "$1")" -gt "$2" ]
}
below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

GAPS=()
REJOINS=()
for run in 1 2 3 4 5; do
    for c in "${CLIENTS[@]}"; do BEFORE[$c]=$(joined_count "$c" srva); done
    f=$QELT_TMP/ping.kill.$run
    ping_gap_start "$f"
    kill_pid "${SPID[srva]}" KILL
    wait_exit "${SPID[srva]}" 10
    at_kill=$(grep -c 'bytes from' "$f")
    wait_for 10 replies_after "$f" $((at_kill + 10))
    gap=$(ping_gap_end "$f")
    GAPS+=("$gap")
    check "run $run: killed relaying server: longest ping gap $gap s (< 2 s)" below "$gap" 2
    check "run $run: hosts blocks the same with one server" blocks_unchanged
    revived=$(now_ms)
    server_start srva || die "server A did not start again"
    SPID[srva]=$SERVER_PID
    if wait_for 60 all_joined srva; then
        t=$(seconds_since "$revived")
        REJOINS+=("$t")
        pass "run $run: every client joined the revived server within $t s"
    else
        fail "run $run: not every client joined the revived server within 60 s"
    fi
    check "run $run: addresses kept" addresses_kept
done
log "ping gaps after a kill: ${GAPS[*]} s; revived server joined by all within: ${REJOINS[*]} s"
check "no client restarted" clients_running
check "hosts blocks unchanged with one server and with two" blocks_unchanged
# A healthy server answers every echo: none was taken for hung while the servers came and went.
check "no healthy server was taken for hung" bash -c "! grep -qF 'the server answered nothing' $QELT_TMP/*/var/log/qel_client.log"

# ------------------------------------------------------------------ a hung relaying server

f=$QELT_TMP/ping.stop
ping_gap_start "$f"
kill_pid "${SPID[srva]}" STOP
at_stop=$(grep -c 'bytes from' "$f")
wait_for $((LINK_TIMEOUT + 15)) replies_after "$f" $((at_stop + 10))
gap=$(ping_gap_end "$f")
log "ping gap with the relaying server stopped: $gap s (link_timeout $LINK_TIMEOUT s)"
check "stopped relaying server: longest ping gap $gap s (< link_timeout + 5 s)" below "$gap" $((LINK_TIMEOUT + 5))
# The pings may already go through the other server; the hung one is named after link_timeout.
wait_for $((LINK_TIMEOUT + 15)) grep -qF "the server answered nothing for $LINK_TIMEOUT seconds" "$(client_log alpha)"
check "the clients name the hung server" grep -qF "the server answered nothing for $LINK_TIMEOUT seconds" "$(client_log alpha)"
kill_pid "${SPID[srva]}" CONT
check "no client restarted" clients_running
check "addresses kept" addresses_kept
check "hosts blocks unchanged" blocks_unchanged
check "no client ended" bash -c "! grep -qF 'No connection remains' $QELT_TMP/*/var/log/qel_client.log"

finish
