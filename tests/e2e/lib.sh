# shellcheck shell=bash
# Variables set here are read by the scripts that source this file.
# shellcheck disable=SC2034
# Test harness for running QEL programs on a small virtual LAN.
#
# The LAN is a bridge living in its own network namespace; every host is another
# network namespace joined to that bridge by a veth pair, with an address in
# 10.250.N.0/24. Nothing is created in the caller's own network namespace.
#
# Every program runs in a private mount and UTS namespace of its host, where /etc
# is a private copy of the real /etc and /var and /run small fresh trees, so the
# programs use their fixed default paths (/etc/qel.conf, /etc/hosts, /var/log/...,
# /var/cache/qel, /run/qel_*.sock) without touching the machine's own files. On the outside those
# files are under "$(host_dir NAME)".
#
# Source this file, then call qelt_init once. cleanup runs on EXIT, INT and TERM:
# it ends the processes started here (by pid), deletes the namespaces (which takes
# their interfaces with them) and removes the temporary directory.

QELT_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
QEL_SERVER=${QEL_SERVER:-$QELT_REPO/build/qel_server}
QEL_CLIENT=${QEL_CLIENT:-$QELT_REPO/build/qel_client}
QEL_VERSION=0.0.2-2198

QELT_TMP=""
QELT_LAN_NS="qelt-lan-$$"
QELT_SUBNET="10.250.$(($$ % 250 + 1))"
QELT_NAMESPACES=()
QELT_PIDS=()
QELT_LAST_PID=""
QELT_LAST_STATUS=""
QELT_PASSED=0
QELT_FAILED=0
QELT_CLEANED=0
declare -A QELT_HOST_NS=()
declare -A QELT_HOST_IP=()
declare -A QELT_HOST_DIR=()
declare -A QELT_HOST_NAME=()

# Script run inside "ip netns exec NS unshare ..." to enter a host's private files:
# $1 = the host's private directory, $2 = its host name, the rest = the command.
# shellcheck disable=SC2016
QELT_ENTER='set -e
mount --make-rprivate /
mount --bind "$1/etc" /etc
mount --bind "$1/var" /var
mount --bind "$1/run" /run
hostname "$2"
ip link set lo up 2>/dev/null || true
if [ -n "${QELT_EXTRA_ADDR:-}" ]; then ip addr add "$QELT_EXTRA_ADDR" dev lo; fi
shift 2
exec "$@"'

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }

# ---------------------------------------------------------------- results

pass() { QELT_PASSED=$((QELT_PASSED + 1)); log "ok:   $*"; }
fail() { QELT_FAILED=$((QELT_FAILED + 1)); log "FAIL: $*"; }

# check DESCRIPTION COMMAND... — runs the command and records the outcome.
check() {
    local desc=$1; shift
    if "$@"; then pass "$desc"; else fail "$desc"; fi
}

# Prints the closing line and ends the script with the matching status.
finish() {
    echo "$QELT_PASSED passed, $QELT_FAILED failed"
    [ "$QELT_FAILED" -eq 0 ] && [ "$QELT_PASSED" -gt 0 ]
    exit $?
}

# Stops the test at once (cleanup still runs).
die() { fail "$*"; finish; }

# ---------------------------------------------------------------- small checks

# file_has FILE TEXT — the file holds TEXT as a fixed string.
file_has() { [ -f "$1" ] && grep -qF -- "$2" "$1"; }
file_lacks() { ! file_has "$@"; }
# count_of FILE TEXT — number of lines holding TEXT (0 when the file is missing).
count_of() { if [ -f "$1" ]; then grep -cF -- "$2" "$1"; else echo 0; fi; }

# wait_for SECONDS COMMAND... — runs the command every 0.2 s until it succeeds or
# SECONDS have passed (a last try is made at the deadline).
wait_for() {
    local seconds=$1; shift
    local deadline=$((SECONDS + seconds)) i
    for ((i = 0; i < seconds * 5 && SECONDS < deadline; i++)); do
        "$@" && return 0
        sleep 0.2
    done
    "$@"
}

