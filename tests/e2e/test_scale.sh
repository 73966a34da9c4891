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
# Pings run between clients 1, 2, N-1 and N; clients 3, N/2 and N/2+1 watch.
if [ "$N" -lt 8 ] || [ "$N" -gt 250 ]; then die "QELT_SCALE_CLIENTS must be 8 to 250, not $N"; fi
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

# hosts_report — reads every client's /etc/hosts in one pass and prints the number of clients
# whose block maps exactly every other client's address to its name, then the numbers of
# the others on one line.
hosts_report() {
    local i files=()
    for ((i = 1; i <= N; i++)); do files+=("$QELT_TMP/$(printf 'c%03d' "$i")/etc/hosts"); done
    awk -v n="$N" '
        function close_file() {
            if (file == "") return
            if (cnt == n - 1 && lines == n - 1) ok++; else bad = bad " " own
        }
        FNR == 1 {
            close_file(); file = FILENAME
            match(FILENAME, /\/c[0-9]+\/etc\/hosts$/); own = substr(FILENAME, RSTART + 2, 3) + 0
            marker = "QEL HOST ENTRIES FOR 192.168.43." (own + 1)
            on = 0; cnt = 0; lines = 0; split("", seen)
        }
        $0 == "# START " marker { on = 1; next }
        $0 == "# STOP " marker { on = 0; next }
        on && $1 ~ /^192\.168\.43\./ {
            lines++; split($1, a, "."); k = a[4] - 1
            if (k != own && k >= 1 && k <= n && $2 == sprintf("qelt-c%03d", k) && !(k in seen)) { seen[k] = 1; cnt++ }
        }
        END { close_file(); print ok + 0; print bad }' "${files[@]}"
}
all_hosts_complete() { [ "$(hosts_report | head -n 1)" -eq "$N" ]; }
incomplete_hosts() { hosts_report | sed -n 2p; }

# all_of FIRST LAST CHECK — CHECK holds for every client from FIRST to LAST; stops at the
# first that fails, so that polling stays cheap.
all_of() {
    local first=$1 last=$2 check=$3 i
    for ((i = first; i <= last; i++)); do
        "$check" "$i" || return 1
    done
}

count_missing() {
    local check=$1 i missing=""
    for ((i = 1; i <= N; i++)); do
        "$check" "$i" || missing="$missing $i"
    done
    echo "${missing:- none}"
}

# ---------------------------------------------------------------- joining

# The first two and the last two join alone; the rest start together.
JOIN_START_NS=$(date +%s%N)
for i in 1 2; do
    client_loop "$(client_name "$i")"
    wait_for 60 client_has_address "$i" || die "client $i got no address"
done
for ((i = 3; i <= N - 2; i++)); do
    client_loop "$(client_name "$i")"
done
wait_for 180 all_of 3 $((N - 2)) client_has_address || die "clients without an address:$(count_missing client_has_address)"
for ((i = N - 1; i <= N; i++)); do
    client_loop "$(client_name "$i")"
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
all_back() { all_of 1 "$N" back && all_hosts_complete; }

server_cpu() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$1/stat"; }
mem_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
JOIN_CPU=$(server_cpu "$SERVER_PID")
JOIN_RSS=$(mem_kb "$SERVER_PID" VmHWM)

stop_pid "$SERVER_PID" 20
check "server stopped in order" [ "$QELT_LAST_STATUS" = 0 ]
REJOIN_LOG_START=$(wc -l <"$SERVER_LOG")
server_start srv || die "server restart"
REJOIN_START_NS=$(date +%s%N)
wait_for 180 all_back
REJOIN_SECONDS=$(( ($(date +%s%N) - REJOIN_START_NS) / 1000000 ))
check "all $N clients restarted and back with their address (not back:$(count_missing back))" all_of 1 "$N" back
check "all $N clients know all peers again (incomplete:$(incomplete_hosts))" all_hosts_complete
log "rejoin took $((REJOIN_SECONDS / 1000)) s after the server's start"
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
# Lists sent (whole ones and the new entries alone), one per receiving client, among the server
# log lines on standard input.
lists_sent() {
    awk '/sending the (peer list of|[0-9]+ new entr)/ { for (i = 1; i < NF; i++) if ($i == "to") n += $(i + 1) }
        END { print n + 0 }'
}
# Hosts-block writes of all clients, counted in their logs in one pass.
hosts_writes() {
    local i files=()
    for ((i = 1; i <= N; i++)); do files+=("$QELT_TMP/$(printf 'c%03d' "$i")/var/log/qel_client.log"); done
    cat "${files[@]}" | grep -cF "bytes) to /etc/hosts"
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

# first_complete_list FROM — the time (seconds since the epoch) of the first peer list sent
# once all N clients were active (whole to some, new entries to the others), in the server log
# from line FROM on.
first_complete_list() {
    local stamp
    stamp=$(tail -n +"$1" "$SERVER_LOG" |
        awk -v want="peer list of $N entries in " 'index($0, want) { print $1, $2; exit }')
    [ -n "$stamp" ] && date -d "$stamp" +%s.%N
}
# seconds_since START_NS END — END (seconds since the epoch) minus START_NS (nanoseconds).
seconds_since() { if [ -n "$2" ]; then awk -v s="$1" -v e="$2" 'BEGIN { printf "%.1f", e - s / 1e9 }'; else echo none; fi; }
PER=$(( (N + 19) / 20 ))
read -r JOIN_MSGS JOIN_BYTES < <(head -n "$JOIN_LOG_LINES" "$SERVER_LOG" | list_figures)
read -r REJOIN_MSGS REJOIN_BYTES < <(tail -n +"$((REJOIN_LOG_START + 1))" "$SERVER_LOG" | list_figures)
JOIN_LISTS=$(head -n "$JOIN_LOG_LINES" "$SERVER_LOG" | lists_sent)
ALL_LISTS=$(lists_sent <"$SERVER_LOG")
WRITES=$(hosts_writes)
REJOIN_CPU=$(server_cpu "$SERVER_PID")
REJOIN_RSS=$(mem_kb "$SERVER_PID" VmHWM)
read -r CLIENT_RSS CLIENT_COUNT < <(client_rss_kb)
JOIN_LIST_SECONDS=$(seconds_since "$JOIN_START_NS" "$(first_complete_list 1)")
REJOIN_LIST_SECONDS=$(seconds_since "$REJOIN_START_NS" "$(first_complete_list "$((REJOIN_LOG_START + 1))")")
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

finish
