#!/bin/bash
# A large overlay: many real clients, each in its own network namespace with its own /etc.
#
# Checks that every client gets an address, that every client's hosts block names every
# other client, that pings between the clients that joined first and last reach only their
# peer (an uninvolved client's qel0 sees none of the echo frames), and that after the server
# is stopped and started again every client comes back (restarted the way the shipped unit
# restarts it) and knows all its peers again. Prints the figures that bench/scale.sh reports.
#
# Usage: test_scale.sh QEL_SERVER QEL_CLIENT   (QELT_SCALE_CLIENTS sets the number, 60 by default)
set -u
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
qelt_init_with_programs "$@"

N=${QELT_SCALE_CLIENTS:-60}
if [ "$N" -lt 4 ] || [ "$N" -gt 250 ]; then die "QELT_SCALE_CLIENTS must be 4 to 250, not $N"; fi
# The shipped unit's pause before a restart (RestartSec=10s).
RESTART_SEC=10
# Hundreds of private /etc copies and busy logs: memory, not disk, and no fsync to wait for.
if [ -d /dev/shm ]; then
    rmdir "$QELT_TMP"
    QELT_TMP=$(mktemp -d "/dev/shm/qelt-scale-$$.XXXXXX")
fi

for tool in tc ping; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done

client_name() { printf 'c%03d' "$1"; }
# The real address of client i ends in i + 1, so its overlay address is 192.168.43.(i + 1).
client_overlay() { echo "192.168.43.$(($1 + 1))"; }

# ---------------------------------------------------------------- the LAN

T0=$SECONDS
lan_up || die "LAN namespace"
add_host srv 1 || die "server host"
for ((i = 1; i <= N; i++)); do
    add_host "$(client_name "$i")" $((i + 1)) || die "client host $i"
done
log "$N client hosts ready in $((SECONDS - T0)) s"

server_start srv || die "server start"
SERVER_LOG=$(server_log srv)
for ((i = 1; i <= N; i++)); do
    client_configure "$(client_name "$i")" srv
done

# client_loop NAME — qel_client under a bounded restart loop like the shipped unit's
# (Restart=always, RestartSec=10s); SIGTERM ends the client and the loop.
# shellcheck disable=SC2016
LOOP='trap '\''kill -TERM "$c" 2>/dev/null; wait "$c"; exit 0'\'' TERM
for ((run = 0; run < 4; run++)); do
    "$0" & c=$!
    wait "$c"
    sleep "$1" & c=$!
    wait "$c"
done'
client_loop() {
    QELT_RUN_COUNT=$((QELT_RUN_COUNT + 1))
    run_in_host "$1" "$QELT_TMP/$1.console.$QELT_RUN_COUNT" /bin/bash -c "$LOOP" "$QEL_CLIENT" "$RESTART_SEC"
}

# ---------------------------------------------------------------- checks over all clients

# client_has_address I — qel0 of client I carries its overlay address.
client_has_address() { [ "$(overlay_ip "$(client_name "$1")")" = "$(client_overlay "$1")" ]; }

# hosts_names I — the names in client I's hosts block, sorted.
hosts_names() {
    local c
    c=$(client_name "$1")
    hosts_block "$c" "$(client_overlay "$1")" | awk '$1 ~ /^192\.168\.43\./ { print $2 }' | sort
}

# expected_names I — every client's host name but client I's, sorted.
expected_names() {
    local j
    for ((j = 1; j <= N; j++)); do
        [ "$j" -ne "$1" ] && echo "qelt-$(client_name "$j")"
    done | sort
}

# hosts_complete I — client I's block maps every other client's address to its name.
hosts_complete() {
    local c lines
    c=$(client_name "$1")
    lines=$(hosts_block "$c" "$(client_overlay "$1")" | grep -c '^192\.168\.43\.')
    [ "$lines" -eq $((N - 1)) ] || return 1
    [ "$(hosts_names "$1")" = "$(expected_names "$1")" ]
}