# count_above FILE TEXT N — more than N lines of the file hold TEXT.
count_above() { [ "$(count_of "$1" "$2")" -gt "$3" ]; }

# ---------------------------------------------------------------- processes

# pid_running PID — the process exists and is not a zombie.
pid_running() {
    local state
    [ -r "/proc/$1/stat" ] || return 1
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# wait_exit PID SECONDS — waits for the process to end; QELT_LAST_STATUS gets its
# exit status (when it is a child of this shell). Fails if it is still running.
wait_exit() {
    local pid=$1 seconds=${2:-20} i
    for ((i = 0; i < seconds * 10; i++)); do
        pid_running "$pid" || break
        sleep 0.1
    done
    if pid_running "$pid"; then
        QELT_LAST_STATUS=""
        return 1
    fi
    QELT_LAST_STATUS=0
    wait "$pid" 2>/dev/null || QELT_LAST_STATUS=$?
    return 0
}

# kill_pid PID [SIGNAL] — sends a signal to one process, by its pid only.
kill_pid() {
    local pid=$1 sig=${2:-TERM}
    [ -n "$pid" ] || return 0
    pid_running "$pid" && kill -s "$sig" "$pid" 2>/dev/null
    return 0
}

# stop_pid PID [SECONDS] — SIGTERM, wait, then SIGKILL if it did not end in time.
# QELT_LAST_STATUS gets the exit status; fails when SIGKILL was needed.
stop_pid() {
    local pid=$1 seconds=${2:-20}
    kill_pid "$pid" TERM
    wait_exit "$pid" "$seconds" && return 0
    log "process $pid did not stop within ${seconds}s, killing it"
    kill_pid "$pid" KILL
    wait_exit "$pid" 5
    return 1
}

# ---------------------------------------------------------------- set-up

qelt_init() {
    [ "$(id -u)" -eq 0 ] || { echo "these tests need root (network namespaces)"; exit 1; }
    QELT_TMP=$(mktemp -d "/tmp/qelt-$$.XXXXXX")
    trap cleanup EXIT
    trap 'cleanup; exit 130' INT
    trap 'cleanup; exit 143' TERM
}

# qelt_init_with_programs [QEL_SERVER QEL_CLIENT] — the two programs from the arguments
# (or the environment), then qelt_init; stops the script when either is missing.
qelt_init_with_programs() {
    QEL_SERVER=${1:-${QEL_SERVER:-}}
    QEL_CLIENT=${2:-${QEL_CLIENT:-}}
    qelt_init
    if [ ! -x "$QEL_SERVER" ] || [ ! -x "$QEL_CLIENT" ]; then
        die "programs not found: $QEL_SERVER $QEL_CLIENT"
    fi
}

# private_root DIR — a private /etc (copy of the real one without any qel.conf),
# a fresh, small /var tree and an empty /run (where the status sockets go) under DIR.
private_root() {
    local dir=$1
    mkdir -p "$dir/var"
    cp -a /etc "$dir/etc"
    rm -f "$dir/etc/qel.conf"
    mkdir -p "$dir/var/log" "$dir/var/cache" "$dir/var/lib" "$dir/var/spool" "$dir/var/tmp"
    chmod 1777 "$dir/var/tmp"
    mkdir -p "$dir/run/lock"
    ln -s /run "$dir/var/run"
    ln -s /run/lock "$dir/var/lock"
}

# lan_up — creates the namespace that holds the LAN's bridge.
lan_up() {
    ip netns add "$QELT_LAN_NS" || return 1
    QELT_NAMESPACES+=("$QELT_LAN_NS")
    ip -n "$QELT_LAN_NS" link add br0 type bridge &&
        ip -n "$QELT_LAN_NS" link set br0 up &&
        ip -n "$QELT_LAN_NS" link set lo up
}

# lan_with_hosts NAME:OCTET... — the LAN and one host per NAME (see add_host); dies on failure.
lan_with_hosts() {
    local h
    lan_up || die "cannot create the LAN namespace"
    for h in "$@"; do
        add_host "${h%%:*}" "${h#*:}" || die "cannot create host ${h%%:*}"
    done
}

# iperf_stream FROM TO ADDRESS SECONDS OUT — one iperf3 TCP stream of SECONDS from host FROM
# to ADDRESS on host TO, where a one-off iperf3 server runs (ended by the harness if it stays);
# iperf3's report goes to OUT. Returns iperf3's status.
iperf_stream() {
    local from=$1 to=$2 address=$3 seconds=$4 out=$5 pidfile=$QELT_TMP/iperf3-$2.pid
    rm -f "$pidfile"
    ip netns exec "$(host_ns "$to")" iperf3 -s -D -1 -B "$address" -p 5201 --pidfile "$pidfile" >/dev/null 2>&1
    if wait_for 10 test -s "$pidfile"; then
        QELT_PIDS+=("$(tr -d '\0\n ' <"$pidfile")")
    fi
    timeout $((seconds + 50)) ip netns exec "$(host_ns "$from")" iperf3 -c "$address" -p 5201 -t "$seconds" -f m \
        >"$out" 2>&1
}

# need_tools TOOL... — dies naming the first tool that is not installed.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
    done
}

