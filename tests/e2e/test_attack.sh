#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# An attacker on the path between a client and its server, without the overlay's key. alpha
# reaches the server through a forwarder that (a) flips one bit of a message on its way,
# (b) sends one twice, and (c) later replays the bytes alpha sent on its first connection from
# a connection of its own. beta watches the echo requests that alpha's pings bring to its qel0.
#
# With link_security=none all three succeed: an altered and a repeated frame reach beta's
# device, and the replayed hello takes over alpha's place at the server. When the replaying
# connection closes, the server goes back to alpha's own link: alpha is reachable again within
# 15 seconds. With link_security=tls none of it gets through: no altered or repeated frame
# reaches the device, the replay is never accepted as alpha, and the attacked link comes back
# by reconnecting (alpha runs under a restart loop, as its service would).
#
# Usage: test_attack.sh [QEL_SERVER QEL_CLIENT]   (QEL_ATTACK_FORWARDER: the tool's path)
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
QEL_SERVER=${1:-${QEL_SERVER:-}}
FORWARDER=${QEL_ATTACK_FORWARDER:-$(dirname "$QEL_SERVER")/tests/qel_attack_forwarder}
qelt_init_with_programs "$@"
[ -x "$FORWARDER" ] || die "attack forwarder not found: $FORWARDER"

lan_up || die "cannot create the LAN namespace"
add_host server 1 || die "cannot create host server"
add_host alpha 11 || die "cannot create host alpha"
add_host beta 12 || die "cannot create host beta"
SERVER_IP=$(host_ip server)
ATTACK_PORT=43500
PATTERN=a5
# Only the test's pings on the overlay: no IPv6 neighbour discovery or router solicitations.
for h in alpha beta; do
    ip netns exec "$(host_ns "$h")" sysctl -qw net.ipv6.conf.default.disable_ipv6=1 net.ipv6.conf.all.disable_ipv6=1
done

ping_from() { # ping_from HOST ADDRESS COUNT
    timeout 30 ip netns exec "$(host_ns "$1")" ping -n -q -c "$3" -i 0.2 -W 1 -p "$PATTERN" "$2" >/dev/null 2>&1
}
pings_fail() { ! timeout 20 ip netns exec "$(host_ns "$1")" ping -n -q -c 3 -i 0.3 -W 1 "$2" >/dev/null 2>&1; }
status_has() { grep -qx -- "$1" "$STATUS"; }
status_line() { grep -c -- "$1" "$STATUS"; }
seen() { # seen FIELD — from the watcher's line "requests N altered A duplicated D"
    awk -v f="$1" '{ for (i = 1; i < NF; i++) if ($i == f) print $(i + 1) }' "$SNIFF" 2>/dev/null
}
replay_received() { awk '/^replay_received/ { n = $2 } END { print n + 0 }' "$STATUS"; }
# reconnected N — alpha made its N-th connection through the forwarder, has its address back
# and reaches beta.
reconnected() {
    [ "$(status_line '^connection ')" -ge "$1" ] && [ "$(overlay_ip alpha)" = "$A" ] && ping_from alpha "$B" 1
}
hellos_of_alpha() { count_of "$(server_log server)" "received 'hello2' from uuid $UA"; }
# stop_host HOST — every process in the host's namespace, by pid.
stop_host() {
    local pid
    for pid in $(ip netns pids "$(host_ns "$1")" 2>/dev/null); do kill_pid "$pid" TERM; done
    for pid in $(ip netns pids "$(host_ns "$1")" 2>/dev/null); do wait_exit "$pid" 10 >/dev/null || kill_pid "$pid" KILL; done
}

