#!/usr/bin/env bash
# Where the relaying server spends its CPU, at a few flow counts side by side: the relay
# benchmark's driver (qel_relay_load, see bench/relay_bench.sh) saturates one qel_server pinned
# to one CPU while perf looks at the server during the measured time, in two runs per flow count:
#   - perf record (cpu-clock samples with DWARF call graphs): shares by library, and the top
#     functions by self and by children share;
#   - perf stat on the system-call tracepoints (counts only, little overhead): system calls per
#     relayed message, reads that found nothing (EAGAIN), bytes per read and messages per write.
# Writes one markdown file with the tables; the reading of them is the reader's.
#
# Usage: bench/relay_profile.sh            (as root; perf from Debian's linux-perf)
# Environment (all optional): BUILD_DIR (build-bench), SERVER (a qel_server other than
# BUILD_DIR's), FLOWS ("1 100"), SIZE (1400), SECONDS_RUN (8), SERVER_CPU, DRIVER_CPUS (as in
# relay_bench.sh), TOP (25 functions per table), LABEL (names the file; default the commit),
# OUT (default bench/results/relay-profile-LABEL.md), KEEP=1 keeps perf's data files.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$REPO"
BUILD_DIR=${BUILD_DIR:-build-bench}
FLOWS=${FLOWS:-1 100}
SIZE=${SIZE:-1400}
SECONDS_RUN=${SECONDS_RUN:-8}
TOP=${TOP:-25}
command -v perf >/dev/null || { echo "relay_profile: perf is missing (apt-get install -y linux-perf)"; exit 1; }
# Every system call's entry (perf stat counts them below).
events=$(perf list 2>/dev/null | awk '/syscalls:sys_enter_/ { print $1 }' | paste -sd, -)
[[ "$events" == *syscalls:sys_enter_recvfrom* ]] ||
    { echo "relay_profile: perf sees no system-call tracepoints (run as root)"; exit 1; }

# shellcheck source=bench/bench_lib.sh
source "$REPO/bench/bench_lib.sh"
relay_setup relay_profile || exit 1
commit=$(git -C "$(dirname "$SERVER")" describe --always --dirty 2>/dev/null || true)
LABEL=${LABEL:-${commit:-custom}}
OUT=${OUT:-$REPO/bench/results/relay-profile-$LABEL.md}
work=$(mktemp -d "/tmp/qel-relay-profile-$$.XXXXXX")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }

# Every system call's entry, and the exits of reads and writes that found nothing to do.
stat_events=(-e "$events,raw_syscalls:sys_enter")
for call in recvfrom recvmsg read readv sendmsg sendto write writev; do
    stat_events+=(-e "syscalls:sys_exit_$call" --filter 'ret == -11')
done