# all_of FIRST LAST CHECK — CHECK holds for every client from FIRST to LAST; stops at the
# first that fails, so that polling stays cheap.
all_of() {
    local first=$1 last=$2 check=$3 i
    for ((i = first; i <= last; i++)); do
        "$check" "$i" || return 1
    done
}

count_missing() {
    local check=$1 i missing=0
    for ((i = 1; i <= N; i++)); do
        "$check" "$i" || missing=$((missing + 1))
    done
    echo "$missing"
}

# ---------------------------------------------------------------- joining

# The first two and the last two join alone; the rest start together.
JOIN_START=$SECONDS
JOIN_START_NS=$(date +%s%N)
for i in 1 2; do
    client_loop "$(client_name "$i")"
    wait_for 60 client_has_address "$i" || die "client $i got no address"
done
for ((i = 3; i <= N - 2; i++)); do
    client_loop "$(client_name "$i")"
done
wait_for 180 all_of 3 $((N - 2)) client_has_address || die "clients without an address: $(count_missing client_has_address)"
for ((i = N - 1; i <= N; i++)); do
    client_loop "$(client_name "$i")"
    wait_for 60 client_has_address "$i" || die "client $i got no address"
done
check "all $N clients have their overlay address" all_of 1 "$N" client_has_address
wait_for 120 all_of 1 "$N" hosts_complete
JOIN_SECONDS=$(( ($(date +%s%N) - JOIN_START_NS) / 1000000 ))
check "every client's hosts block names all $((N - 1)) others" all_of 1 "$N" hosts_complete
log "join: $(count_missing hosts_complete) incomplete hosts blocks after $((SECONDS - JOIN_START)) s"
JOIN_LOG_LINES=$(wc -l <"$SERVER_LOG")

# ---------------------------------------------------------------- pings cross only their pair

# A counter of the ICMP frames that reach an uninvolved client's qel0, even those addressed
# to another host's Ethernet address (the ingress hook sees them before they are dropped).
watch_icmp() {
    local ns
    ns=$(host_ns "$(client_name "$1")")
    ip netns exec "$ns" tc qdisc del dev qel0 ingress 2>/dev/null
    ip netns exec "$ns" tc qdisc add dev qel0 ingress &&
        ip netns exec "$ns" tc filter add dev qel0 ingress protocol ip pref 1 u32 match ip protocol 1 0xff action pass
}
icmp_seen() {
    ip netns exec "$(host_ns "$(client_name "$1")")" tc -s filter show dev qel0 ingress |
        awk '/Sent .* pkt/ { for (i = 1; i < NF; i++) if ($(i + 1) == "pkt") n += $i } END { print n + 0 }'
}

# ping_pairs TAG — the first and last joined ping each other by name; three clients that
# took no part count the ICMP frames on their qel0.
ping_pairs() {
    local tag=$1 a b u seen ok=0
    local watchers=($((N / 2)) $((N / 2 + 1)) 3)
    for u in "${watchers[@]}"; do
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
    for u in "${watchers[@]}"; do
        seen=$(icmp_seen "$u")
        check "$tag: uninvolved client $u saw no echo frame (saw $seen)" [ "$seen" -eq 0 ]
    done
}
ping_pairs "after join"

# ---------------------------------------------------------------- server restart

# client_runs I — the number of times client I has started its event loop.
client_runs() { count_of "$(client_log "$(client_name "$1")")" "running IO loop"; }
declare -A RUNS_BEFORE=()
for ((i = 1; i <= N; i++)); do RUNS_BEFORE[$i]=$(client_runs "$i"); done
restarted() { [ "$(client_runs "$1")" -gt "${RUNS_BEFORE[$1]}" ]; }
back() { restarted "$1" && client_has_address "$1" && hosts_complete "$1"; }

server_cpu() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$1/stat"; }
mem_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
JOIN_CPU=$(server_cpu "$SERVER_PID")
JOIN_RSS=$(mem_kb "$SERVER_PID" VmHWM)

