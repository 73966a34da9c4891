#!/usr/bin/env bash
# P pairs of real clients relayed through one server at once, as a /24 of clients behind NAT
# would be: a server and 2 x max(P) + 2 clients, each in its own network namespace with its TAP
# device (the end-to-end harness, tests/e2e/lib.sh, and the many-client set-up of
# tests/e2e/scale_lib.sh), every direct client-to-client link refused (an nftables rule in each
# client's namespace drops inbound TCP to its port 43439 from the LAN), so that every frame goes
# through the server. For each P in PAIRS, RUNS times (interleaved): P iperf3 TCP streams of
# STREAM_SECONDS at once, client 2p-1 -> client 2p, while the last two clients, in no stream,
# ping each other every 0.2 s. Per P it prints the aggregate Mbit/s (and its ratio to one pair
# alone), Jain's fairness index over the P streams, the uninvolved pair's ping under load
# (average and p90), and the server's CPU seconds per GB that the streams delivered; medians of
# the runs. The table is printed and written to OUT.
#
# Usage: bench/relay_pairs.sh     (as root)
# Environment (all optional):
#   BUILD_DIR       build directory (default build-bench): configured RelWithDebInfo when new, else
#                   built as it is, so another tree's build can be measured as it stands
#   PAIRS           "1 5 20"      RUNS 3      STREAM_SECONDS 10
#   SERVER_CPU      pin the server to this CPU (default: not pinned, as in use)
#   LABEL, OUT      the table's name and file (default bench/results/relay-pairs-LABEL.md)
# Every wait is bounded; the harness removes namespaces, processes and files on exit.
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO/build-bench}
PAIRS=${PAIRS:-1 5 20}
RUNS=${RUNS:-3}
STREAM_SECONDS=${STREAM_SECONDS:-10}
SERVER_CPU=${SERVER_CPU:-}
QEL_PORT=43439
IPERF_PORT=5201

[ "$(id -u)" -eq 0 ] || { echo "relay_pairs: run this as root (network namespaces)"; exit 1; }
for tool in iperf3 jq nft ping ss; do
    command -v "$tool" >/dev/null || { echo "relay_pairs: $tool is missing"; exit 1; }
done
MAX_P=0
for p in $PAIRS; do
    [[ "$p" =~ ^[1-9][0-9]*$ ]] || { echo "relay_pairs: PAIRS holds numbers of pairs"; exit 1; }
    [ "$p" -gt "$MAX_P" ] && MAX_P=$p
done
[ "$MAX_P" -le 100 ] || { echo "relay_pairs: at most 100 pairs (2 x 100 + 2 clients fit a /24)"; exit 1; }
if ! [[ "$RUNS" =~ ^[1-9][0-9]*$ ]] || [ "$RUNS" -gt 20 ]; then
    echo "relay_pairs: RUNS must be 1..20"
    exit 1
fi
if ! [[ "$STREAM_SECONDS" =~ ^[1-9][0-9]*$ ]] || [ "$STREAM_SECONDS" -lt 4 ] || [ "$STREAM_SECONDS" -gt 300 ]; then
    echo "relay_pairs: STREAM_SECONDS must be 4..300"
    exit 1
fi

# shellcheck source=bench/bench_lib.sh
source "$REPO/bench/bench_lib.sh"
bench_build "$BUILD_DIR" qel_server qel_client || { echo "relay_pairs: build failed"; exit 1; }
export QEL_SERVER=$BUILD_DIR/qel_server QEL_CLIENT=$BUILD_DIR/qel_client
commit=$(git -C "$BUILD_DIR" describe --always --dirty 2>/dev/null || true)
LABEL=${LABEL:-${commit:-custom}}
OUT=${OUT:-$REPO/bench/results/relay-pairs-$LABEL.md}

# shellcheck source=tests/e2e/lib.sh
source "$REPO/tests/e2e/lib.sh"
# shellcheck source=tests/e2e/scale_lib.sh
source "$REPO/tests/e2e/scale_lib.sh"
bench_fail() {
    log "benchmark failed: $*"
    exit 1
}
qelt_init
# Dozens of private /etc copies and busy logs: memory, not disk.
if [ -d /dev/shm ]; then
    rmdir "$QELT_TMP"
    QELT_TMP=$(mktemp -d "/dev/shm/qelt-pairs-$$.XXXXXX")
