#!/bin/bash
# A large overlay: many real clients, each in its own network namespace with its own /etc.
#
# Checks that every client gets an address, that every client's hosts block names every
# other client, that pings between the clients that joined first and last reach only their
# peer (an uninvolved client's qel0 sees none of the echo frames), and that after the server
# is killed (SIGKILL) and started again while NEW new clients join at once, every earlier
# client comes back (restarted the way the shipped unit restarts it) with its own address,
# none of the new clients takes one of those, and every client knows all its peers again.
# The new hosts have a second real address ending like one of the first clients', so that
# the "similar address" rule points them at the addresses remembered for those.
# Prints the figures that bench/scale.sh reports.
#
# Usage: test_scale.sh QEL_SERVER QEL_CLIENT
#   QELT_SCALE_CLIENTS   the number of clients, 60 by default
#   QELT_SCALE_NEW       the clients joining with the restarted server, 10 by default
#   QELT_SCALE_QUIET     seconds of quiet after the rejoin, after which one more client says
#                        hello and the list2 messages of its hello are counted (0: skipped)
set -u
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/scale_lib.sh
. "$(dirname "$0")/scale_lib.sh"
qelt_init_with_programs "$@"

N=${QELT_SCALE_CLIENTS:-60}
NEW=${QELT_SCALE_NEW:-10}
QUIET=${QELT_SCALE_QUIET:-0}
# Pings run between clients 1, 2, N-1 and N; clients 3, N/2 and N/2+1 watch.
if [ "$N" -lt 8 ] || [ "$N" -gt 250 ]; then die "QELT_SCALE_CLIENTS must be 8 to 250, not $N"; fi
if [ "$NEW" -gt "$N" ] || [ $((N + NEW)) -gt 251 ]; then die "QELT_SCALE_NEW must be at most N, and N + NEW at most 251"; fi
# The shipped unit's pause before a restart (RestartSec=10s).
RESTART_SEC=10
# Hundreds of private /etc copies and busy logs: memory, not disk, and no fsync to wait for.
if [ -d /dev/shm ]; then
    rmdir "$QELT_TMP"
    QELT_TMP=$(mktemp -d "/dev/shm/qelt-scale-$$.XXXXXX")
fi

for tool in nft ping; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done

# ---------------------------------------------------------------- the LAN

T0=$SECONDS
scale_lan "$N"
# New host j (1 to NEW) also has the real address 10.0.0.(j + 1), below its LAN address: its
# similar overlay address is client j's.
new_name() { printf 'n%03d' "$1"; }
for ((j = 1; j <= NEW; j++)); do
    add_host "$(new_name "$j")" $((N + 1 + j)) || die "new host $j"
    ip -n "$(host_ns "$(new_name "$j")")" addr add "10.0.0.$((j + 1))/32" dev eth0 || die "second address of new host $j"
done
if [ "$QUIET" -gt 0 ]; then add_host late $((N + NEW + 2)) || die "host late"; fi
log "$((N + NEW)) client hosts ready in $((SECONDS - T0)) s"

scale_server "$N"
for ((j = 1; j <= NEW; j++)); do
    client_configure "$(new_name "$j")" srv
done
if [ "$QUIET" -gt 0 ]; then client_configure late srv; fi

# ---------------------------------------------------------------- joining

# The first two and the last two join alone; the rest start together.
JOIN_START_NS=$(date +%s%N)
for i in 1 2; do
    client_loop "$(client_name "$i")" "$RESTART_SEC"
    wait_for 60 client_has_address "$i" || die "client $i got no address"
done
for ((i = 3; i <= N - 2; i++)); do
    client_loop "$(client_name "$i")" "$RESTART_SEC"
done
wait_for 180 all_of 3 $((N - 2)) client_has_address || die "clients without an address:$(count_missing client_has_address)"
for ((i = N - 1; i <= N; i++)); do
    client_loop "$(client_name "$i")" "$RESTART_SEC"
    wait_for 60 client_has_address "$i" || die "client $i got no address"
