#!/usr/bin/env bash
# The server's relay capacity: protocol clients on loopback (qel_relay_load, several event
# loops) push data1 frames through one qel_server in F one-way flows, the server pinned to one
# CPU and the driver's loops to others, so that "Gbit/s relayed per server core" is a figure of
# the server alone. Everything stays on loopback; each run is bounded by its warm-up and measured
# time plus join and drain limits (and a watchdog in the driver).
#
# Usage:
#   bench/relay_bench.sh                      the whole set: every FLOWS x SIZES, RUNS runs each
#                                             (interleaved), medians; the table is printed and
#                                             written to OUT
#   bench/relay_bench.sh [BUILD_DIR] -- OPTS  one run of qel_relay_load with its own options,
#                                             e.g. -- --flows 100 --size 1400 --seconds 10
#
# Environment (all optional):
#   BUILD_DIR    build directory (default build-bench); configured RelWithDebInfo when new, built
#                as it is otherwise, so that another tree's build can be measured as it stands
#   SERVER       a qel_server to measure instead of BUILD_DIR's (the driver still comes from there)
#   SERVERS      "NAME=PATH NAME=PATH ...": several servers measured in turn, interleaved run by
#                run, one row each (the way to compare a change with the build before it: the
#                machine's load moves both alike)
#   FLOWS        "1 20 100 250"     SIZES  "1400 2015" (2015: MAX_FRAME_SIZE, the largest frame a message carries)
#   RUNS         3                  SECONDS_RUN 10 (measured)   WARMUP 2
#   WINDOW       frames on their way per flow (default 2048 / flows, 16 to 512: about the same
#                frames in flight at every flow count, as flows sharing one server would have)
#   SERVER_CPU   the server's CPU (default: the last one)
#   DRIVER_CPUS  the CPUs of the driver's loops (default: every other one); up to 8 loops, placed
#                there by the scheduler
#   OUT          where the table goes (default bench/results/relay-capacity-LABEL.md)
#   LABEL        names OUT and heads the table (default: the server's commit, or the SERVERS
#                names joined by -vs-)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$REPO"
BUILD_DIR=${BUILD_DIR:-build-bench}
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    BUILD_DIR=$1
    shift
fi
ONE_RUN=0
if [ "${1:-}" = "--" ]; then
    ONE_RUN=1
    shift
fi

# shellcheck source=bench/bench_lib.sh
source "$REPO/bench/bench_lib.sh"
relay_setup relay_bench || exit 1
pinning=(--server-cpu "$SERVER_CPU" --driver-cpus "$DRIVER_CPUS")

if [ "$ONE_RUN" -eq 1 ]; then
    echo "== relay benchmark: $NCPU CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), server on CPU $SERVER_CPU, driver on $DRIVER_CPUS =="
    [ -x "$SERVER" ] || { echo "relay_bench: no server at $SERVER"; exit 1; }
    exec "$DRIVER" --server "$SERVER" "${pinning[@]}" "$@"
fi

FLOWS=${FLOWS:-1 20 100 250}
SIZES=${SIZES:-1400 2015}
RUNS=${RUNS:-3}
SECONDS_RUN=${SECONDS_RUN:-10}
WARMUP=${WARMUP:-2}
commit=$(git -C "$(dirname "$SERVER")" describe --always --dirty 2>/dev/null || true)
SERVERS=${SERVERS:-${LABEL:-${commit:-custom}}=$SERVER}
names=()
declare -A server_of=()
for entry in $SERVERS; do
    name=${entry%%=*}
    if ! [[ "$name" =~ ^[A-Za-z0-9._-]+$ ]] || [ "$entry" = "$name" ]; then
        echo "relay_bench: SERVERS holds NAME=PATH entries, not $entry"
        exit 1
    fi
    [ -x "${entry#*=}" ] || { echo "relay_bench: no server at ${entry#*=}"; exit 1; }
    names+=("$name")
    server_of[$name]=${entry#*=}
done
if [ -z "${LABEL:-}" ]; then
    LABEL=${names[0]}
    for name in "${names[@]:1}"; do LABEL+="-vs-$name"; done
fi
OUT=${OUT:-$REPO/bench/results/relay-capacity-$LABEL.md}
log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }
runs_dir=$(mktemp -d "/tmp/qel-relay-bench-$$.XXXXXX")
trap 'rm -rf "$runs_dir"' EXIT
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
date_start=$(date -u '+%Y-%m-%d %H:%M UTC')
for name in "${names[@]}"; do
    mkdir -p "$runs_dir/$name"
    log "server $name: ${server_of[$name]} ($("${server_of[$name]}" --version 2>/dev/null | head -n 1 || true))"
done
log "$NCPU CPUs, server on CPU $SERVER_CPU, driver on $DRIVER_CPUS, load $load_start"

