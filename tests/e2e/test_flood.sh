#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# A flood of half-open links: an outsider host holds as many links to the server's port as
# it can (3,000 at a time, each having sent 5 bytes and then nothing), with link_security none
# and then tls, against a server started under a limit of 1,024 open files (soft and hard).
# A genuine client still gets its address within 5 seconds, two joined clients lose no ping,
# the server grows by at most 64 MB, and says so in one line a minute, not one per link.
#
# Usage: test_flood.sh [QEL_SERVER QEL_CLIENT]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qelt_init_with_programs "$@"
need_tools prlimit ping
FLOOD=${QEL_FLOOD_PEER:-$(dirname "$QEL_SERVER")/tests/qel_flood_peer}
[ -x "$FLOOD" ] || die "flood peer not found at $FLOOD"
lan_with_hosts server:1 alpha:11 beta:12 gamma:13 outsider:20
SERVER_IP=$(host_ip server)
PORT=43439
FLOOD_LINKS=3000
# bench/half_open_flood.sh lets the flood run a minute before the genuine client comes.
FLOOD_WARMUP=${FLOOD_WARMUP:-0}
FLOOD_SECONDS=${FLOOD_SECONDS:-40}

# The server as a service manager would start it with a limit of 1,024 files it cannot raise.
WRAPPER=$QELT_TMP/qel_server_1024
printf '#!/bin/sh\nexec prlimit --nofile=1024:1024 %s "$@"\n' "$QEL_SERVER" >"$WRAPPER"
chmod +x "$WRAPPER"
REAL_SERVER=$QEL_SERVER

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
flood_held() { tail -n 1 "$1" 2>/dev/null | awk '/^held/ { print $2 }'; }
flood_connects() { tail -n 1 "$1" 2>/dev/null | awk '/^held/ { print $4 }'; }
in_range() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
flood_holds() { [ "$(flood_held "$1")" -ge "$2" ] 2>/dev/null; }

for mode in none tls; do
    log "------------------------------------------------ link_security=$mode"
    QEL_SERVER=$WRAPPER
    server_start server --link_security "$mode" || die "server did not start ($mode)"
    QEL_SERVER=$REAL_SERVER
    SERVER=$SERVER_PID
    check "the server runs under 1024 open files ($mode)" \
        grep -qE "^Max open files +1024 +1024" "/proc/$SERVER/limits"
    check "it states its half-open bounds ($mode)" \
        file_has "$(server_log server)" "links that have not said hello yet: at most 256 in all and 16 per address"
    declare -A PID=()
    for c in alpha beta gamma; do client_configure "$c" server; done
    for c in alpha beta; do
        client_start "$c" --link_security "$mode"
        PID[$c]=$QELT_LAST_PID
    done
    for c in alpha beta; do wait_for 30 has_overlay_ip "$c" || die "$c did not join ($mode)"; done
    B=$(overlay_ip beta)
    check "alpha pings beta before the flood ($mode)" wait_for 20 answers_ping alpha "$B"
    rss_before=$(rss_kb "$SERVER")

    FLOOD_OUT=$QELT_TMP/flood.$mode.out
    run_in_host outsider "$FLOOD_OUT" "$FLOOD" "$SERVER_IP" "$PORT" "$FLOOD_LINKS" "$FLOOD_SECONDS"
    FLOOD_PID=$QELT_LAST_PID
    # The server refuses the flooding outsider's links beyond its bound and the outsider reopens
    # them; on a busy machine the reopening lags a little, so "at once" means nine in ten of them.
    check "the outsider holds at least $((FLOOD_LINKS * 9 / 10)) of its $FLOOD_LINKS links at once ($mode)" \
        wait_for 15 flood_holds "$FLOOD_OUT" "$((FLOOD_LINKS * 9 / 10))"
    [ "$FLOOD_WARMUP" -gt 0 ] && sleep "$FLOOD_WARMUP"

    PING_OUT=$QELT_TMP/ping.$mode.out
    ip netns exec "$(host_ns alpha)" ping -n -q -c 50 -i 0.2 -W 2 "$B" >"$PING_OUT" 2>&1 &
    PING=$!
    QELT_PIDS+=("$PING")

    connects_before=$(flood_connects "$FLOOD_OUT")
    start=$(now_ms)
    client_start gamma --link_security "$mode"
    PID[gamma]=$QELT_LAST_PID
    wait_for 15 has_overlay_ip gamma
    joined_ms=$(($(now_ms) - start))
    check "a genuine client gets its address within 5 s under the flood ($mode: ${joined_ms} ms)" \
        [ "$joined_ms" -le 5000 ]
    check "gamma pings beta under the flood ($mode)" wait_for 10 answers_ping gamma "$B"

    wait "$PING"
    # A flood that ran out of connects before gamma came would measure nothing.
    flooded=$(($(flood_connects "$FLOOD_OUT") - connects_before))
    check "the outsider kept flooding while gamma joined ($mode: $flooded connects meanwhile)" [ "$flooded" -gt 0 ]
    received=$(awk '/packets transmitted/ { print $4 }' "$PING_OUT")
    check "alpha lost no ping to beta under the flood ($mode: ${received:-0} of 50)" [ "${received:-0}" -eq 50 ]
    rss_after=$(rss_kb "$SERVER")
    grown=$(((rss_after - rss_before) / 1024))
    log "server RSS ${rss_before} kB before, ${rss_after} kB under the flood; $(tail -n 1 "$FLOOD_OUT")"
    check "the server grew by at most 64 MB ($mode: $grown MB)" [ "$grown" -le 64 ]
    lines=$(count_of "$(server_log server)" "(the limit per address)")
    check "closing flood links is logged rarely ($mode: $lines lines)" in_range "$lines" 1 2
    check "the server keeps running ($mode)" pid_running "$SERVER"

    stop_pid "$FLOOD_PID" 10
    for c in alpha beta gamma; do check "$c stops ($mode)" stop_pid "${PID[$c]}" 20; done
    check "the server stops on SIGTERM ($mode)" stop_pid "$SERVER" 20
    : >"$(server_log server)"
done

finish