done
check "all $N clients have their overlay address" all_of 1 "$N" client_has_address
wait_for 120 all_hosts_complete
JOIN_SECONDS=$(( ($(date +%s%N) - JOIN_START_NS) / 1000000 ))
check "every client's hosts block names all $((N - 1)) others (incomplete:$(incomplete_hosts))" all_hosts_complete
log "join took $((JOIN_SECONDS / 1000)) s"
JOIN_LOG_LINES=$(wc -l <"$SERVER_LOG")

# ---------------------------------------------------------------- pings cross only their pair

# A counter of the ICMP frames that reach an uninvolved client's qel0, even those addressed
# to another host's Ethernet address (the ingress hook sees them before they are dropped).
watch_icmp() {
    local ns
    ns=$(host_ns "$(client_name "$1")")
    ip netns exec "$ns" nft delete table netdev qelt 2>/dev/null
    ip netns exec "$ns" nft add table netdev qelt &&
        ip netns exec "$ns" nft add chain netdev qelt watch '{ type filter hook ingress device qel0 priority 0 ; }' &&
        ip netns exec "$ns" nft add rule netdev qelt watch meta protocol ip ip protocol icmp counter
}
icmp_seen() {
    ip netns exec "$(host_ns "$(client_name "$1")")" nft list chain netdev qelt watch |
        awk '/counter packets/ { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }'
}

# ping_pairs TAG — the first and last joined ping each other by name; three clients that
# took no part count the ICMP frames on their qel0.
ping_pairs() {
    local tag=$1 a b u seen ok=0
    local watchers=($((N / 2)) $((N / 2 + 1)) 3)
    # The pinged client N counts too: the counter must see the frames that do arrive.
    for u in "${watchers[@]}" "$N"; do
        watch_icmp "$u" || { fail "$tag: counter on client $u"; return; }
    done
    for pair in "1 $N" "$N 1" "2 $((N - 1))" "$((N - 1)) 2"; do
        read -r a b <<<"$pair"
        if in_host "$(client_name "$a")" 30 ping -n -c 3 -i 0.3 -W 5 "qelt-$(client_name "$b")" >/dev/null 2>&1; then
            ok=$((ok + 1))
        else
            log "$tag: ping from client $a to client $b failed"
        fi
    done
    check "$tag: first- and last-joined clients ping each other by name (4 of 4 directions)" [ "$ok" -eq 4 ]
    seen=$(icmp_seen "$N")
    check "$tag: the pinged client $N counted the echo frames it got ($seen, at least 6)" [ "${seen:-0}" -ge 6 ]
    for u in "${watchers[@]}"; do
        seen=$(icmp_seen "$u")
        check "$tag: uninvolved client $u saw no echo frame (saw $seen)" [ "${seen:-1}" -eq 0 ]
    done
}
ping_pairs "after join"

# ---------------------------------------------------------------- server restart

# client_runs I — the number of times client I has started its event loop.
client_runs() { count_of "$(client_log "$(client_name "$1")")" "running IO loop"; }
declare -A RUNS_BEFORE=()
for ((i = 1; i <= N; i++)); do RUNS_BEFORE[$i]=$(client_runs "$i"); done
restarted() { [ "$(client_runs "$1")" -gt "${RUNS_BEFORE[$1]}" ]; }
back() { restarted "$1" && client_has_address "$1"; }
# new_ok J — new client J has an overlay address that none of the earlier clients had.
new_ok() {
    local a
    a=$(overlay_ip "$(new_name "$1")")
    [ -n "$a" ] && { [ "${a##*.}" -eq 1 ] || [ "${a##*.}" -gt $((N + 1)) ]; }
}
all_back() { all_of 1 "$N" back && all_of 1 "$NEW" new_ok && all_hosts_complete; }

server_cpu() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$1/stat"; }
mem_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
JOIN_CPU=$(server_cpu "$SERVER_PID")
JOIN_RSS=$(mem_kb "$SERVER_PID" VmHWM)

# The cache file follows the assignments within moments; then the server dies without a word
# (a power loss, an OOM kill), and new hosts join as soon as it is back, before the earlier
# clients' restart pause is over.
CACHE="$(host_dir srv)/var/cache/qel/192.168.43.0.cache"
cache_complete() { [ "$(grep -c ' 192\.168\.43\.' "$CACHE" 2>/dev/null)" -ge "$N" ]; }
check "the cache file names all $N clients" wait_for 30 cache_complete
kill_pid "$SERVER_PID" KILL
wait_exit "$SERVER_PID" 10 || die "server did not die"
REJOIN_LOG_START=$(wc -l <"$SERVER_LOG")
server_start srv || die "server restart"
REJOIN_START_NS=$(date +%s%N)
for ((j = 1; j <= NEW; j++)); do
    client_loop "$(new_name "$j")" "$RESTART_SEC"