stop_pid "$SERVER_PID" 20
check "server stopped in order" [ "$QELT_LAST_STATUS" = 0 ]
REJOIN_LOG_START=$(wc -l <"$SERVER_LOG")
server_start srv || die "server restart"
REJOIN_START_NS=$(date +%s%N)
wait_for 180 all_of 1 "$N" back
REJOIN_SECONDS=$(( ($(date +%s%N) - REJOIN_START_NS) / 1000000 ))
check "all $N clients restarted, back with their address and knowing all peers" all_of 1 "$N" back
log "rejoin: $(count_missing back) clients not back $((REJOIN_SECONDS / 1000)) s after the server's start"
ping_pairs "after the server's restart"

# ---------------------------------------------------------------- figures

# list2 messages and their bytes on the wire (each 18 + 72 x entries, padded to whole blocks)
# among the server log lines on standard input.
list_figures() {
    awk '/sending peer list: [0-9]+ records/ {
        for (i = 1; i < NF; i++) if ($i == "list:") n = $(i + 1)
        m++; b += int((18 + 72 * n) / 16 + 1) * 16 }
        END { printf "%d %d\n", m, b }'
}
# Complete lists sent, one per receiving client, among the server log lines on standard input.
lists_sent() { awk '/sending the peer list of/ { for (i = 1; i < NF; i++) if ($i == "to") n += $(i + 1) } END { print n + 0 }'; }
# Hosts-block writes of all clients.
hosts_writes() {
    local i total=0
    for ((i = 1; i <= N; i++)); do
        total=$((total + $(count_of "$(client_log "$(client_name "$i")")" "bytes) to /etc/hosts")))
    done
    echo "$total"
}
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

read -r JOIN_MSGS JOIN_BYTES < <(head -n "$JOIN_LOG_LINES" "$SERVER_LOG" | list_figures)
read -r REJOIN_MSGS REJOIN_BYTES < <(tail -n +"$((REJOIN_LOG_START + 1))" "$SERVER_LOG" | list_figures)
JOIN_LISTS=$(head -n "$JOIN_LOG_LINES" "$SERVER_LOG" | lists_sent)
ALL_LISTS=$(lists_sent <"$SERVER_LOG")
WRITES=$(hosts_writes)
REJOIN_CPU=$(server_cpu "$SERVER_PID")
REJOIN_RSS=$(mem_kb "$SERVER_PID" VmHWM)
read -r CLIENT_RSS CLIENT_COUNT < <(client_rss_kb)
PER=$(( (N + 19) / 20 ))
BOUND=$((10 * N * PER))

check "list2 messages during the rejoin ($REJOIN_MSGS) at most 10 x $N x $PER = $BOUND" [ "$REJOIN_MSGS" -le "$BOUND" ]
# A client rewrites its block at most once per complete list (and once more at each exit,
# when it removes the block).
check "hosts blocks written $WRITES times for $ALL_LISTS complete lists sent" [ "$WRITES" -le $((ALL_LISTS + 2 * N)) ]

echo "SCALE clients=$N"
echo "SCALE join_seconds=$(awk -v m="$JOIN_SECONDS" 'BEGIN { printf "%.1f", m / 1000 }')"
echo "SCALE rejoin_seconds=$(awk -v m="$REJOIN_SECONDS" 'BEGIN { printf "%.1f", m / 1000 }')"
echo "SCALE join_list2_messages=$JOIN_MSGS join_list2_bytes=$JOIN_BYTES join_lists=$JOIN_LISTS"
echo "SCALE rejoin_list2_messages=$REJOIN_MSGS rejoin_list2_bytes=$REJOIN_BYTES bound=$BOUND"
echo "SCALE join_server_cpu_s=$JOIN_CPU join_server_hwm_kb=$JOIN_RSS"
echo "SCALE rejoin_server_cpu_s=$REJOIN_CPU rejoin_server_hwm_kb=$REJOIN_RSS"
echo "SCALE client_rss_total_kb=$CLIENT_RSS clients_counted=$CLIENT_COUNT client_rss_avg_kb=$((CLIENT_RSS / (CLIENT_COUNT > 0 ? CLIENT_COUNT : 1)))"
echo "SCALE hosts_writes=$WRITES complete_lists_sent=$ALL_LISTS"

finish
