#!/usr/bin/env bash
# QEL side by side with OpenVPN and tinc, on a LAN and across a 40 ms round trip.
#
# One command, as root:  bash bench/compare.sh
#
# It builds QEL (Release, into build-compare/), builds a test network of network
# namespaces with the end-to-end harness (tests/e2e/lib.sh: a bridge namespace, a
# server/relay host "server", two client hosts "alpha" and "beta", each with a private
# /etc and /var), runs every row below in one run and prints one table, also written to
# bench/RESULTS.md together with the machine's facts.
#
# Each client host reaches the bridge through its own "delay" namespace. On the plain
# LAN a kernel bridge joins the two veth ends there; on the 40 ms path the bridge is
# taken apart and qel_delay_forwarder (bench/delay_forwarder.cpp, at real-time priority)
# carries every frame between the two ends after holding it 10 ms, in each direction. A client-to-client
# round trip crosses both delay namespaces twice (4 x 10 ms = 40 ms) and so does a
# client -> server -> client round trip; a client's own round trip to the server is 20 ms.
#
# Per row, from alpha to beta's overlay address: 20 idle pings (0.2 s apart), then one
# iperf3 TCP stream for 10 s with 40 pings (0.2 s apart) while it runs, and the CPU time
# (utime + stime from /proc) of the row's daemons over the stream, per GB that iperf3
# delivered. The forwarders' own CPU is not counted (they are the emulated wide-area path).
#
# Rows: bare LAN; QEL relayed (direct links between the clients blocked with nftables);
# QEL relayed with --socket_buffer 2048 (40 ms only); QEL direct; OpenVPN (TAP, TCP,
# AES-256-CBC, client-to-client through the server); tinc 1.0 relayed through the server
# (IndirectData = yes on the clients) and direct (the clients connect to each other).
#
# QEL's clients open a direct link on a mesh pass 30-300 s after they start sending to a
# peer. The benchmark starts the clients of the direct rows (with a slow ping between
# them so that each keeps wanting the other) before the OpenVPN and tinc rows and measures
# the direct rows last, so that the wait overlaps with the other rows; the wait itself is
# bounded (DIRECT_WAIT seconds after the clients start).
#
# Every process started is ended by its pid, every wait is bounded, and the harness's
# trap removes namespaces, processes and temporary files on exit, INT and TERM.
# shellcheck disable=SC2015,SC2016
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO/build-compare}
RESULTS_FILE=$REPO/bench/RESULTS.md
[ "${1:-}" = --qel-only ] && RESULTS_FILE=$REPO/bench/results/tls_vs_none.md
# Five runs of 30 s per row (medians); RUNS and STREAM_SECONDS in the environment shorten a
# trial run. With --qel-only only QEL's rows run (none and tls, relayed and direct, LAN and
# 40 ms) and the table goes to bench/results/tls_vs_none.md instead.
# SKIP_DIRECT=1 leaves out the direct rows (and their wait for a mesh pass); ONLY_DIRECT=1
# runs only QEL's direct rows (none and tls) and writes bench/results/tls_vs_none-direct.md
# instead, so the relayed rows' figures in tls_vs_none.md stay. ONLY_PATH=lan or 40ms
# measures only that path in every row that runs (for trials).
QEL_ONLY=0
[ "${1:-}" = --qel-only ] && QEL_ONLY=1
RUNS=${RUNS:-5}
SKIP_DIRECT=${SKIP_DIRECT:-0}
ONLY_DIRECT=${ONLY_DIRECT:-0}
ONLY_PATH=${ONLY_PATH:-}
case "$ONLY_PATH" in ''|lan|40ms) ;; *) echo "ONLY_PATH must be lan or 40ms" >&2; exit 2 ;; esac
if [ "$ONLY_DIRECT" -eq 1 ]; then
    [ "$SKIP_DIRECT" -eq 1 ] && { echo "ONLY_DIRECT=1 and SKIP_DIRECT=1 leave nothing to run" >&2; exit 2; }
    RESULTS_FILE=$REPO/bench/results/tls_vs_none-direct.md
    QEL_ONLY=1
fi
STREAM_SECONDS=${STREAM_SECONDS:-30}
IDLE_PINGS=20
LOAD_PINGS=40
ONE_WAY_DELAY_US=10000
DIRECT_WAIT=360
IPERF_PORT=5201
OVPN_PORT=1194
QEL_PORT=43439

[ "$(id -u)" -eq 0 ] || { echo "compare: run this as root (network namespaces)"; exit 1; }

# ------------------------------------------------------------------ packages and build