done
# The earlier clients' blocks now also name the new ones.
SCALE_OTHERS=$NEW
wait_for 180 all_back
REJOIN_SECONDS=$(( ($(date +%s%N) - REJOIN_START_NS) / 1000000 ))
check "all $N clients restarted and back with their address (not back:$(count_missing back))" all_of 1 "$N" back
if [ "$NEW" -gt 0 ]; then
    check "the $NEW new clients got addresses that none of the earlier ones had (not:$(count_missing new_ok 1 "$NEW"))" \
        all_of 1 "$NEW" new_ok
fi
check "all $N clients know all peers again (incomplete:$(incomplete_hosts))" all_hosts_complete
log "rejoin took $((REJOIN_SECONDS / 1000)) s after the server's start"
ping_pairs "after the server's restart"

# ---------------------------------------------------------------- one hello after a quiet spell

# hello_messages FROM — the list2 messages that answered the first hello in the server log from
# line FROM on: its whole list (to the joiner and to the clients due then) and its new entry
# (to everyone else), each "in M messages to K clients".
hello_messages() {
    tail -n +"$1" "$SERVER_LOG" | awk '
        function cost(   i, m, k) {
            for (i = 1; i < NF; i++) { if ($i == "in") m = $(i + 1); if ($i == "to") k = $(i + 1) }
            return m * k
        }
        /sending the peer list of / { whole = cost() }
        /sending the [0-9]+ new entr/ { print whole + cost(); exit }'
}
REJOIN_LOG_END=$(wc -l <"$SERVER_LOG")
REJOIN_CPU=$(server_cpu "$SERVER_PID")
REJOIN_RSS=$(mem_kb "$SERVER_PID" VmHWM)
HELLO_MSGS=none
QUIET_CPU=none
if [ "$QUIET" -gt 0 ]; then
    log "quiet for $QUIET s"
    # The quiet spell is what is measured here, not a wait for an event.
    sleep "$QUIET"
    # What the whole-list refreshes cost the server meanwhile.
    QUIET_CPU=$(awk -v a="$(server_cpu "$SERVER_PID")" -v b="$REJOIN_CPU" 'BEGIN { printf "%.2f", a - b }')
    HELLO_LOG_START=$(wc -l <"$SERVER_LOG")
    client_loop late "$RESTART_SEC"
    late_listed() { [ -n "$(hello_messages "$((HELLO_LOG_START + 1))")" ]; }
    wait_for 60 late_listed
    HELLO_MSGS=$(hello_messages "$((HELLO_LOG_START + 1))")
    ACTIVE=$((N + NEW + 1))
    check "one hello after $QUIET s of quiet: ${HELLO_MSGS:-no} list2 messages, at most 2 x $ACTIVE + $(((ACTIVE + 19) / 20))" \
        [ "${HELLO_MSGS:-999999}" -le $((2 * ACTIVE + (ACTIVE + 19) / 20)) ]
fi

# ---------------------------------------------------------------- figures

# list2 messages and their bytes on the wire (each 18 + 72 x entries, padded to whole blocks)
# among the server log lines on standard input.
list_figures() {
    awk '/sending peer list: [0-9]+ records/ {
        for (i = 1; i < NF; i++) if ($i == "list:") n = $(i + 1)
        m++; b += int((18 + 72 * n) / 16 + 1) * 16 }
        END { printf "%d %d\n", m, b }'
}
# Lists sent (whole ones and the new entries alone), one per receiving client, among the server
# log lines on standard input.
lists_sent() {
    awk '/sending the (peer list of|[0-9]+ new entr)/ { for (i = 1; i < NF; i++) if ($i == "to") n += $(i + 1) }
        END { print n + 0 }'
}
# Hosts-block writes of all clients, counted in their logs in one pass.
hosts_writes() { client_logs 1 "$N" | xargs cat | grep -cF "bytes) to /etc/hosts"; }
client_rss_kb() {
    local i pid total=0 count=0 ns
    for ((i = 1; i <= N; i++)); do
        ns=$(host_ns "$(client_name "$i")")
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = qel_client ] || continue
            total=$((total + $(mem_kb "$pid" VmRSS))); count=$((count + 1))
        done
    done
    echo "$total $count"
}