# add_host NAME OCTET — a host namespace on the LAN with address $QELT_SUBNET.OCTET,
# its private files and the host name "qelt-NAME".
add_host() {
    local name=$1 octet=$2
    local ns="qelt-$$-$name" ip="$QELT_SUBNET.$octet" port="p$octet"
    ip netns add "$ns" || return 1
    QELT_NAMESPACES+=("$ns")
    ip -n "$QELT_LAN_NS" link add "$port" type veth peer name eth0 netns "$ns" || return 1
    ip -n "$QELT_LAN_NS" link set "$port" master br0 up &&
        ip -n "$ns" link set lo up &&
        ip -n "$ns" addr add "$ip/24" dev eth0 &&
        ip -n "$ns" link set eth0 up || return 1
    QELT_HOST_NS[$name]=$ns
    QELT_HOST_IP[$name]=$ip
    QELT_HOST_DIR[$name]=$QELT_TMP/$name
    QELT_HOST_NAME[$name]=qelt-$name
    private_root "$QELT_TMP/$name"
}

host_ns() { echo "${QELT_HOST_NS[$1]}"; }
host_ip() { echo "${QELT_HOST_IP[$1]}"; }
host_dir() { echo "${QELT_HOST_DIR[$1]}"; }
host_name() { echo "${QELT_HOST_NAME[$1]}"; }

# run_in_host NAME OUTFILE COMMAND... — starts the command in the background on the
# host, with its private files; standard output and error go to OUTFILE (a path seen
# from outside). The pid (that of the command itself) lands in QELT_LAST_PID.
run_in_host() {
    local name=$1 out=$2; shift 2
    ip netns exec "${QELT_HOST_NS[$name]}" unshare --mount --uts --propagation private \
        /bin/bash -c "$QELT_ENTER" qelt "${QELT_HOST_DIR[$name]}" "${QELT_HOST_NAME[$name]}" "$@" \
        >"$out" 2>&1 </dev/null &
    QELT_LAST_PID=$!
    QELT_PIDS+=("$QELT_LAST_PID")
}

# in_host NAME SECONDS COMMAND... — runs the command on the host in the foreground,
# bounded in time.
in_host() {
    local name=$1 seconds=$2; shift 2
    timeout -k 5 "$seconds" ip netns exec "${QELT_HOST_NS[$name]}" unshare --mount --uts --propagation private \
        /bin/bash -c "$QELT_ENTER" qelt "${QELT_HOST_DIR[$name]}" "${QELT_HOST_NAME[$name]}" "$@" </dev/null
}

# run_isolated DIR OUTFILE COMMAND... — like run_in_host, but in a fresh anonymous
# network namespace (loopback plus the address 10.250.0.1/32 on it, so the host
# looks configured for IPv4) with private files under DIR (made with private_root).
run_isolated() {
    local dir=$1 out=$2; shift 2
    QELT_EXTRA_ADDR=10.250.0.1/32 unshare --mount --uts --net --propagation private \
        /bin/bash -c "$QELT_ENTER" qelt "$dir" qelt-isolated "$@" >"$out" 2>&1 </dev/null &
    QELT_LAST_PID=$!
    QELT_PIDS+=("$QELT_LAST_PID")
}

