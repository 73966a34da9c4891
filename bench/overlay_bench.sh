#!/usr/bin/env bash
# Throughput, round trip and CPU cost of the overlay, against the bare LAN beneath it.
#
# On a virtual LAN (the end-to-end harness in tests/e2e/lib.sh) a server and two
# clients run as in the overlay test. Between the clients it measures, first across
# the overlay (alpha -> server -> beta, relayed by the server), then on the LAN
# addresses of the same two hosts:
#   - one iperf3 TCP stream for BENCH_SECONDS (default 10),
#   - BENCH_PINGS echoes (default 50) at 0.02 s intervals, before the stream,
#   - the CPU time (user + system) of the three QEL processes over the stream,
#     per GB that iperf3 delivered (GB = received bytes / 1e9).
# On the bare LAN the QEL processes sit idle; their CPU time there is shown as a
# baseline of what they spend when the traffic does not pass through them.
#
# The overlay figures must come from relayed traffic: a client opens a direct link
# to a peer it sends to on its first mesh pass, 30 s or more after it starts. The
# overlay is measured first for that reason, and the run fails if a direct link
# between the two clients exists before or after the stream.
#
# The table goes to standard output and to bench/results/overlay-YYYY-MM-DD.txt
# (or BENCH_RESULTS_DIR). Needs root, iperf3, ping and jq. Every wait is bounded;
# the harness removes the namespaces and ends every process on exit.
#
# Usage: bench/overlay_bench.sh [QEL_SERVER QEL_CLIENT]   (default: build/qel_server build/qel_client)
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"
# shellcheck source=bench/bench_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"
QEL_SERVER=${1:-$QEL_SERVER}
QEL_CLIENT=${2:-$QEL_CLIENT}
SECONDS_RUN=${BENCH_SECONDS:-10}
PINGS=${BENCH_PINGS:-50}
RESULTS_DIR=${BENCH_RESULTS_DIR:-$QELT_REPO/bench/results}
IPERF_PORT=5201
CLK_TCK=$(getconf CLK_TCK)

bench_fail() {
    log "benchmark failed: $*"
    exit 1
}

for tool in iperf3 ping jq ss; do
    command -v "$tool" >/dev/null || { echo "overlay_bench: $tool is needed"; exit 1; }
done
if [ ! -x "$QEL_SERVER" ] || [ ! -x "$QEL_CLIENT" ]; then
    echo "overlay_bench: programs not found: $QEL_SERVER $QEL_CLIENT"
    exit 1
fi
in_range() { [[ "$1" =~ ^[1-9][0-9]*$ ]] && [ "$1" -le "$2" ]; }
in_range "$SECONDS_RUN" 300 || { echo "overlay_bench: BENCH_SECONDS must be 1..300"; exit 1; }
in_range "$PINGS" 1000 || { echo "overlay_bench: BENCH_PINGS must be 1..1000"; exit 1; }

qelt_init
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

lan_up || bench_fail "cannot create the LAN namespace"
add_host server 1 || bench_fail "cannot create host server"
add_host alpha 11 || bench_fail "cannot create host alpha"
add_host beta 12 || bench_fail "cannot create host beta"

# ------------------------------------------------------------------ measuring helpers

# is_program PID NAME — the pid runs the named executable (not a wrapper around it).
is_program() {
    [ "$(basename "$(readlink "/proc/$1/exe" 2>/dev/null)")" = "$2" ]
}

# direct_links — established TCP sockets between the clients' LAN addresses, seen
# from alpha (covers a link opened by either side).
direct_links() {
    ip netns exec "$(host_ns alpha)" ss -Htn state established dst "$(host_ip beta)" | wc -l
}

# ping_rtt ADDRESS — prints "min avg max loss%" of PINGS echoes from alpha.
ping_rtt() {
    local out
    out=$(timeout $((PINGS / 10 + 30)) ip netns exec "$(host_ns alpha)" \
        ping -n -q -c "$PINGS" -i 0.02 -W 2 "$1" 2>&1)
    awk '/packet loss/ { for (i = 1; i <= NF; i++) if ($i ~ /%$/) loss = $i }
         /^rtt / { split($4, r, "/"); rtt = r[1] " " r[2] " " r[3] }
         END { if (rtt == "" || loss == "") exit 1; print rtt, loss }' <<<"$out"
}

