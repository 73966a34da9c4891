#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# Paths that die silently. The LAN's bridge drops every packet of one path (an nftables
# drop rule in the bridge's namespace: no FIN, no RST, no ICMP), as a NAT or firewall that
# forgets a connection or a router that goes down would. All cases run at the same time,
# on separate clients of one server; every client runs under a restart loop like the
# shipped unit's (10 s pause):
#  - idle: a client that sends nothing loses its path to the server;
#  - sender: a client that pings another client through the server loses its path;
#  - direct: six clients ping each other in a ring until a mesh pass opens a direct link;
#    then that link's path dies while both ends still reach the server;
#  - legacy: like idle, with link_timeout=0 (the system's TCP timing).
# With the default link_timeout (30 s) the idle and the sending client notice within 35 s
# and ping across the overlay again within 15 s plus the restart pause once the path is
# back; the direct link's traffic goes through the server within 35 s, without either
# end losing its server link. The legacy client notices nothing meanwhile.
#
# Usage: test_link_timeout.sh [QEL_SERVER QEL_CLIENT]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qelt_init_with_programs "$@"
for tool in nft ss ping; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

PORT=43439
DETECT_LIMIT=35
RESTART_SEC=10
RECOVER_LIMIT=$((15 + RESTART_SEC))
LEGACY_QUIET=45

lan_up || die "cannot create the LAN namespace"
add_host server 1 || die "cannot create host server"
SERVER_IP=$(host_ip server)
CLIENTS=(idle sender hub legacy m1 m2 m3 m4 m5 m6)
octet=11
for h in "${CLIENTS[@]}"; do
    add_host "$h" "$octet" || die "cannot create host $h"
    octet=$((octet + 1))
done

# The bridge family filters frames between the LAN's ports; each case drops in a chain of
# its own, so that flushing the chain brings just that path back.
lan_nft() { ip netns exec "$QELT_LAN_NS" nft "$@"; }
lan_nft -f - <<EOF || die "this kernel cannot filter bridged frames with nftables"
table bridge qelt {
    chain standing { type filter hook forward priority 0; policy accept; }
    chain idle { type filter hook forward priority 0; policy accept; }
    chain sender { type filter hook forward priority 0; policy accept; }
    chain legacy { type filter hook forward priority 0; policy accept; }
    chain direct { type filter hook forward priority 0; policy accept; }
}
EOF
# drop_path CHAIN HOST_A HOST_B — from now on the bridge drops every IPv4 packet between them.
drop_path() {
    local a b
    a=$(host_ip "$2")
    b=$(host_ip "$3")
    lan_nft add rule bridge qelt "$1" ip saddr "$a" ip daddr "$b" drop &&
        lan_nft add rule bridge qelt "$1" ip saddr "$b" ip daddr "$a" drop
}
restore_path() { lan_nft flush chain bridge qelt "$1"; }
# The sender's pings must take its server link: no direct link may ever reach the hub.
drop_path standing sender hub || die "cannot add a drop rule"