# Runs interleaved (every configuration and server once, then again), so that a change in the
# machine's load touches every row, and every server, alike.
loads=()
failed=0
for ((run = 1; run <= RUNS; run++)); do
    for size in $SIZES; do
        for flows in $FLOWS; do
            for name in "${names[@]}"; do
                out=$runs_dir/$name/$flows-$size-$run.txt
                load=$(cut -d' ' -f1 /proc/loadavg)
                loads+=("$load")
                if ! "$DRIVER" --server "${server_of[$name]}" "${pinning[@]}" --flows "$flows" --size "$size" \
                    --seconds "$SECONDS_RUN" --warmup "$WARMUP" ${WINDOW:+--window "$WINDOW"} >"$out" 2>&1; then
                    failed=$((failed + 1))
                    log "$name, run $run, $flows flows, $size bytes: FAILED"
                    sed 's/^/    /' "$out" | tail -n 20
                    continue
                fi
                log "$name, run $run, $flows flows, $size bytes (load $load): $(sed -n 's/^relayed: *//p' "$out"); $(sed -n 's/^limit: *//p' "$out")"
            done
        done
    done
done

# field NAME FILE... — the RESULT values of NAME, one per line.
field() {
    local name=$1; shift
    sed -n "s/^RESULT .*[ ]$name=\([^ ]*\).*/\1/p" "$@" 2>/dev/null
}
# range N... — "lowest-highest".
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR) printf "%.2f-%.2f", lo, hi; else print "-" }'; }
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { if (v == "-") print "-"; else printf f, v }'; }

table() {
    local size flows name files verdicts
    # of NAME [median|range] — the median (or the range) of NAME over the row's runs.
    of() {
        local values
        mapfile -t values < <(field "$1" "${files[@]}")
        if [ "${2:-median}" = range ]; then range "${values[@]}"; else median "${values[@]}"; fi
    }
    percent() { awk -v v="$1" 'BEGIN { if (v == "-") print "-"; else printf "%.0f", v * 100 }'; }
    echo "| frame bytes (wire) | flows (clients) | server | relayed Gbit/s | messages/s | server CPU (one core = 100 %) | server CPU s per GB (lowest-highest) | Gbit/s per server core | busiest driver loop | limit (runs) |"
    echo "|---|---|---|---:|---:|---:|---:|---:|---:|---|"
    for size in $SIZES; do
        for flows in $FLOWS; do
            for name in "${names[@]}"; do
                files=()
                for f in "$runs_dir/$name/$flows-$size-"*.txt; do
                    grep -q '^RESULT .* ok=1' "$f" 2>/dev/null && files+=("$f")
                done
                if [ ${#files[@]} -eq 0 ]; then
                    echo "| $size | $flows | $name | failed | | | | | | |"
                    continue
                fi
                verdicts=$(field verdict "${files[@]}" | sort | uniq -c | awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }')
                printf '| %s (%s) | %s (%s) | %s | %s | %s | %s %% | %s (%s) | %s | %s %% | %s |\n' \
                    "$size" "$(field wire "${files[0]}")" "$flows" "$(field clients "${files[0]}")" "$name" \
                    "$(fmt "$(of gbps)" %.2f)" "$(fmt "$(of msgs)" %.0f)" "$(percent "$(of server_cpu)")" \
                    "$(fmt "$(of cpu_per_gb)" %.2f)" "$(of cpu_per_gb range)" "$(fmt "$(of gbps_per_core)" %.2f)" \
                    "$(percent "$(of loop_max)")" "$verdicts"
            done
        done
    done
}

{
    echo "# Relay capacity: $LABEL"
    echo
    echo "Made by \`bench/relay_bench.sh\` on $date_start: $RUNS runs of ${SECONDS_RUN} s (after ${WARMUP} s of warm-up) per row, interleaved; medians."
    echo
    echo "- Machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $NCPU CPUs, kernel $(uname -r); load average (1 min) at the runs' starts $(range "${loads[@]}"), $load_start at the first and $(cut -d' ' -f1-3 /proc/loadavg) after the last."
    for name in "${names[@]}"; do
        echo "- Server $name: ${server_of[$name]} ($("${server_of[$name]}" --version 2>/dev/null | head -n 1 || true))."
    done
    echo "- The server pinned to CPU $SERVER_CPU (every thread). Driver: \`qel_relay_load\` from $BUILD_DIR, one event loop (thread) per client up to 8, kept on CPUs $DRIVER_CPUS (placed by the scheduler, so that a loop is not stuck behind other work on one CPU)."
    echo "- A flow: one protocol client sending data1 frames (an Ethernet frame of one TCP segment of the pair's connection) to another through the server, at most a window of frames on their way (${WINDOW:-2048 / flows, between 16 and 512}). 1 to 125 flows: 2 x flows clients in disjoint pairs; 250 flows: 250 clients, each sending one flow and receiving another."
    echo "- Relayed = padded ciphertext bytes and messages that reached their receiver over the measured time. Server CPU = utime + stime from /proc over the same time; Gbit/s per server core = relayed bits per second of server CPU. The busiest driver loop's CPU share shows whether the driver could have been the limit (limit: server-bound = the server took at least 90 % of its core while no driver loop took 80 % of one; driver-bound = a loop took 80 % or more; not saturated = neither)."
    [ "$failed" -eq 0 ] || echo "- $failed run(s) failed and are left out."
    echo
    table
} >"$OUT.tmp"
mv "$OUT.tmp" "$OUT"
echo
table
log "table written to $OUT"
[ "$failed" -eq 0 ]