# iperf_server ADDRESS TAG — a one-shot iperf3 server on beta bound to ADDRESS;
# returns once it listens.
iperf_server() {
    local addr=$1 pidfile=$QELT_TMP/iperf3-$2.pid
    ip netns exec "$(host_ns beta)" iperf3 -s -D -1 -B "$addr" -p "$IPERF_PORT" --pidfile "$pidfile" \
        >/dev/null 2>&1 || return 1
    wait_for 10 test -s "$pidfile" || return 1
    QELT_PIDS+=("$(tr -d '\0\n ' <"$pidfile")")
    wait_for 10 listening "$addr"
}
listening() {
    [ -n "$(ip netns exec "$(host_ns beta)" ss -Htln src "$1" sport = :"$IPERF_PORT")" ]
}

# measure LABEL ADDRESS — pings then streams from alpha to ADDRESS on beta, sampling
# the QEL processes' CPU time around the stream. Sets R_<field>[LABEL].
declare -A R_MIN=() R_AVG=() R_MAX=() R_LOSS=() R_MBPS=() R_BYTES=() R_RETR=() R_CPU=() R_WALL=() R_PART=()
measure() {
    local label=$1 addr=$2 rtt json start_t end_t pid parts="" total=0
    local -a before=()
    rtt=$(ping_rtt "$addr") || bench_fail "$label: ping to $addr gave no round-trip figures"
    read -r "R_MIN[$label]" "R_AVG[$label]" "R_MAX[$label]" "R_LOSS[$label]" <<<"$rtt"

    iperf_server "$addr" "$label" || bench_fail "$label: iperf3 server on $addr did not start"
    json=$QELT_TMP/iperf3-$label.json
    for pid in "${QEL[@]}"; do before+=("$(cpu_ticks "$pid")"); done
    start_t=$(date +%s.%N)
    timeout $((SECONDS_RUN + 30)) ip netns exec "$(host_ns alpha)" \
        iperf3 -c "$addr" -p "$IPERF_PORT" -t "$SECONDS_RUN" -J >"$json" 2>"$json.err"
    local rc=$?
    end_t=$(date +%s.%N)
    local i=0 d
    for pid in "${QEL[@]}"; do
        pid_running "$pid" || bench_fail "$label: QEL process $pid ended during the stream"
        d=$(($(cpu_ticks "$pid") - before[i]))
        parts+="${QEL_NAME[i]} $(awk -v t="$d" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", t / hz }') s, "
        total=$((total + d))
        i=$((i + 1))
    done
    [ "$rc" -eq 0 ] || { cat "$json" "$json.err"; bench_fail "$label: iperf3 client failed (status $rc)"; }
    R_BYTES[$label]=$(jq -e '.end.sum_received.bytes' "$json") || bench_fail "$label: no received bytes in iperf3 output"
    R_MBPS[$label]=$(jq -e '.end.sum_received.bits_per_second / 1e6' "$json") || bench_fail "$label: no rate in iperf3 output"
    R_RETR[$label]=$(jq -r '.end.sum_sent.retransmits // "?"' "$json")
    R_CPU[$label]=$(awk -v t="$total" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", t / hz }')
    R_WALL[$label]=$(awk -v a="$start_t" -v b="$end_t" 'BEGIN { printf "%.1f", b - a }')
    R_PART[$label]=${parts%, }
    log "$label: $(printf %.1f "${R_MBPS[$label]}") Mbit/s, rtt ${R_AVG[$label]} ms, QEL CPU ${R_CPU[$label]} s (${R_PART[$label]})"
}

# ------------------------------------------------------------------ server and clients

server_start server || bench_fail "server did not start"
for c in alpha beta; do client_configure "$c" server; done
client_start alpha
ALPHA_PID=$QELT_LAST_PID
client_start beta
BETA_PID=$QELT_LAST_PID
for c in alpha beta; do
    wait_for 30 has_overlay_ip "$c" || {
        tail -n 30 "$(client_log "$c")" 2>/dev/null
        bench_fail "client $c raised no qel0"
    }