fi
CLK_TCK=$(getconf CLK_TCK)
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
DATE_START=$(date -u '+%Y-%m-%d %H:%M UTC')

# ------------------------------------------------------------------ the overlay

N=$((2 * MAX_P + 2))
PINGER=$((N - 1))
PINGED=$N
T0=$SECONDS
scale_lan "$N"
scale_server "$N"
if [ -n "$SERVER_CPU" ]; then
    taskset -a -p -c "$SERVER_CPU" "$SERVER_PID" >/dev/null || bench_fail "cannot pin the server to CPU $SERVER_CPU"
fi
for ((i = 1; i <= N; i++)); do
    ip netns exec "$(host_ns "$(client_name "$i")")" nft -f - <<EOF || bench_fail "nftables rule of client $i"
table inet qelpairs {
    chain in {
        type filter hook input priority 0; policy accept;
        ip saddr $QELT_SUBNET.0/24 tcp dport $QEL_PORT drop
    }
}
EOF
    client_start "$(client_name "$i")"
done
wait_for 180 all_of 1 "$N" client_has_address || bench_fail "clients without an address:$(count_missing client_has_address)"
log "$N clients up in $((SECONDS - T0)) s"

sender() { client_name $((2 * $1 - 1)); }
receiver() { client_name $((2 * $1)); }
in_client() { local c=$1; shift; ip netns exec "$(host_ns "$c")" "$@"; }
for ((p = 1; p <= MAX_P; p++)); do
    first_ping "$(sender "$p")" "$(client_overlay $((2 * p)))" 30 || bench_fail "pair $p cannot reach each other"
done
first_ping "$(client_name "$PINGER")" "$(client_overlay "$PINGED")" 30 || bench_fail "the uninvolved pair cannot reach each other"

# direct_links — established client-to-client links on the clients' port (there must be none).
direct_links() {
    local i n=0
    for ((i = 1; i <= N; i++)); do
        n=$((n + $(in_client "$(client_name "$i")" ss -Htn state established "( sport = :$QEL_PORT )" | wc -l)))
    done
    echo "$n"
}

# ------------------------------------------------------------------ one run

# iperf_servers P — a one-off iperf3 server on each of the first P receivers.
iperf_servers() {
    local p pidfile
    for ((p = 1; p <= $1; p++)); do
        pidfile=$QELT_TMP/iperf3-$p.pid
        rm -f "$pidfile"
        in_client "$(receiver "$p")" iperf3 -s -D -1 -B "$(client_overlay $((2 * p)))" -p "$IPERF_PORT" \
            --pidfile "$pidfile" >/dev/null 2>&1 || return 1
    done
    for ((p = 1; p <= $1; p++)); do
        pidfile=$QELT_TMP/iperf3-$p.pid
        wait_for 10 test -s "$pidfile" || return 1
        QELT_PIDS+=("$(tr -d '\0\n ' <"$pidfile")")
        wait_for 10 iperf_listening "$p" || return 1
    done
}
iperf_listening() { [ -n "$(in_client "$(receiver "$1")" ss -Htln sport = :"$IPERF_PORT")" ]; }

# relayed_totals — the messages and bytes the server has relayed to its clients so far, from its
# status socket: "MESSAGES BYTES".
relayed_totals() {
    in_host srv 10 "$QEL_SERVER" --status --json 2>/dev/null |
        jq -r '[.clients[].relayed_to] | "\(map(.frames) | add // 0) \(map(.bytes) | add // 0)"'
}