drive() {
    "$DRIVER" --server "$SERVER" --server-cpu "$SERVER_CPU" --driver-cpus "$DRIVER_CPUS" --flows "$1" --size "$SIZE" \
        --seconds "$SECONDS_RUN" --warmup 2 --attach "$2"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
for f in $FLOWS; do
    log "$f flows: perf record"
    drive "$f" "perf record -q -F 999 --call-graph dwarf -p {pid} -o $work/perf-$f.data" >"$work/record-$f.txt" 2>&1 ||
        { cat "$work/record-$f.txt"; exit 1; }
    log "$f flows: $(sed -n 's/^relayed: *//p' "$work/record-$f.txt")"
    log "$f flows: perf stat"
    # The filters are single-quoted for the shell that runs the attached command.
    attach="perf stat -x, -o $work/stat-$f.txt -p {pid}"
    for ((i = 0; i < ${#stat_events[@]}; i++)); do
        if [ "${stat_events[i]}" = --filter ]; then
            attach+=" --filter '${stat_events[i + 1]}'"
            i=$((i + 1))
        else
            attach+=" ${stat_events[i]}"
        fi
    done
    drive "$f" "$attach" >"$work/statrun-$f.txt" 2>&1 || { cat "$work/statrun-$f.txt"; exit 1; }
    log "$f flows: $(sed -n 's/^relayed: *//p' "$work/statrun-$f.txt")"
    log "$f flows: reading the profile"
    perf report -i "$work/perf-$f.data" --stdio -q --no-children -g none --sort dso,sym --percent-limit 0.05 \
        2>/dev/null >"$work/self-$f.txt"
    perf report -i "$work/perf-$f.data" --stdio -q --children -g none --sort dso,sym --percent-limit 0.1 \
        2>/dev/null >"$work/children-$f.txt"
    perf report -i "$work/perf-$f.data" --stdio -q --no-children -g none --sort dso 2>/dev/null >"$work/dso-$f.txt"
done

result() { sed -n "s/^RESULT .*[ ]$2=\([^ ]*\).*/\1/p" "$1"; }
# "  12.34%  dso  [.] symbol" (self) or "  45.6%  1.2%  dso  [.] symbol" (children) as
# "share<TAB>symbol (dso)".
shares() {
    awk -v kind="$2" '
        /^#/ || NF < 3 { next }
        {
            pct = $1; sub(/%/, "", pct); line = $0
            sub(/^ *[0-9.]+% +/, "", line)
            if (kind != "self") sub(/^[0-9.]+% +/, "", line)
            dso = line; sub(/ .*/, "", dso)
            sym = line; sub(/^[^ ]+ +/, "", sym); sub(/^\[[.k]\] /, "", sym); sub(/ +$/, "", sym)
            # The event loop'"'"'s spine and the templates it calls through are in every sample.
            if (kind == "own" && (sym !~ /^QEL::/ || sym ~ /^QEL::(Hull::run_|ServerHull::run_second_stage)/))
                next
            if (kind == "children" && (sym ~ /^(boost::|std::|invoke<|complete<|operator|async_|initiate<|do_complete|main$|__libc_start|_start$|0x)/ ||
                                       sym ~ /^QEL::Hull::run_(cycles|first_stage)|^QEL::ServerHull::run_second_stage|^(do_syscall_64|entry_SYSCALL)/))
                next
            if (length(sym) > 90) sym = substr(sym, 1, 87) "..."
            printf "%s\t%s (%s)\n", pct, sym, dso
        }' "$1"
}
# side_by_side KIND — the TOP functions of each flow count by KIND (self, children, or own: the
# children share of the server's own functions, QEL::), with the
# share of each of them at every flow count.
side_by_side() {
    local kind=$1 f header="| function (library) |" rule="|---|"
    for f in $FLOWS; do
        header+=" $f flow(s) |"
        rule+="---:|"
        shares "$work/$([ "$kind" = own ] && echo children || echo "$kind")-$f.txt" "$kind" >"$work/$kind-$f.tsv"
    done
    echo "$header"
    echo "$rule"
    for f in $FLOWS; do head -n "$TOP" "$work/$kind-$f.tsv"; done | cut -f2 | awk '!seen[$0]++' | while IFS= read -r name; do
        local row="| ${name//|/\\|} |"
        for f in $FLOWS; do
            row+=" $(awk -F'\t' -v n="$name" '$2 == n { v = $1; exit } END { printf "%s", (v == "" ? "-" : v " %") }' "$work/$kind-$f.tsv") |"
        done
        echo "$row"
    done
}
# The perf stat count of EVENT (sys_exit events: those with the EAGAIN filter).
count() {
    awk -F, -v e="$2" '$3 == e { print $1 + 0; found = 1; exit } END { if (!found) print 0 }' "$1"
}
# The messages relayed while perf stat counted (its counters ran a little under the measured time).
messages_counted() {
    local f=$1 ns
    ns=$(awk -F, '$3 == "raw_syscalls:sys_enter" { print $4; exit }' "$work/stat-$f.txt")
    awk -v m="$(result "$work/statrun-$f.txt" msgs)" -v ns="$ns" 'BEGIN { printf "%.0f", m * ns / 1e9 }'
}
syscall_table() {
    local f header="| per relayed message |" rule="|---|" name
    declare -A msgs=()
    for f in $FLOWS; do
        header+=" $f flow(s) |"
        rule+="---:|"
        msgs[$f]=$(messages_counted "$f")
    done
    echo "$header"
    echo "$rule"
    per() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.4f", a / b; else print "-" }'; }
    local row
    row="| messages relayed while counting |"
    for f in $FLOWS; do row+=" ${msgs[$f]} |"; done
    echo "$row"
    row="| all system calls |"
    for f in $FLOWS; do row+=" $(per "$(count "$work/stat-$f.txt" raw_syscalls:sys_enter)" "${msgs[$f]}") |"; done
    echo "$row"
    # Every call that any of the flow counts made, most frequent first.
    for f in $FLOWS; do awk -F, '$3 ~ /^syscalls:sys_enter_/ && $1 > 0 { print $1 "\t" $3 }' "$work/stat-$f.txt"; done |
        sort -t$'\t' -k1,1 -rn | cut -f2 | awk '!seen[$0]++' | while IFS= read -r name; do
            row="| ${name#syscalls:sys_enter_} |"
            for f in $FLOWS; do row+=" $(per "$(count "$work/stat-$f.txt" "$name")" "${msgs[$f]}") |"; done
            echo "$row"
        done
    for call in recvfrom recvmsg read readv sendmsg sendto write writev; do
        local any=0
        for f in $FLOWS; do [ "$(count "$work/stat-$f.txt" "syscalls:sys_exit_$call")" -gt 0 ] && any=1; done
        [ "$any" -eq 1 ] || continue
        row="| $call that returned EAGAIN |"
        for f in $FLOWS; do row+=" $(per "$(count "$work/stat-$f.txt" "syscalls:sys_exit_$call")" "${msgs[$f]}") |"; done
        echo "$row"
    done
    row="| bytes per read that returned data |"
    for f in $FLOWS; do
        local reads eagain wire
        reads=$(count "$work/stat-$f.txt" syscalls:sys_enter_recvfrom)
        eagain=$(count "$work/stat-$f.txt" syscalls:sys_exit_recvfrom)
        wire=$(result "$work/statrun-$f.txt" wire)
        row+=" $(awk -v m="${msgs[$f]}" -v w="$wire" -v r="$reads" -v e="$eagain" 'BEGIN { if (r - e > 0) printf "%.0f", m * w / (r - e); else print "-" }') |"
    done
    echo "$row"
    row="| messages per sendmsg |"
    for f in $FLOWS; do row+=" $(per "${msgs[$f]}" "$(count "$work/stat-$f.txt" syscalls:sys_enter_sendmsg)") |"; done
    echo "$row"
}
dso_table() {
    local f header="| library |" rule="|---|"
    for f in $FLOWS; do header+=" $f flow(s) |"; rule+="---:|"; done
    echo "$header"
    echo "$rule"
    for f in $FLOWS; do awk '{ print $2 }' "$work/dso-$f.txt"; done | awk '!seen[$0]++' | head -n 8 | while IFS= read -r d; do
        local row="| $d |"
        for f in $FLOWS; do row+=" $(awk -v d="$d" '$2 == d { v = $1; exit } END { printf "%s", (v == "" ? "-" : v) }' "$work/dso-$f.txt") |"; done
        echo "$row"
    done
}
runs_table() {
    local f kind file
    echo "| flows | run | relayed Gbit/s | messages/s | server CPU | server CPU s per GB | busiest driver loop | limit |"
    echo "|---:|---|---:|---:|---:|---:|---:|---|"
    for f in $FLOWS; do
        for kind in record statrun; do
            file=$work/$kind-$f.txt
            printf '| %s | %s | %.2f | %.0f | %.0f %% | %.3f | %.0f %% | %s |\n' "$f" \
                "$([ "$kind" = record ] && echo "perf record" || echo "perf stat")" \
                "$(result "$file" gbps)" "$(result "$file" msgs)" "$(awk -v v="$(result "$file" server_cpu)" 'BEGIN { print v * 100 }')" \
                "$(result "$file" cpu_per_gb)" "$(awk -v v="$(result "$file" loop_max)" 'BEGIN { print v * 100 }')" \
                "$(result "$file" verdict)"
        done
    done
}

{
    echo "# Relay profile: $LABEL"
    echo
    echo "Made by \`bench/relay_profile.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $SIZE-byte frames, flows $FLOWS; per flow count one run under perf record and one under perf stat, each ${SECONDS_RUN} s measured after 2 s of warm-up."
    echo
    echo "- Machine: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $NCPU CPUs, kernel $(uname -r), $(perf --version); load average $load_start before, $(cut -d' ' -f1-3 /proc/loadavg) after."
    echo "- Server: $SERVER ($("$SERVER" --version 2>/dev/null | head -n 1)), pinned to CPU $SERVER_CPU; driver on CPUs $DRIVER_CPUS."
    echo "- perf record: \`perf record -F 999 --call-graph dwarf -p PID\` (cpu-clock: this machine has no hardware counters). Self = samples in the function itself; children = samples in it or in what it called (DWARF unwinding, so deep kernel stacks may be cut short)."
    echo "- perf stat: every \`syscalls:sys_enter_*\` tracepoint and \`raw_syscalls:sys_enter\`, and the exits of reads and writes with \`ret == -11\` (EAGAIN), divided by the messages relayed while perf counted. Bytes per read assumes bytes in = bytes out (every message is relayed once)."
    echo
    echo "## The runs"
    echo
    runs_table
    echo
    echo "## Samples by library (self)"
    echo
    dso_table
    echo
    echo "## Top functions by self share"
    echo
    side_by_side self
    echo
    echo "## Top functions by children share"
    echo
    echo "Without the event loop's own frames (Asio's scheduler and reactor, the handler templates, main), which are in nearly every sample."
    echo
    side_by_side children
    echo
    echo "## The server's own functions by children share"
    echo
    side_by_side own
    echo
    echo "## System calls per relayed message"
    echo
    syscall_table
} >"$OUT.tmp"
mv "$OUT.tmp" "$OUT"
log "profile written to $OUT${KEEP:+ (perf data in $work)}"