# isolated_fg DIR SECONDS COMMAND... — the same in the foreground, bounded in time;
# standard output and error are passed through.
isolated_fg() {
    local dir=$1 seconds=$2; shift 2
    QELT_EXTRA_ADDR=10.250.0.1/32 timeout -k 5 "$seconds" unshare --mount --uts --net --propagation private \
        /bin/bash -c "$QELT_ENTER" qelt "$dir" qelt-isolated "$@" </dev/null
}

# ---------------------------------------------------------------- QEL programs

server_log() { echo "${QELT_HOST_DIR[$1]}/var/log/qel_server.log"; }
client_log() { echo "${QELT_HOST_DIR[$1]}/var/log/qel_client.log"; }
host_conf() { echo "${QELT_HOST_DIR[$1]}/etc/qel.conf"; }
host_hosts() { echo "${QELT_HOST_DIR[$1]}/etc/hosts"; }

QELT_RUN_COUNT=0

# server_start NAME [OPTIONS...] — starts qel_server on the host (UPnP off) and waits
# until it runs its event loop and its configuration holds the cipher items.
# The pid lands in QELT_LAST_PID and in SERVER_PID.
server_start() {
    local name=$1; shift
    local logf before
    logf=$(server_log "$name")
    before=$(count_of "$logf" "running IO loop")
    QELT_RUN_COUNT=$((QELT_RUN_COUNT + 1))
    run_in_host "$name" "$QELT_TMP/$name.console.$QELT_RUN_COUNT" "$QEL_SERVER" --upnptimeout 0 "$@"
    SERVER_PID=$QELT_LAST_PID
    if ! wait_for 30 count_above "$logf" "running IO loop" "$before"; then
        log "server $name did not reach its event loop; console output:"
        cat "$QELT_TMP/$name.console.$QELT_RUN_COUNT"
        return 1
    fi
    wait_for 5 file_has "$(host_conf "$name")" "cipher_key="
}

# server_cipher_lines NAME — the cipher_iv and cipher_key lines of the server's file.
server_cipher_lines() {
    grep -E '^(cipher_iv|cipher_key)=' "$(host_conf "$1")"
}

# server_cipher_key NAME — the value of the server's cipher_key.
server_cipher_key() {
    sed -n 's/^cipher_key=//p' "$(host_conf "$1")" | tail -n 1
}

# client_configure CLIENT SERVER — writes the client's /etc/qel.conf as an operator
# would: the server's address and the two cipher lines copied from the server.
client_configure() {
    local client=$1 server=$2 conf
    conf=$(host_conf "$client")
    {
        echo "# QEL client settings"
        echo "server=${QELT_HOST_IP[$server]}"
        echo
        server_cipher_lines "$server"
    } >"$conf"
    chmod 600 "$conf"
}

# client_start NAME [OPTIONS...] — starts qel_client on the host with its default
# files. The pid lands in QELT_LAST_PID.
client_start() {
    local name=$1; shift
    QELT_RUN_COUNT=$((QELT_RUN_COUNT + 1))
    run_in_host "$name" "$QELT_TMP/$name.console.$QELT_RUN_COUNT" "$QEL_CLIENT" "$@"
}