# Per P, one line per run: "aggregate jain ping_avg ping_p90 cpu_per_gb retransmits server_share
# messages_per_s message_bytes streams".
declare -A RESULT_LINES=()
# measure P RUN — the P streams at once, the uninvolved ping beside them.
measure() {
    local P=$1 run=$2 p pids=() rc=0 json cpu0 cpu1 t0 t1 msgs0 msgs1 relayed0 relayed1 ping_out bps_list bytes=0 retr=0
    local ping_line
    iperf_servers "$P" || { log "$P pairs, run $run: iperf3 servers did not start"; return 1; }
    read -r msgs0 relayed0 <<<"$(relayed_totals)"
    cpu0=$(cpu_ticks "$SERVER_PID")
    t0=$(now_ms)
    for ((p = 1; p <= P; p++)); do
        json=$QELT_TMP/iperf3-$P-$run-$p.json
        timeout $((STREAM_SECONDS + 30)) ip netns exec "$(host_ns "$(sender "$p")")" \
            iperf3 -c "$(client_overlay $((2 * p)))" -p "$IPERF_PORT" -t "$STREAM_SECONDS" -J >"$json" 2>&1 &
        pids+=("$!")
    done
    sleep 1
    local count=$(((STREAM_SECONDS - 2) * 5))
    ping_out=$(timeout $((STREAM_SECONDS + 10)) ip netns exec "$(host_ns "$(client_name "$PINGER")")" \
        ping -n -c "$count" -i 0.2 -W 3 "$(client_overlay "$PINGED")" 2>/dev/null | ping_summary "$count")
    for p in "${pids[@]}"; do wait "$p" || rc=$?; done
    cpu1=$(cpu_ticks "$SERVER_PID")
    t1=$(now_ms)
    read -r msgs1 relayed1 <<<"$(relayed_totals)"
    if [ -z "$msgs0" ] || [ -z "$msgs1" ]; then
        log "$P pairs, run $run: the server's status gave no counts"
        return 1
    fi
    [ "$rc" -eq 0 ] || { log "$P pairs, run $run: an iperf3 client failed (status $rc)"; return 1; }
    bps_list=()
    for ((p = 1; p <= P; p++)); do
        json=$QELT_TMP/iperf3-$P-$run-$p.json
        jq -e '.end.sum_received.bytes > 0' "$json" >/dev/null 2>&1 || { log "$P pairs, run $run: stream $p delivered nothing"; return 1; }
        bps_list+=("$(jq '.end.sum_received.bits_per_second' "$json")")
        bytes=$((bytes + $(jq '.end.sum_received.bytes' "$json")))
        retr=$((retr + $(jq '.end.sum_sent.retransmits // 0' "$json")))
    done
    read -r ping_avg ping_p90 _ <<<"$ping_out"
    ping_line=$(printf '%s\n' "${bps_list[@]}" | awk -v cpu="$((cpu1 - cpu0))" -v hz="$CLK_TCK" -v bytes="$bytes" \
        -v pa="$ping_avg" -v pp="$ping_p90" -v retr="$retr" -v ms="$((t1 - t0))" -v m="$((msgs1 - msgs0))" \
        -v mb="$((relayed1 - relayed0))" '
        { x = $1 / 1e6; s += x; q += x * x; n++; streams = streams sep sprintf("%.0f", x); sep = "/" }
        END { printf "%.1f %.4f %s %s %.2f %d %.2f %.0f %.0f %s\n", s, (q > 0 ? s * s / (n * q) : 0), pa, pp,
                     cpu / hz / (bytes / 1e9), retr, cpu / hz / (ms / 1000), m / (ms / 1000), (m > 0 ? mb / m : 0), streams }')
    RESULT_LINES[$P]+="$ping_line"$'\n'
    log "$P pairs, run $run: $(awk '{ printf "%s Mbit/s, Jain %s, ping %s / %s ms, server %s s per GB (%.0f %% of a core, %s messages/s of %s bytes), %s retransmits, streams %s", $1, $2, $3, $4, $5, $7 * 100, $8, $9, $6, $10 }' <<<"$ping_line")"
}

# ------------------------------------------------------------------ the runs

[ "$(direct_links)" -eq 0 ] || bench_fail "a direct client-to-client link exists before the runs"
loads=()
for ((run = 1; run <= RUNS; run++)); do
    for P in $PAIRS; do
        loads+=("$(cut -d' ' -f1 /proc/loadavg)")
        measure "$P" "$run" || bench_fail "$P pairs, run $run"
    done
done
[ "$(direct_links)" -eq 0 ] || bench_fail "a direct client-to-client link came up during the runs: the figures are not all relayed"
pid_running "$SERVER_PID" || bench_fail "the server ended during the runs"

# ------------------------------------------------------------------ the table

# column P K — the K-th figure of every run of P.
column() { awk -v k="$2" 'NF { print $k }' <<<"${RESULT_LINES[$1]}"; }
of() { local v; mapfile -t v < <(column "$1" "$2"); median "${v[@]}"; }
lowest() { column "$1" "$2" | sort -g | head -n 1; }
highest() { column "$1" "$2" | sort -g | tail -n 1; }
first_p=${PAIRS%% *}
table() {
    local P agg base
    base=$(of "$first_p" 1)
    echo "| pairs (streams at once) | aggregate Mbit/s (lowest-highest) | x $first_p pair(s) | Jain's index (lowest) | uninvolved pair's ping under load avg / p90 ms | server CPU s per GB (lowest-highest) | server CPU (one core = 100 %) | messages relayed per s (mean bytes) | retransmits per run |"
    echo "|---:|---:|---:|---:|---|---:|---:|---:|---:|"
    for P in $PAIRS; do
        agg=$(of "$P" 1)
        printf '| %s | %s (%s-%s) | %s | %s (%s) | %s / %s | %s (%s-%s) | %s %% | %s (%s) | %s |\n' "$P" "$agg" \
            "$(lowest "$P" 1)" "$(highest "$P" 1)" "$(awk -v a="$agg" -v b="$base" 'BEGIN { printf "%.2f", a / b }')" \
            "$(awk -v v="$(of "$P" 2)" 'BEGIN { printf "%.3f", v }')" "$(lowest "$P" 2)" \
            "$(of "$P" 3)" "$(of "$P" 4)" "$(of "$P" 5)" "$(lowest "$P" 5)" "$(highest "$P" 5)" \
            "$(awk -v v="$(of "$P" 7)" 'BEGIN { printf "%.0f", v * 100 }')" "$(of "$P" 8)" "$(of "$P" 9)" "$(of "$P" 6)"
    done
}
{
    echo "# Relayed pairs: $LABEL"
    echo
    echo "Made by \`bench/relay_pairs.sh\` on $DATE_START: $RUNS runs of $STREAM_SECONDS s per row, interleaved; medians."
    echo
    echo "- Machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) CPUs, kernel $(uname -r), $(iperf3 --version 2>/dev/null | head -n 1 | cut -d' ' -f1-2); load average (1 min) at the runs' starts $(printf '%s\n' "${loads[@]}" | sort -g | sed -n '1p;$p' | paste -sd- -), $LOAD_START at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end."
    echo "- Programs: $QEL_SERVER and $QEL_CLIENT ($LABEL); the server $([ -n "$SERVER_CPU" ] && echo "pinned to CPU $SERVER_CPU" || echo "not pinned")."
    echo "- Overlay: one server and $N clients on the harness's namespace LAN, each client with its own /etc and TAP device; in every client's namespace nftables drops inbound TCP from the LAN to port $QEL_PORT, so no direct link can open (none was up before or after the runs) and every frame is relayed."
    echo "- Per run: P iperf3 TCP streams at once (client 2p-1 -> client 2p's overlay address, iperf3's defaults), and $((STREAM_SECONDS * 5 - 10)) pings 0.2 s apart from client $PINGER to client $PINGED, which carry no stream. Aggregate = the sum of the streams' received rates; Jain's index = (sum x)^2 / (P sum x^2) over them; server CPU = utime + stime from /proc over the run, per GB the streams delivered, and its share of one core over the run's wall time; messages relayed = the server's own count (its status socket, \`qel_server --status --json\`: relayed_to of every client) over the run, with their mean size on the wire (data segments one way, the streams' ACKs the other)."
    echo
    table
} >"$OUT.tmp" && mv "$OUT.tmp" "$OUT"
echo
table
log "table written to $OUT"