done
QEL=("$SERVER_PID" "$ALPHA_PID" "$BETA_PID")
QEL_NAME=(server alpha beta)
is_program "$SERVER_PID" qel_server || bench_fail "pid $SERVER_PID is not qel_server"
is_program "$ALPHA_PID" qel_client || bench_fail "pid $ALPHA_PID is not qel_client"
is_program "$BETA_PID" qel_client || bench_fail "pid $BETA_PID is not qel_client"
A=$(overlay_ip alpha)
B=$(overlay_ip beta)
log "alpha has $A, beta has $B"
# The first echoes resolve the neighbours and let the server learn both clients.
wait_for 20 timeout 5 ip netns exec "$(host_ns alpha)" ping -n -q -c 1 -W 2 "$B" >/dev/null 2>&1 ||
    bench_fail "alpha cannot reach beta across the overlay"

# ------------------------------------------------------------------ measurements

[ "$(direct_links)" -eq 0 ] || bench_fail "the clients already have a direct link; the relay cannot be measured"
measure overlay "$B"
[ "$(direct_links)" -eq 0 ] || bench_fail "a direct link between the clients formed during the overlay run"

wait_for 10 timeout 5 ip netns exec "$(host_ns alpha)" ping -n -q -c 1 -W 2 "$(host_ip beta)" >/dev/null 2>&1 ||
    bench_fail "alpha cannot reach beta on the LAN"
measure lan "$(host_ip beta)"

# ------------------------------------------------------------------ report

VERSION=$(sed -n 's/.* for QEL v\([^ ]*\)$/\1/p' "$(server_log server)" | head -n 1)
BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$(dirname "$QEL_SERVER")/CMakeCache.txt" 2>/dev/null)
per_gb() { awk -v c="$1" -v b="$2" 'BEGIN { printf "%.2f", c / (b / 1e9) }'; }
gb() { awk -v b="$1" 'BEGIN { printf "%.3f", b / 1e9 }'; }
row() {
    printf '%-33s %9.1f  %-23s %5s %8s %7s %9s %12s\n' "$1" "${R_MBPS[$2]}" \
        "${R_MIN[$2]}/${R_AVG[$2]}/${R_MAX[$2]}" "${R_LOSS[$2]}" "$(gb "${R_BYTES[$2]}")" \
        "${R_RETR[$2]}" "${R_CPU[$2]}" "$(per_gb "${R_CPU[$2]}" "${R_BYTES[$2]}")"
}

mkdir -p "$RESULTS_DIR" || bench_fail "cannot create $RESULTS_DIR"
RESULT_FILE=$RESULTS_DIR/overlay-$(date -u +%Y-%m-%d).txt
{
    echo "QEL overlay benchmark, $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "programs: QEL v${VERSION:-?}, build ${BUILD_TYPE:-unknown} ($(dirname "$QEL_SERVER"))"
    echo "machine: $(nproc) cores, $(uname -sr), load average $LOAD_BEFORE at start, $(cut -d' ' -f1-3 /proc/loadavg) at end"
    echo "method: one iperf3 TCP stream for ${SECONDS_RUN} s; $PINGS pings at 0.02 s intervals before it;"
    echo "        QEL CPU = utime + stime of qel_server and both qel_client over the stream"
    echo
    printf '%-33s %9s  %-23s %5s %8s %7s %9s %12s\n' path Mbit/s "ping min/avg/max ms" loss "GB" retr "QEL CPU s" "QEL CPU s/GB"
    row "overlay alpha -> server -> beta" overlay
    row "bare LAN alpha -> beta" lan
    echo
    echo "QEL CPU over the overlay stream (${R_WALL[overlay]} s wall): ${R_PART[overlay]}"
    echo "QEL CPU over the LAN stream (${R_WALL[lan]} s wall, idle): ${R_PART[lan]}"
    awk -v o="${R_MBPS[overlay]}" -v l="${R_MBPS[lan]}" -v po="${R_AVG[overlay]}" -v pl="${R_AVG[lan]}" \
        'BEGIN { printf "overlay vs bare LAN: %.1f %% of the throughput, %.1f times the average round trip\n", 100 * o / l, po / pl }'
} | tee "$RESULT_FILE"
log "results written to $RESULT_FILE"