bash "$REPO/scripts/install-deps.sh" >/dev/null || { echo "compare: scripts/install-deps.sh failed"; exit 1; }
extra=()
for p in tinc openvpn nftables iperf3 openssl jq iproute2 iputils-ping tcpdump; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || extra+=("$p")
done
if [ ${#extra[@]} -gt 0 ]; then
    echo "compare: installing ${extra[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${extra[@]}" >/dev/null ||
        { echo "compare: cannot install ${extra[*]}"; exit 1; }
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
echo "compare: building QEL (Release) in $BUILD_DIR"
cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null &&
    nice -n 5 cmake --build "$BUILD_DIR" -j"$(nproc)" --target qel_server qel_client qel_delay_forwarder >/dev/null ||
    { echo "compare: build failed"; exit 1; }

export QEL_SERVER=$BUILD_DIR/qel_server QEL_CLIENT=$BUILD_DIR/qel_client
FORWARDER=$BUILD_DIR/tests/qel_delay_forwarder
# shellcheck source=tests/e2e/lib.sh
source "$REPO/tests/e2e/lib.sh"
# shellcheck source=bench/bench_lib.sh
source "$REPO/bench/bench_lib.sh"

bench_fail() {
    log "benchmark failed: $*"
    exit 1
}

qelt_init
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
DATE_START=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
CLK_TCK=$(getconf CLK_TCK)

# ------------------------------------------------------------------ network

# delayed_host NAME OCTET — a LAN host (add_host) whose link to the bridge runs through
# a delay namespace: the bridge-side end of its veth pair moves there, and a second veth
# pair joins that namespace to the bridge.
declare -A DELAY_NS=() DELAY_IN=() DELAY_OUT=()
delayed_host() {
    local name=$1 octet=$2 dns="qelt-$$-dly-$1"
    add_host "$name" "$octet" || return 1
    ip netns add "$dns" || return 1
    QELT_NAMESPACES+=("$dns")
    ip -n "$QELT_LAN_NS" link set "p$octet" netns "$dns" &&
        ip -n "$dns" link add "u$octet" type veth peer name "q$octet" netns "$QELT_LAN_NS" &&
        ip -n "$QELT_LAN_NS" link set "q$octet" master br0 up &&
        ip -n "$dns" link add bd type bridge &&
        ip -n "$dns" link set lo up || return 1
    DELAY_NS[$name]=$dns
    DELAY_IN[$name]=p$octet
    DELAY_OUT[$name]=u$octet
    ip -n "$dns" link set bd up &&
        ip -n "$dns" link set "p$octet" master bd up &&
        ip -n "$dns" link set "u$octet" master bd up
}

FORWARDER_PIDS=()
FORWARDER_LOGS=()
PATH_NOW=lan

# path_40ms — replaces the bridge in both delay namespaces by a forwarder.
path_40ms() {
    [ "$PATH_NOW" = 40ms ] && return 0
    local c dns out
    for c in alpha beta; do
        dns=${DELAY_NS[$c]}
        ip -n "$dns" link set "${DELAY_IN[$c]}" nomaster &&
            ip -n "$dns" link set "${DELAY_OUT[$c]}" nomaster || bench_fail "cannot take the bridge of $c apart"
        out=$QELT_TMP/forwarder-$c.${#FORWARDER_LOGS[@]}.log
        # Real-time priority keeps the hold at 10 ms when other work competes for the
        # cores; the forwarder sleeps between frames, so it never holds a core.
        ip netns exec "$dns" chrt -f 20 "$FORWARDER" --a "${DELAY_IN[$c]}" --b "${DELAY_OUT[$c]}" \
            --delay-us "$ONE_WAY_DELAY_US" --max-seconds 900 >"$out" 2>&1 </dev/null &
        FORWARDER_PIDS+=("$!")
        QELT_PIDS+=("$!")
        FORWARDER_LOGS+=("$c $out")
    done
    sleep 0.5
    for c in "${FORWARDER_PIDS[@]}"; do pid_running "$c" || bench_fail "a delay forwarder did not start"; done
    PATH_NOW=40ms
}

# path_lan — stops the forwarders (their counters land in their logs) and rebuilds the
# bridges.
path_lan() {
    [ "$PATH_NOW" = lan ] && return 0
    local pid c dns
    for pid in "${FORWARDER_PIDS[@]}"; do stop_pid "$pid" 10; done
    FORWARDER_PIDS=()
    for c in alpha beta; do
        dns=${DELAY_NS[$c]}
        ip -n "$dns" link set "${DELAY_IN[$c]}" master bd &&
            ip -n "$dns" link set "${DELAY_OUT[$c]}" master bd || bench_fail "cannot rebuild the bridge of $c"
    done
    PATH_NOW=lan
}

lan_up || bench_fail "cannot create the LAN namespace"
add_host server 1 || bench_fail "cannot create host server"
delayed_host alpha 11 || bench_fail "cannot create host alpha"
delayed_host beta 12 || bench_fail "cannot create host beta"
SERVER_IP=$(host_ip server)
ALPHA_IP=$(host_ip alpha)
BETA_IP=$(host_ip beta)

# ------------------------------------------------------------------ measuring helpers

in_ns() { local h=$1; shift; ip netns exec "$(host_ns "$h")" "$@"; }
reachable() { timeout 5 ip netns exec "$(host_ns alpha)" ping -n -q -c 1 -W 2 "$1" >/dev/null 2>&1; }

# ping_stats COUNT ADDRESS — COUNT echoes from alpha 0.2 s apart; prints
# "avg p90 max loss% min" (times in ms; "-" when no reply came back).
ping_stats() {
    timeout $(($1 / 5 + 20)) ip netns exec "$(host_ns alpha)" ping -n -c "$1" -i 0.2 -W 3 "$2" 2>/dev/null |
        ping_summary "$1"
}

# iperf_server ADDRESS — a one-shot iperf3 server on beta bound to ADDRESS; its pid
# lands in IPERF_SERVER_PID.
IPERF_SERVER_PID=""
iperf_server() {
    local pidfile=$QELT_TMP/iperf3-$RANDOM.pid
    in_ns beta iperf3 -s -D -1 -B "$1" -p "$IPERF_PORT" --pidfile "$pidfile" >/dev/null 2>&1 || return 1
    wait_for 10 test -s "$pidfile" || return 1
    IPERF_SERVER_PID=$(tr -d '\0\n ' <"$pidfile")
    QELT_PIDS+=("$IPERF_SERVER_PID")
    wait_for 10 iperf_listening "$1"
}
iperf_listening() { [ -n "$(in_ns beta ss -Htln src "$1" sport = :"$IPERF_PORT")" ]; }

# capture_start ADDRESS — records, in alpha and in beta, the time each echo request and reply to
# or from ADDRESS crosses the host's interfaces (one capture per host; a frame crosses the
# overlay's device once there), so that the loaded ping's time splits into its two ways.
CAPTURE_PIDS=()
capture_start() {
    local h
    CAPTURE_PIDS=()
    for h in alpha beta; do
        # Not through in_ns: the pid must be timeout's, which passes the stop on to tcpdump.
        ip netns exec "$(host_ns "$h")" timeout $((LOAD_PINGS / 5 + 30)) tcpdump -i any -n -tt -l \
            "icmp and host $1" >"$QELT_TMP/capture-$h" 2>/dev/null &
        CAPTURE_PIDS+=("$!")
        QELT_PIDS+=("$!")
    done
    # tcpdump needs a moment before it sees packets.
    sleep 1
}
capture_stop() {
    local pid
    for pid in "${CAPTURE_PIDS[@]}"; do stop_pid "$pid" 5; done
    CAPTURE_PIDS=()
}

# Results, keyed by "ROW/PATH".
declare -A R_MBPS=() R_IDLE=() R_LOAD=() R_CPUGB=() R_NOTE=() R_DETAIL=() R_ONEWAY=()

# na KEY TEXT — the row could not be measured; TEXT says why.
na() {
    R_NOTE[$1]=$2
    log "$1: $2"
}

# measure KEY ADDRESS NAME=PID... — measures alpha -> ADDRESS (on beta) RUNS times and
# charges the CPU time of the given daemons to the row. Throughput and the loaded ping's
# average and p90 are the medians of the runs; the maximum is the largest of all runs.
measure() {
    local key=$1 addr=$2; shift 2
    local -a names=() pids=() before=() mbps=() lavg=() lp90=() runs_text=() fwd=() rev=()
    local np pid json rc idle load i d total=0 parts="" la lp lm ll run bytes=0 retr=0 maxping=0 lost=0 got r fw rv
    for np in "$@"; do names+=("${np%%=*}"); pids+=("${np#*=}"); done
    wait_for 20 reachable "$addr" || { na "$key" "failed: $addr not reachable"; return 1; }
    read -r idle _ <<<"$(ping_stats "$IDLE_PINGS" "$addr")"
    for pid in "${pids[@]}"; do before+=("$(cpu_ticks "$pid")"); done
    for ((run = 1; run <= RUNS; run++)); do
        iperf_server "$addr" || { na "$key" "failed: iperf3 server did not start"; return 1; }
        json=$QELT_TMP/iperf3-${key//\//-}.$run.json
        timeout $((STREAM_SECONDS + 60)) ip netns exec "$(host_ns alpha)" \
            iperf3 -c "$addr" -p "$IPERF_PORT" -t "$STREAM_SECONDS" -J >"$json" 2>"$json.err" &
        local iperf_pid=$!
        capture_start "$addr"
        load=$(ping_stats "$LOAD_PINGS" "$addr")
        capture_stop
        read -r fw _ rv _ <<<"$(one_way_delays "$QELT_TMP/capture-alpha" "$QELT_TMP/capture-beta")"
        [ "$fw" != - ] && fwd+=("$fw") && rev+=("$rv")
        wait "$iperf_pid"
        rc=$?
        # A server whose client failed would still hold the port.
        stop_pid "$IPERF_SERVER_PID" 5 >/dev/null
        if [ "$rc" -eq 124 ]; then
            na "$key" "failed: iperf3 did not finish within $((STREAM_SECONDS + 60)) s (run $run)"
            return 1
        fi
        if [ "$rc" -ne 0 ] || ! jq -e '.end.sum_received.bytes > 0' "$json" >/dev/null 2>&1; then
            na "$key" "failed: iperf3 status $rc $(jq -r '.error // empty' "$json" 2>/dev/null | head -c 80) (run $run)"
            return 1
        fi
        bytes=$((bytes + $(jq '.end.sum_received.bytes' "$json")))
        r=$(jq -r '.end.sum_sent.retransmits // 0' "$json")
        retr=$((retr + r))
        got=$(jq '.end.sum_received.bits_per_second / 1e6' "$json" | awk '{ printf "%.1f", $1 }')
        mbps+=("$got")
        read -r la lp lm ll _ <<<"$load"
        lavg+=("$la")
        lp90+=("$lp")
        maxping=$(awk -v a="$maxping" -v b="$lm" 'BEGIN { print (b + 0 > a + 0) ? b : a }')
        lost=$((lost + ${ll%\%}))
        runs_text+=("$got Mbit/s, ping $la ms")
    done
    for i in "${!pids[@]}"; do
        pid_running "${pids[i]}" || { na "$key" "failed: ${names[i]} (pid ${pids[i]}) ended during the stream"; return 1; }
        d=$(($(cpu_ticks "${pids[i]}") - before[i]))
        total=$((total + d))
        parts+="${names[i]} $(awk -v t="$d" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f", t / hz }') s, "
    done
    R_MBPS[$key]=$(median "${mbps[@]}")
    R_IDLE[$key]=$idle
    R_LOAD[$key]="$(median "${lavg[@]}") / $(median "${lp90[@]}") / $maxping ($((lost / RUNS))%)"
    R_ONEWAY[$key]="$(median "${fwd[@]}") $(median "${rev[@]}")"
    if [ ${#pids[@]} -gt 0 ]; then
        R_CPUGB[$key]=$(awk -v t="$total" -v hz="$CLK_TCK" -v b="$bytes" 'BEGIN { printf "%.1f", t / hz / (b / 1e9) }')
    else
        R_CPUGB[$key]="—"
    fi
    local joined
    joined=$(printf '%s; ' "${runs_text[@]}")
    R_DETAIL[$key]="$(awk -v b="$bytes" 'BEGIN { printf "%.1f MB", b / 1e6 }') in $RUNS runs (${joined%; }), retransmits $retr${parts:+, CPU: ${parts%, }}, loaded ping one way (medians of the runs' averages): alpha -> beta ${R_ONEWAY[$key]% *} ms, beta -> alpha ${R_ONEWAY[$key]#* } ms"
    log "$key: ${R_MBPS[$key]} Mbit/s, idle ping $idle ms, loaded ping ${R_LOAD[$key]}, CPU/GB ${R_CPUGB[$key]} (${R_DETAIL[$key]})"
}

# both_paths ROW ADDRESS NAME=PID... — the row on the LAN, then on the 40 ms path.
# skip_path KEY PATH — true (and the row marked) when ONLY_PATH leaves PATH out.
skip_path() {
    [ -n "$ONLY_PATH" ] && [ "$ONLY_PATH" != "$2" ] && { na "$1/$2" "n/a (ONLY_PATH=$ONLY_PATH)"; return 0; }
    return 1
}
both_paths() {
    local row=$1; shift
    if ! skip_path "$row" lan; then
        path_lan
        measure "$row/lan" "$@"
    fi
    if ! skip_path "$row" 40ms; then
        path_40ms
        measure "$row/40ms" "$@"
    fi
    path_lan
}

# ------------------------------------------------------------------ the 40 ms path

path_40ms
wait_for 10 reachable "$BETA_IP" && wait_for 10 reachable "$SERVER_IP" || bench_fail "no LAN path through the forwarders"
read -r D_AVG _ D_MAX D_LOSS D_MIN <<<"$(ping_stats 25 "$BETA_IP")"
read -r S_AVG _ <<<"$(ping_stats 10 "$SERVER_IP")"
path_lan
DELAY_CHECK="alpha -> beta: min $D_MIN avg $D_AVG max $D_MAX ms, loss $D_LOSS; alpha -> server avg $S_AVG ms"
log "delay check: $DELAY_CHECK"
# The forwarders' hold shows in the shortest round trip; what lies above it is the
# machine's scheduling, which a busy machine adds to every row alike.
awk -v mn="$D_MIN" 'BEGIN { exit !(mn >= 39.5 && mn <= 43) }' ||
    bench_fail "the delayed path does not give a 40 ms round trip ($DELAY_CHECK)"
awk -v av="$D_AVG" 'BEGIN { exit !(av > 45) }' &&
    DELAY_CHECK+=" (the average above 40 ms is the busy machine's scheduling delay)"

# ------------------------------------------------------------------ bare LAN

[ "$QEL_ONLY" -eq 1 ] || both_paths bare "$BETA_IP"

# ------------------------------------------------------------------ QEL

# QEL's option list, read in a throwaway namespace so that nothing on this machine is touched.
mkdir -p "$QELT_TMP/probe" && private_root "$QELT_TMP/probe"
HAS_SOCKET_BUFFER=0
isolated_fg "$QELT_TMP/probe" 20 "$QEL_SERVER" --help 2>&1 | grep -q -- --socket_buffer &&
    isolated_fg "$QELT_TMP/probe" 20 "$QEL_CLIENT" --help 2>&1 | grep -q -- --socket_buffer && HAS_SOCKET_BUFFER=1
QEL_VERSION_TEXT=$(isolated_fg "$QELT_TMP/probe" 20 "$QEL_SERVER" --version 2>/dev/null | head -n 1)

# block_direct HOST OTHER_IP — the host's QEL cannot open a link to the other client.
block_direct() {
    in_ns "$1" nft -f - <<EOF
table inet qelbench {
    chain out {
        type filter hook output priority 0; policy accept;
        ip daddr $2 tcp dport $QEL_PORT drop
    }
}
EOF
}
unblock_direct() { in_ns "$1" nft delete table inet qelbench; }

# links_between PORT — established TCP connections on PORT (either side) between the
# two clients' LAN addresses; direct_link: QEL has one.
links_between() {
    in_ns alpha ss -Htn state established dst "$BETA_IP" "( sport = :$1 or dport = :$1 )" | wc -l
}
direct_link() { [ "$(links_between "$QEL_PORT")" -gt 0 ]; }

# qel_up [OPTIONS...] — a QEL server and both clients, all with the options; sets
# QEL_PIDS (name=pid) and QEL_B (beta's overlay address).
QEL_PIDS=()
qel_up() {
    local c
    server_start server "$@" || return 1
    QEL_PIDS=("server=$SERVER_PID")
    for c in alpha beta; do
        client_configure "$c" server
        client_start "$c" "$@"
        QEL_PIDS+=("$c=$QELT_LAST_PID")
    done
    for c in alpha beta; do wait_for 30 has_overlay_ip "$c" || return 1; done
    QEL_B=$(overlay_ip beta)
}
# qel_down — stops the clients, then the server (a client whose server goes first
# ends with an error).
qel_down() {
    local i
    for ((i = ${#QEL_PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${QEL_PIDS[i]#*=}" 20; done
    QEL_PIDS=()
}

# direct_rows KEY — waits for the running clients' direct link (until DIRECT_WAIT s after
# DIRECT_START), measures both paths over it, stops the clients; DIRECT_NOTE says how it went.
direct_rows() {
    local key=$1 left p
    left=$((DIRECT_START + DIRECT_WAIT - SECONDS))
    [ "$left" -lt 1 ] && left=1
    log "waiting up to $left s more for QEL's direct link"
    if wait_for "$left" direct_link; then
        DIRECT_NOTE="the direct link was up $((SECONDS - DIRECT_START)) s after the clients started"
        log "$DIRECT_NOTE"
        stop_pid "$MESH_PING_PID" 5
        # Checked after each row: without the link the traffic would fall back to the relay.
        for p in lan 40ms; do
            skip_path "$key" "$p" && continue
            if [ "$p" = lan ]; then path_lan; else path_40ms; fi
            measure "$key/$p" "$QEL_B" "${QEL_PIDS[@]}"
            direct_link || na "$key/$p" "failed: the direct link was gone after the row"
        done
    else
        DIRECT_NOTE="no direct link within $DIRECT_WAIT s of the clients' start"
        na "$key/lan" "n/a ($DIRECT_NOTE)"
        na "$key/40ms" "n/a ($DIRECT_NOTE)"
    fi
    stop_pid "$MESH_PING_PID" 5
    qel_down
    path_lan
}
# start_mesh_ping — a slow ping that keeps alpha wanting beta until the direct link comes.
start_mesh_ping() {
    ip netns exec "$(host_ns alpha)" ping -n -q -i 1 -c "$DIRECT_WAIT" -w "$((DIRECT_WAIT + 10))" "$QEL_B" \
        >/dev/null 2>&1 &
    MESH_PING_PID=$!
    QELT_PIDS+=("$MESH_PING_PID")
}

# relayed_check KEY — the row's traffic went through the server: no direct link.
relayed_check() {
    direct_link && na "$1" "failed: a direct link between the clients existed (the row was not relayed)"
}

if [ "$ONLY_DIRECT" -eq 1 ]; then
    na qel_relayed/lan "n/a (ONLY_DIRECT=1)"
    na qel_relayed/40ms "n/a (ONLY_DIRECT=1)"
    na qel_tls_relayed/lan "n/a (ONLY_DIRECT=1)"
    na qel_tls_relayed/40ms "n/a (ONLY_DIRECT=1)"
else
block_direct alpha "$BETA_IP" && block_direct beta "$ALPHA_IP" || bench_fail "cannot add the nftables rules"
if qel_up; then
    both_paths qel_relayed "$QEL_B" "${QEL_PIDS[@]}"
    relayed_check qel_relayed/lan
    relayed_check qel_relayed/40ms
else
    na qel_relayed/lan "failed: QEL did not come up"
    na qel_relayed/40ms "failed: QEL did not come up"
fi
qel_down
if qel_up --link_security tls; then
    both_paths qel_tls_relayed "$QEL_B" "${QEL_PIDS[@]}"
    relayed_check qel_tls_relayed/lan
    relayed_check qel_tls_relayed/40ms
else
    na qel_tls_relayed/lan "failed: QEL did not come up with --link_security tls"
    na qel_tls_relayed/40ms "failed: QEL did not come up with --link_security tls"
fi
qel_down
if [ "$QEL_ONLY" -eq 1 ]; then
    :
elif [ "$HAS_SOCKET_BUFFER" -eq 1 ]; then
    if qel_up --socket_buffer 2048; then
        path_40ms
        measure qel_relayed_2048/40ms "$QEL_B" "${QEL_PIDS[@]}"
        relayed_check qel_relayed_2048/40ms
        path_lan
    else
        na qel_relayed_2048/40ms "failed: QEL did not come up with --socket_buffer 2048"
    fi
    qel_down
else
    na qel_relayed_2048/40ms "n/a (option missing)"
fi
unblock_direct alpha && unblock_direct beta || bench_fail "cannot remove the nftables rules"
fi

# The clients of the direct rows start now; a slow ping keeps each wanting the other
# while the OpenVPN and tinc rows run.
DIRECT_START=$SECONDS
DIRECT_UP=0
MESH_PING_PID=""
if [ "$SKIP_DIRECT" -eq 1 ]; then
    na qel_direct/lan "n/a (SKIP_DIRECT=1)"
    na qel_direct/40ms "n/a (SKIP_DIRECT=1)"
elif qel_up; then
    DIRECT_UP=1
    QEL_DIRECT_PIDS=("${QEL_PIDS[@]}")
    start_mesh_ping
else
    qel_down
fi

if [ "$QEL_ONLY" -eq 0 ]; then
# ------------------------------------------------------------------ OpenVPN

OVPN=$QELT_TMP/openvpn
mkdir -p "$OVPN"
# make_cert NAME EXTENSION... — a key and a certificate signed by the benchmark's CA.
make_cert() {
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
        -keyout "$OVPN/$1.key" -out "$OVPN/$1.csr" 2>/dev/null &&
        openssl x509 -req -in "$OVPN/$1.csr" -CA "$OVPN/ca.crt" -CAkey "$OVPN/ca.key" -CAcreateserial \
            -days 2 -extfile <(printf '%s\n' "${@:2}") -out "$OVPN/$1.crt" 2>/dev/null
}
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=qel-bench-ca" \
    -days 2 -keyout "$OVPN/ca.key" -out "$OVPN/ca.crt" 2>/dev/null &&
    make_cert server "keyUsage=digitalSignature,keyAgreement" "extendedKeyUsage=serverAuth" &&
    make_cert alpha "keyUsage=digitalSignature" "extendedKeyUsage=clientAuth" &&
    make_cert beta "keyUsage=digitalSignature" "extendedKeyUsage=clientAuth" || bench_fail "cannot make the OpenVPN certificates"

OVPN_COMMON=(--dev ovpn0 --dev-type tap --data-ciphers AES-256-CBC --cipher AES-256-CBC --disable-dco
             --ca "$OVPN/ca.crt" --verb 3)
ovpn_pids=()
run_in_host server "$QELT_TMP/openvpn-server.log" openvpn "${OVPN_COMMON[@]}" --proto tcp-server \
    --port "$OVPN_PORT" --server 10.8.0.0 255.255.255.0 --client-to-client --dh none \
    --cert "$OVPN/server.crt" --key "$OVPN/server.key"
ovpn_pids+=("server=$QELT_LAST_PID")
for c in alpha beta; do
    run_in_host "$c" "$QELT_TMP/openvpn-$c.log" openvpn "${OVPN_COMMON[@]}" --client --proto tcp-client \
        --remote "$SERVER_IP" "$OVPN_PORT" --nobind --remote-cert-tls server \
        --cert "$OVPN/$c.crt" --key "$OVPN/$c.key"
    ovpn_pids+=("$c=$QELT_LAST_PID")
done
if wait_for 60 has_overlay_ip alpha ovpn0 && wait_for 30 has_overlay_ip beta ovpn0; then
    both_paths openvpn "$(overlay_ip beta ovpn0)" "${ovpn_pids[@]}"
else
    tail -n 5 "$QELT_TMP"/openvpn-*.log
    na openvpn/lan "failed: OpenVPN clients got no address"
    na openvpn/40ms "failed: OpenVPN clients got no address"
fi
for np in "${ovpn_pids[@]}"; do stop_pid "${np#*=}" 20; done

# ------------------------------------------------------------------ tinc 1.0

TINC=$QELT_TMP/tinc
declare -A TINC_OCTET=([server]=1 [alpha]=11 [beta]=12)
# Keys once; every node's hosts/ holds all three host files.
for n in server alpha beta; do
    mkdir -p "$TINC/keys/$n/hosts"
    printf 'Name = %s\n' "$n" >"$TINC/keys/$n/tinc.conf"
    tincd -c "$TINC/keys/$n" -K 2048 </dev/null >/dev/null 2>&1 || bench_fail "tinc key generation failed for $n"
done

# tinc_conf MODE — writes the three nodes' configurations for MODE (relayed or direct).
tinc_conf() {
    local mode=$1 n dir
    for n in server alpha beta; do
        dir=$TINC/$mode/$n
        mkdir -p "$dir/hosts"
        cp "$TINC/keys/$n/rsa_key.priv" "$dir/"
        {
            echo "Name = $n"
            echo "Mode = switch"
            echo "Interface = tinc0"
            echo "AddressFamily = ipv4"
            echo "TCPOnly = yes"
            echo "Cipher = aes-256-cbc"
            [ "$n" != server ] && echo "ConnectTo = server"
            [ "$mode" = direct ] && [ "$n" = alpha ] && echo "ConnectTo = beta"
            [ "$mode" = relayed ] && [ "$n" != server ] && echo "IndirectData = yes"
        } >"$dir/tinc.conf"
        printf '#!/bin/sh\nip addr add 10.9.0.%s/24 dev "$INTERFACE" && ip link set "$INTERFACE" up\n' \
            "${TINC_OCTET[$n]}" >"$dir/tinc-up"
        chmod 755 "$dir/tinc-up"
    done
    for n in server alpha beta; do
        local hostfile
        for hostfile in server alpha beta; do
            {
                echo "Address = $(host_ip "$hostfile")"
                echo "TCPOnly = yes"
                echo "Cipher = aes-256-cbc"
                [ "$mode" = relayed ] && [ "$hostfile" != server ] && echo "IndirectData = yes"
                sed -n '/BEGIN RSA PUBLIC KEY/,/END RSA PUBLIC KEY/p' "$TINC/keys/$hostfile/hosts/$hostfile"
            } >"$TINC/$mode/$n/hosts/$hostfile"
        done
    done
}

tinc_direct_link() { [ "$(links_between 655)" -gt 0 ]; }

for mode in relayed direct; do
    tinc_conf "$mode"
    tinc_pids=()
    for n in server alpha beta; do
        run_in_host "$n" "$QELT_TMP/tinc-$mode-$n.log" tincd -D -d 1 -c "$TINC/$mode/$n" \
            --pidfile "$TINC/$mode/$n/pid" --logfile="$TINC/$mode/$n/log"
        tinc_pids+=("$n=$QELT_LAST_PID")
    done
    if wait_for 30 has_overlay_ip alpha tinc0 && wait_for 30 has_overlay_ip beta tinc0 &&
        wait_for 30 reachable 10.9.0.12; then
        if [ "$mode" = direct ]; then
            wait_for 30 tinc_direct_link || na "tinc_$mode/lan" "failed: no direct tinc link"
        fi
        both_paths "tinc_$mode" 10.9.0.12 "${tinc_pids[@]}"
        if [ "$mode" = relayed ] && tinc_direct_link; then
            na tinc_relayed/lan "failed: the clients had a direct connection"
        fi
    else
        tail -n 5 "$TINC/$mode"/*/log
        na "tinc_$mode/lan" "failed: tinc did not come up"
        na "tinc_$mode/40ms" "failed: tinc did not come up"
    fi
    for np in "${tinc_pids[@]}"; do stop_pid "${np#*=}" 20; done
done

fi

# ------------------------------------------------------------------ QEL direct

DIRECT_NOTE=""
if [ "$SKIP_DIRECT" -eq 1 ]; then
    :
elif [ "$DIRECT_UP" -eq 1 ]; then
    QEL_PIDS=("${QEL_DIRECT_PIDS[@]}")
    direct_rows qel_direct
    [ "${R_NOTE[qel_direct/lan]:-}" ] || DIRECT_NOTE="$DIRECT_NOTE (checked after the OpenVPN and tinc rows)"
else
    na qel_direct/lan "failed: QEL did not come up"
    na qel_direct/40ms "failed: QEL did not come up"
fi
QEL_DIRECT_NOTE=$DIRECT_NOTE

# The same over TLS; nothing else runs meanwhile, so this row waits out its own mesh pass.
DIRECT_START=$SECONDS
if [ "$SKIP_DIRECT" -eq 1 ]; then
    na qel_tls_direct/lan "n/a (SKIP_DIRECT=1)"
    na qel_tls_direct/40ms "n/a (SKIP_DIRECT=1)"
elif qel_up --link_security tls; then
    start_mesh_ping
    direct_rows qel_tls_direct
else
    qel_down
    na qel_tls_direct/lan "failed: QEL did not come up with --link_security tls"
    na qel_tls_direct/40ms "failed: QEL did not come up with --link_security tls"
fi
TLS_DIRECT_NOTE=$DIRECT_NOTE

# ------------------------------------------------------------------ report

ROWS=(bare qel_relayed qel_tls_relayed qel_relayed_2048 qel_direct qel_tls_direct openvpn tinc_relayed tinc_direct)
[ "$QEL_ONLY" -eq 1 ] && ROWS=(qel_relayed qel_tls_relayed qel_direct qel_tls_direct)
[ "$ONLY_DIRECT" -eq 1 ] && ROWS=(qel_direct qel_tls_direct)
declare -A LABEL=(
    [bare]="bare LAN (no overlay)"
    [qel_relayed]="QEL relayed"
    [qel_tls_relayed]="QEL --link_security tls, relayed"
    [qel_tls_direct]="QEL --link_security tls, direct"
    [qel_relayed_2048]="QEL --socket_buffer 2048, relayed"
    [qel_direct]="QEL direct"
    [openvpn]="OpenVPN, TAP, TCP, AES-256-CBC, client-to-client"
    [tinc_relayed]="tinc 1.0 relayed (IndirectData)"
    [tinc_direct]="tinc 1.0 direct"
)
path_name() { if [ "$1" = lan ]; then echo LAN; else echo "40 ms RTT"; fi; }
table() {
    local row p key
    echo "| overlay | path | Mbit/s | idle ping avg ms | ping under load avg / p90 / max ms (loss) | CPU s per GB |"
    echo "|---|---|---:|---:|---|---:|"
    for row in "${ROWS[@]}"; do
        for p in lan 40ms; do
            key=$row/$p
            [ "$row" = qel_relayed_2048 ] && [ "$p" = lan ] && continue
            if [ -n "${R_MBPS[$key]:-}" ] && [ -z "${R_NOTE[$key]:-}" ]; then
                echo "| ${LABEL[$row]} | $(path_name "$p") | ${R_MBPS[$key]} | ${R_IDLE[$key]} | ${R_LOAD[$key]} | ${R_CPUGB[$key]} |"
            else
                echo "| ${LABEL[$row]} | $(path_name "$p") | ${R_NOTE[$key]:-n/a (not run)} | | | |"
            fi
        done
    done
}
# tls against none, row by row: the throughput ratio and the loaded ping's difference.
ratios() {
    local kind p n t
    for kind in relayed direct; do
        for p in lan 40ms; do
            n=qel_$kind/$p
            t=qel_tls_$kind/$p
            [ -n "${R_MBPS[$n]:-}" ] && [ -n "${R_MBPS[$t]:-}" ] && [ -z "${R_NOTE[$n]:-}${R_NOTE[$t]:-}" ] || continue
            awk -v k="$kind" -v p="$(path_name "$p")" -v n="${R_MBPS[$n]}" -v t="${R_MBPS[$t]}" \
                -v ln="${R_LOAD[$n]%% *}" -v lt="${R_LOAD[$t]%% *}" -v on="${R_ONEWAY[$n]:-- -}" -v ot="${R_ONEWAY[$t]:-- -}" \
                'BEGIN { split(on, a, " "); split(ot, b, " ")
                         way = (a[1] == "-" || b[1] == "-") ? "" : sprintf(" (alpha -> beta %+.2f, beta -> alpha %+.2f)", b[1] - a[1], b[2] - a[2])
                         printf "- tls / none, %s, %s: throughput %.2f x, ping under load %+.2f ms%s\n", k, p, t / n, lt - ln, way }'
        done
    done
}
details() {
    local row p key
    for row in "${ROWS[@]}"; do
        for p in lan 40ms; do
            key=$row/$p
            [ -n "${R_DETAIL[$key]:-}" ] && echo "- ${LABEL[$row]}, $(path_name "$p"): ${R_DETAIL[$key]}${R_NOTE[$key]:+ — ${R_NOTE[$key]}}"
        done
    done
    local f
    [ ${#FORWARDER_LOGS[@]} -gt 0 ] || return 0
    for f in "${FORWARDER_LOGS[@]}"; do cat "${f#* }"; done | awk -v runs="${#FORWARDER_LOGS[@]}" '
        / forwarded, dropped: / { fr += $4; full += $10; err += $15; sock += $18 }
        END { printf "- delay forwarders (%d runs, both directions): %d frames forwarded; dropped: %d ring full, %d send errors, %d socket drops\n", runs, fr, full, err, sock }'
    sed -n 's/^qel_delay_forwarder: /- delay forwarder error: /p' "${FORWARDER_LOGS[@]#* }" 2>/dev/null
}

CPU_MODEL=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
TINC_VERSION=$(tincd --version 2>/dev/null | head -n 1)
OVPN_VERSION=$(openvpn --version 2>/dev/null | head -n 1 | cut -d' ' -f1-2)
IPERF_VERSION=$(iperf3 --version 2>/dev/null | head -n 1 | cut -d' ' -f1-2)
QEL_COMMIT=$(git -C "$REPO" describe --always --dirty 2>/dev/null)
# Other benchmarks' sections of the file (below their marker line) stay when this table is rewritten.
KEPT=""
[ -f "$RESULTS_FILE" ] && KEPT=$(sed -n '/^<!-- Below: sections of other benchmarks/,$p' "$RESULTS_FILE")
{
    echo "# QEL against OpenVPN and tinc"
    echo
    echo "Made by \`bash bench/compare.sh${1:+ $1}\` on $DATE_START (all rows in one run; $RUNS runs of $STREAM_SECONDS s per row, medians)."
    echo
    echo "- Machine: ${CPU_MODEL:-unknown CPU}, $(nproc) cores, kernel $(uname -r); load average $LOAD_START at start, $(cut -d' ' -f1-3 /proc/loadavg) at end."
    echo "- Programs: ${QEL_VERSION_TEXT:-QEL ?} (commit ${QEL_COMMIT:-?}, Release build), $OVPN_VERSION, $TINC_VERSION, $IPERF_VERSION."
    echo "- Network: network namespaces; a bridge, a server/relay host and two client hosts (alpha, beta) on veth pairs. Each client's link to the bridge passes a delay namespace."
    echo "- LAN: a kernel bridge in each delay namespace. 40 ms: in each delay namespace qel_delay_forwarder (SCHED_FIFO) holds every frame 10 ms in each direction, so alpha <-> beta and alpha -> server -> beta round trips are 40 ms and a client's round trip to the server is 20 ms. Delay check before the rows: $DELAY_CHECK."
    echo "- Per row, alpha -> beta's overlay address: $IDLE_PINGS idle pings 0.2 s apart; $RUNS iperf3 TCP streams of $STREAM_SECONDS s, each with $LOAD_PINGS pings 0.2 s apart while it runs; CPU = utime + stime (from /proc) of the overlay's three daemons (server/relay and both clients) over the stream, divided by the GB iperf3 delivered. The forwarders and iperf3 are not counted."
    echo "- QEL relayed: an nftables rule in each client host drops its connections to the other client's port $QEL_PORT. QEL direct: ${QEL_DIRECT_NOTE:-not measured}; the clients started before the OpenVPN and tinc rows with a ping every second between them. QEL tls direct: ${TLS_DIRECT_NOTE:-not measured}, with the same ping."
    echo "- OpenVPN: TAP device, TCP, \`--data-ciphers AES-256-CBC --cipher AES-256-CBC\`, \`--client-to-client\` on the server, EC certificates made for the run. tinc: \`Mode = switch\`, \`TCPOnly = yes\`, \`Cipher = aes-256-cbc\`; relayed: only connections to the server and \`IndirectData = yes\` for the clients; direct: alpha also connects to beta."
    echo
    table
    echo
    echo "Details:"
    echo
    ratios
    details
    if [ -n "$KEPT" ]; then
        echo
        echo "$KEPT"
    fi
} >"$RESULTS_FILE.tmp" && mv "$RESULTS_FILE.tmp" "$RESULTS_FILE"
echo
table
echo
ratios
log "results written to $RESULTS_FILE"