run_mode() {
    local mode=$1 size flag=()
    # A 98-byte echo request frame in a data1 message pads to 144 bytes; TLS adds its 5-byte
    # record header, the inner content type and the 16-byte tag.
    if [ "$mode" = tls ]; then size=166; flag=(--link_security tls); else size=144; fi
    log "---------------- link_security=$mode"
    STATUS=$QELT_TMP/forwarder.$mode.status
    SNIFF=$QELT_TMP/sniff.$mode
    local fifo=$QELT_TMP/forwarder.$mode.fifo
    mkfifo "$fifo"

    # Each mode starts from a server that remembers no device of the other one.
    rm -rf "$(host_dir server)/var/cache/qel"
    server_start server "${flag[@]}" || die "server did not start"
    ip netns exec "$(host_ns server)" "$FORWARDER" forward "$ATTACK_PORT" "$SERVER_IP" 43439 "$fifo" "$STATUS" 240 \
        >"$QELT_TMP/forwarder.$mode.out" 2>&1 &
    QELT_PIDS+=("$!")
    wait_for 10 status_has listening || die "the forwarder did not start"
    exec 7<>"$fifo"

    client_configure beta server
    client_configure alpha server
    client_start beta "${flag[@]}"
    QELT_RUN_COUNT=$((QELT_RUN_COUNT + 1))
    run_in_host alpha "$QELT_TMP/alpha.console.$QELT_RUN_COUNT" bash -c \
        'for i in $(seq 1 30); do "$0" "$@"; sleep 1; done' "$QEL_CLIENT" --port "$ATTACK_PORT" "${flag[@]}"
    wait_for 30 has_overlay_ip alpha || die "alpha raised no qel0"
    wait_for 30 has_overlay_ip beta || die "beta raised no qel0"
    A=$(overlay_ip alpha)
    B=$(overlay_ip beta)
    UA=$(sed -n 's/^client_uuid=//p' "$(host_conf alpha)" | tail -n 1)
    ip netns exec "$(host_ns beta)" "$FORWARDER" sniff qel0 200 "$A" "$PATTERN" "$SNIFF" >/dev/null 2>&1 &
    QELT_PIDS+=("$!")
    wait_for 5 test -s "$SNIFF" || die "the watcher on beta did not start"
    check "[$mode] alpha pings beta through the forwarder" wait_for 20 ping_from alpha "$B" 1

    # (a) one bit of one message
    echo "flip $size 90" >&7
    ping_from alpha "$B" 5
    check "[$mode] the forwarder flipped a bit of an echo request" wait_for 10 status_has flipped
    local altered
    altered=$(seen altered)
    if [ "$mode" = none ]; then
        check "[$mode] the altered frame reaches beta's device ($altered)" [ "${altered:-0}" -ge 1 ]
    else
        check "[$mode] no altered frame reaches beta's device ($altered)" [ "${altered:-1}" -eq 0 ]
        check "[$mode] the server refuses the altered record" \
            wait_for 10 file_has "$(server_log server)" "TLS session failed"
        check "[$mode] alpha's link comes back by reconnecting" wait_for 40 reconnected 2
    fi

    # (b) one message twice
    local before dup
    before=$(seen duplicated)
    echo "repeat $size" >&7
    ping_from alpha "$B" 5
    check "[$mode] the forwarder sent an echo request twice" wait_for 10 status_has repeated
    dup=$(($(seen duplicated) - before))
    if [ "$mode" = none ]; then
        check "[$mode] the repeated frame reaches beta's device twice ($dup)" [ "$dup" -ge 1 ]
    else
        check "[$mode] no repeated frame reaches beta's device ($dup)" [ "$dup" -eq 0 ]
        check "[$mode] the server refuses the repeated record" \
            wait_for 10 [ "$(count_of "$(server_log server)" "TLS session failed")" -ge 2 ]
        check "[$mode] alpha's link comes back by reconnecting again" wait_for 40 reconnected 3
    fi
    altered=$(seen altered)
    [ "$mode" = tls ] && check "[$mode] still no altered frame at beta's device ($altered)" [ "${altered:-1}" -eq 0 ]

    # (c) the first connection's client bytes, replayed from the attacker's own socket
    local hellos
    hellos=$(hellos_of_alpha)
    echo replay >&7
    check "[$mode] the forwarder replayed alpha's first connection" wait_for 10 grep -q '^replay_sent' "$STATUS"
    if [ "$mode" = none ]; then
        check "[$mode] the server accepts the replayed hello as alpha" wait_for 10 [ "$(hellos_of_alpha)" -gt "$hellos" ]
        local got
        got=$(replay_received)
        check "[$mode] beta no longer reaches alpha" pings_fail beta "$A"
        check "[$mode] alpha's traffic now goes to the attacker ($got -> $(replay_received) bytes)" \
            [ "$(replay_received)" -gt "$got" ]
        echo close_replay >&7
        local closed=$SECONDS
        check "[$mode] alpha is reachable again within 15 s of the replay closing" wait_for 15 ping_from beta "$A" 1
        log "alpha reachable again after $((SECONDS - closed)) s"
        check "[$mode] the server went back to alpha's own link" \
            file_has "$(server_log server)" "going back to its older open link"
    else
        check "[$mode] the server refuses the replayed handshake" \
            wait_for 10 file_has "$(server_log server)" "TLS handshake failed"
        check "[$mode] the replay is never accepted as alpha" [ "$(hellos_of_alpha)" -eq "$hellos" ]
        check "[$mode] beta still reaches alpha" ping_from beta "$A" 3
        echo close_replay >&7
    fi
    exec 7>&-

    check "[$mode] the server kept running" pid_running "$SERVER_PID"
    stop_host alpha
    stop_host beta
    stop_host server
}

run_mode none
run_mode tls
finish