# first_complete_list FROM COUNT — the time (seconds since the epoch) of the first peer list
# sent once all COUNT clients were active (whole to some, new entries to the others), in the
# server log from line FROM on.
first_complete_list() {
    local stamp
    stamp=$(tail -n +"$1" "$SERVER_LOG" |
        awk -v want="peer list of $2 entries in " 'index($0, want) { print $1, $2; exit }')
    [ -n "$stamp" ] && date -d "$stamp" +%s.%N
}
# seconds_since START_NS END — END (seconds since the epoch) minus START_NS (nanoseconds).
seconds_since() { if [ -n "$2" ]; then awk -v s="$1" -v e="$2" 'BEGIN { printf "%.1f", e - s / 1e9 }'; else echo none; fi; }
PER=$(( (N + 19) / 20 ))
read -r JOIN_MSGS JOIN_BYTES < <(head -n "$JOIN_LOG_LINES" "$SERVER_LOG" | list_figures)
read -r REJOIN_MSGS REJOIN_BYTES < <(sed -n "$((REJOIN_LOG_START + 1)),${REJOIN_LOG_END}p" "$SERVER_LOG" | list_figures)
JOIN_LISTS=$(head -n "$JOIN_LOG_LINES" "$SERVER_LOG" | lists_sent)
ALL_LISTS=$(lists_sent <"$SERVER_LOG")
WRITES=$(hosts_writes)
read -r CLIENT_RSS CLIENT_COUNT < <(client_rss_kb)
JOIN_LIST_SECONDS=$(seconds_since "$JOIN_START_NS" "$(first_complete_list 1 "$N")")
REJOIN_LIST_SECONDS=$(seconds_since "$REJOIN_START_NS" "$(first_complete_list "$((REJOIN_LOG_START + 1))" $((N + NEW)))")
BOUND=$((10 * N * PER))

check "list2 messages during the rejoin ($REJOIN_MSGS) at most 10 x $N x $PER = $BOUND" [ "$REJOIN_MSGS" -le "$BOUND" ]
# A client rewrites its block at most once per list (and once more at each exit, when it
# removes the block).
check "hosts blocks written $WRITES times for $ALL_LISTS lists sent" [ "$WRITES" -le $((ALL_LISTS + 2 * N)) ]

echo "SCALE clients=$N"
echo "SCALE join_seconds=$(awk -v m="$JOIN_SECONDS" 'BEGIN { printf "%.1f", m / 1000 }')"
echo "SCALE rejoin_seconds=$(awk -v m="$REJOIN_SECONDS" 'BEGIN { printf "%.1f", m / 1000 }')"
echo "SCALE join_list_seconds=$JOIN_LIST_SECONDS rejoin_list_seconds=$REJOIN_LIST_SECONDS"
echo "SCALE join_list2_messages=$JOIN_MSGS join_list2_bytes=$JOIN_BYTES join_lists=$JOIN_LISTS"
echo "SCALE rejoin_list2_messages=$REJOIN_MSGS rejoin_list2_bytes=$REJOIN_BYTES bound=$BOUND"
echo "SCALE join_server_cpu_s=$JOIN_CPU join_server_hwm_kb=$JOIN_RSS"
echo "SCALE rejoin_server_cpu_s=$REJOIN_CPU rejoin_server_hwm_kb=$REJOIN_RSS"
echo "SCALE client_rss_total_kb=$CLIENT_RSS clients_counted=$CLIENT_COUNT client_rss_avg_kb=$((CLIENT_RSS / (CLIENT_COUNT > 0 ? CLIENT_COUNT : 1)))"
echo "SCALE hosts_writes=$WRITES lists_sent=$ALL_LISTS"
echo "SCALE hello_after_quiet_list2_messages=$HELLO_MSGS quiet_seconds=$QUIET quiet_server_cpu_s=$QUIET_CPU"

finish