# Restart loop like the shipped client unit's (Restart=always, RestartSec=10s), bounded in
# count; a TERM ends the program it runs and then the loop. "$1" is the pause in seconds.
# shellcheck disable=SC2016
QELT_SUPERVISE='pause=$1; shift
child=""
trap '\''[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; wait; exit 0'\'' TERM INT
for ((run = 1; run <= 40; run++)); do
    "$@" &
    child=$!
    wait "$child"
    echo "supervisor: $1 ended with status $?; restarting in $pause s"
    sleep "$pause" &
    child=$!
    wait "$child"
done'

# client_start_supervised NAME [OPTIONS...] — client_start under the restart loop above
# (pause QELT_RESTART_SEC, default 10 s). QELT_LAST_PID is the loop's pid.
client_start_supervised() {
    local name=$1; shift
    QELT_RUN_COUNT=$((QELT_RUN_COUNT + 1))
    run_in_host "$name" "$QELT_TMP/$name.console.$QELT_RUN_COUNT" /bin/bash -c "$QELT_SUPERVISE" qelt-supervise \
        "${QELT_RESTART_SEC:-10}" "$QEL_CLIENT" "$@"
}

# overlay_ip NAME [DEVICE] — the IPv4 address of the device (qel0) on the host.
overlay_ip() {
    ip -n "${QELT_HOST_NS[$1]}" -4 -o addr show dev "${2:-qel0}" 2>/dev/null |
        awk '{ split($4, a, "/"); print a[1]; exit }'
}

# overlay_prefix NAME [DEVICE] — the address with its prefix length, e.g. 10.1.2.3/24.
overlay_prefix() {
    ip -n "${QELT_HOST_NS[$1]}" -4 -o addr show dev "${2:-qel0}" 2>/dev/null |
        awk '{ print $4; exit }'
}

has_overlay_ip() { [ -n "$(overlay_ip "$@")" ]; }
has_link() { ip -n "${QELT_HOST_NS[$1]}" link show dev "$2" >/dev/null 2>&1; }
lacks_link() { ! has_link "$@"; }

# hosts_block NAME OWN_IP — the managed block of the host's /etc/hosts, START to STOP.
hosts_block() {
    local own=$2 marker
    marker="QEL HOST ENTRIES FOR $own"
    awk -v start="# START $marker" -v stop="# STOP $marker" '
        $0 == start { on = 1 }
        on { print }
        on && $0 == stop { exit }' "$(host_hosts "$1")"
}

# has_hosts_block NAME OWN_IP — the host's /etc/hosts holds a block for OWN_IP.
has_hosts_block() { grep -qxF "# START QEL HOST ENTRIES FOR $2" "$(host_hosts "$1")"; }
lacks_hosts_block() { ! has_hosts_block "$@"; }

# ---------------------------------------------------------------- timing

now_ms() { date +%s%3N; }
# seconds_since MS — seconds (one decimal) from the now_ms value MS until now.
seconds_since() {
    local t
    t=$(now_ms)
    awk -v d=$((t - $1)) 'BEGIN { printf "%.1f", d / 1000 }'
}
# answers_ping HOST ADDRESS — one echo request from the host is answered within a second.
answers_ping() { ip netns exec "${QELT_HOST_NS[$1]}" ping -n -q -c 1 -W 1 "$2" >/dev/null 2>&1; }
# first_ping HOST ADDRESS SECONDS — pings until one is answered, within SECONDS.
first_ping() {
    local deadline=$((SECONDS + $3))
    while [ "$SECONDS" -lt "$deadline" ]; do
        answers_ping "$1" "$2" && return 0
        sleep 0.3
    done
    return 1
}

# ---------------------------------------------------------------- cleanup

cleanup() {
    [ "$QELT_CLEANED" -eq 1 ] && return 0
    QELT_CLEANED=1
    local pid ns
    for pid in "${QELT_PIDS[@]}"; do kill_pid "$pid" TERM; done
    for pid in "${QELT_PIDS[@]}"; do wait_exit "$pid" 10 >/dev/null || { kill_pid "$pid" KILL; wait_exit "$pid" 5; }; done
    # Anything else still running inside one of our namespaces (an iperf3 daemon,
    # for instance) is ended by its pid.
    for ns in "${QELT_NAMESPACES[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill_pid "$pid" KILL; done
    done
    for ns in "${QELT_NAMESPACES[@]}"; do
        ip netns del "$ns" 2>/dev/null || true
    done
    if [ -n "$QELT_TMP" ] && [ -d "$QELT_TMP" ]; then
        if [ -n "${QELT_KEEP:-}" ]; then
            log "keeping $QELT_TMP"
        else
            rm -rf "$QELT_TMP"
        fi
    fi
    return 0
}