# within VALUE LIMIT — VALUE (seconds, maybe with a fraction) is a number no larger than LIMIT.
within() { [[ "$1" =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v v="$1" -v l="$2" 'BEGIN { exit !(v <= l) }'; }
# at_least VALUE LIMIT — VALUE is a number no smaller than LIMIT.
at_least() { [[ "$1" =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v v="$1" -v l="$2" 'BEGIN { exit !(v >= l) }'; }

# timed_out_in LOG PEER — the log says a link to or from PEER (ADDRESS:PORT or ADDRESS:)
# ended with the kernel's timeout.
timed_out_in() { grep -F "Connection timed out" "$1" 2>/dev/null | grep -qF -- "->$2"; }
timed_out_on() { timed_out_in "$(client_log "$1")" "$2"; }
# pinger HOST ADDRESS — a ping running in the background (ended by its pid at cleanup).
pinger() {
    ip netns exec "$(host_ns "$1")" ping -n -q -i 0.2 -W 1 -w 600 "$2" >/dev/null 2>&1 &
    QELT_PIDS+=("$!")
}
runs_of() { count_of "$(client_log "$1")" "running IO loop"; }

server_start server || die "server did not start"
for h in "${CLIENTS[@]}"; do
    client_configure "$h" server
    if [ "$h" = legacy ]; then
        QELT_RESTART_SEC=$RESTART_SEC client_start_supervised "$h" --link_timeout 0
    else
        QELT_RESTART_SEC=$RESTART_SEC client_start_supervised "$h"
    fi
done
for h in "${CLIENTS[@]}"; do
    check "$h raises qel0" wait_for 30 has_overlay_ip "$h" || die "$h did not join the overlay"
done
declare -A OVERLAY=()
for h in "${CLIENTS[@]}"; do OVERLAY[$h]=$(overlay_ip "$h"); done
# The kernel's own first probe would come after two hours ("keepalive,119min").
short_probes() {
    ip netns exec "$(host_ns server)" ss -tnoH state established "( sport = :$PORT )" |
        grep -qE 'timer:\(keepalive,([0-9.]+ms|[0-9.]+sec),'
}
check "the server's accepted links probe within seconds" short_probes

pinger sender "${OVERLAY[hub]}"
# Each ring host sends to its neighbours through the server until one of the six mesh
# passes (each due after 30 to 300 s; the first after about 70 s on average) opens links.
ring=(m1 m2 m3 m4 m5 m6)
for i in "${!ring[@]}"; do pinger "${ring[$i]}" "${OVERLAY[${ring[$(((i + 1) % ${#ring[@]}))]}]}"; done
check "sender pings the hub through the server" first_ping sender "${OVERLAY[hub]}" 10

# ------------------------------------------------------------------ the cases, side by side

# server_path_case HOST — drops the host's path to the server, waits for the host to notice,
# brings the path back and waits until the host pings the hub again. Writes
# "DETECTED RECOVERED" (seconds) into $QELT_TMP/result.HOST, "-" for what did not happen.
server_path_case() {
    local h=$1 t0 t1 detected=- recovered=-
    t0=$(now_ms)
    drop_path "$h" "$h" server || return 1
    if wait_for 90 timed_out_on "$h" "$SERVER_IP:$PORT: "; then
        detected=$(seconds_since "$t0")
        t1=$(now_ms)
        restore_path "$h"
        first_ping "$h" "${OVERLAY[hub]}" 90 && recovered=$(seconds_since "$t1")
    fi
    restore_path "$h"
    echo "$detected $recovered" >"$QELT_TMP/result.$h"
}

# host_of ADDRESS — the ring host with that LAN address.
host_of() { local h; for h in "${ring[@]}"; do [ "$(host_ip "$h")" = "$1" ] && echo "$h"; done; }
# direct_pair — "A B" for the first direct link between two ring hosts, as A sees it.
direct_pair() {
    local h line peer
    for h in "${ring[@]}"; do
        line=$(ip netns exec "$(host_ns "$h")" ss -tnH state established "( sport = :$PORT or dport = :$PORT )" |
            awk '{ print $4 }' | grep -vF "$SERVER_IP:" | head -n 1)
        [ -n "$line" ] || continue
        peer=$(host_of "${line%:*}")
        [ -n "$peer" ] && { echo "$h $peer"; return 0; }
    done
    return 1
}
has_direct_pair() { direct_pair >/dev/null; }

# direct_case — waits for a mesh pass to open a direct link in the ring, drops that link's
# path and waits until the pair's pings go through the server. Writes "A B OPENED FALLBACK".
direct_case() {
    local a b t0 opened fallback=- t_start
    t_start=$(now_ms)
    wait_for 310 has_direct_pair || { echo "- - - -" >"$QELT_TMP/result.direct"; return; }
    opened=$(seconds_since "$t_start")
    read -r a b <<<"$(direct_pair)"
    # The ping rides the direct link now.
    first_ping "$a" "${OVERLAY[$b]}" 10
    t0=$(now_ms)
    drop_path direct "$a" "$b"
    first_ping "$a" "${OVERLAY[$b]}" 90 && fallback=$(seconds_since "$t0")
    echo "$a $b $opened $fallback" >"$QELT_TMP/result.direct"
}

LEGACY_T0=$(now_ms)
drop_path legacy legacy server || die "cannot add a drop rule"
server_path_case idle &
CASES=("$!")
server_path_case sender &
CASES+=("$!")
direct_case &
CASES+=("$!")
QELT_PIDS+=("${CASES[@]}")
for pid in "${CASES[@]}"; do wait "$pid"; done

# ------------------------------------------------------------------ results

for h in idle sender; do
    read -r detected recovered <"$QELT_TMP/result.$h"
    log "$h: noticed after ${detected} s, pings again ${recovered} s after the path returned"
    check "$h notices the silent path to the server within $DETECT_LIMIT s ($detected s)" within "$detected" "$DETECT_LIMIT"
    check "$h logs the end of its server link" file_has "$(client_log "$h")" "No connection remains to the QEL server."
    check "$h pings across the overlay within $RECOVER_LIMIT s of the path's return ($recovered s)" \
        within "$recovered" "$RECOVER_LIMIT"
    check "$h was brought back by its restart loop" [ "$(runs_of "$h")" -ge 2 ]
done

read -r A B OPENED FALLBACK <"$QELT_TMP/result.direct"
log "direct: link $A-$B opened after $OPENED s of pinging; traffic through the server after $FALLBACK s"
if check "a mesh pass opens a direct link in the ring" [ "$A" != - ]; then
    check "$A-$B traffic goes through the server within $DETECT_LIMIT s of the path's death ($FALLBACK s)" \
        within "$FALLBACK" "$DETECT_LIMIT"
    check "$A's end of the direct link fails with the kernel's timeout" \
        timed_out_on "$A" "$(host_ip "$B"):"
    check "$A resets the direct link and keeps its server link" \
        file_has "$(client_log "$A")" "resetting active direct connection"
    for h in "$A" "$B"; do
        check "$h never lost its server link" file_lacks "$(client_log "$h")" "No connection remains"
        check "$h ran without a restart" [ "$(runs_of "$h")" -eq 1 ]
    done
    check "$B's end of the dead direct link fails too" wait_for 10 timed_out_on "$B" "$(host_ip "$A"):"
    restore_path direct
    check "$A and $B still ping after the path's return" first_ping "$B" "${OVERLAY[$A]}" 10
fi

# The legacy client has had at least as long as the others; it keeps trusting its dead link.
quiet_enough() { at_least "$(seconds_since "$LEGACY_T0")" "$LEGACY_QUIET"; }
wait_for $((LEGACY_QUIET + 5)) quiet_enough
check "with link_timeout=0 the silent path goes unnoticed for $(seconds_since "$LEGACY_T0") s" \
    file_lacks "$(client_log legacy)" "Connection timed out"
check "with link_timeout=0 the client never restarted" [ "$(runs_of legacy)" -eq 1 ]
check "the server noticed the legacy client's dead link with its own timeout" \
    timed_out_in "$(server_log server)" "$(host_ip legacy):"

finish
