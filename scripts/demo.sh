#!/usr/bin/env bash
# Demonstration of a QEL overlay on one machine: builds the programs, then runs a
# server host and two client hosts, each in its own network namespace joined by a
# virtual LAN, shows the overlay at work and takes everything down again.
# Needs root (network namespaces, TAP devices). Touches none of the machine's own
# network interfaces or files: each host has its own private /etc and /var.
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$REPO" || exit 1

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: please run as root (sudo bash scripts/demo.sh)" >&2
    exit 1
fi

step() { printf '\n===== %s =====\n' "$*"; }

step "Installing dependencies"
bash scripts/install-deps.sh || exit 1

BUILD=${QEL_BUILD_DIR:-build}
step "Building into $BUILD/"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$BUILD" -j2 --target qel_server qel_client || exit 1

export QEL_SERVER="$REPO/$BUILD/qel_server" QEL_CLIENT="$REPO/$BUILD/qel_client"
# shellcheck source=tests/e2e/lib.sh
source "$REPO/tests/e2e/lib.sh"
qelt_init

step "Creating the LAN: bridge, server host and two client hosts"
lan_up || die "cannot create the LAN"
add_host server 1 || die "cannot create the server host"
add_host alpha 11 || die "cannot create client host alpha"
add_host beta 12 || die "cannot create client host beta"
for h in server alpha beta; do
    printf '  %-7s namespace %-22s LAN address %-15s host name %s\n' \
        "$h" "$(host_ns "$h")" "$(host_ip "$h")" "$(host_name "$h")"
done

step "Starting qel_server (first start: it writes /etc/qel.conf with new cipher values)"
server_start server || die "the server did not start"
echo "qel_server is running as pid $SERVER_PID"

step "The server's /etc/qel.conf (cipher values masked)"
sed -E 's/^(cipher_(iv|key))=(.*)$/\1=<masked: generated value>/' "$(host_conf server)"

step "qel_server --version"
in_host server 20 "$QEL_SERVER" --version 2>/dev/null

step "Configuring the clients: server address and the two cipher lines copied from the server"
for c in alpha beta; do
    client_configure "$c" server
    echo "--- $c: /etc/qel.conf (cipher values masked)"
    sed -E 's/^(cipher_(iv|key))=(.*)$/\1=<masked: copied from the server>/' "$(host_conf "$c")"
done

step "Starting qel_client on alpha and beta"
declare -A PID=()
for c in alpha beta; do
    client_start "$c"
    PID[$c]=$QELT_LAST_PID
done
for c in alpha beta; do
    wait_for 30 has_overlay_ip "$c" || die "client $c raised no qel0"
    echo "--- $c: ip -4 addr show qel0"
    ip -n "$(host_ns "$c")" -4 addr show qel0
done
A=$(overlay_ip alpha)
B=$(overlay_ip beta)

step "Ping from alpha ($A) to beta ($B) across the overlay"
wait_for 20 timeout 5 ip netns exec "$(host_ns alpha)" ping -n -q -c 1 -W 2 "$B" >/dev/null 2>&1 ||
    fail "first ping did not get through"
timeout 30 ip netns exec "$(host_ns alpha)" ping -n -c 4 -i 0.5 -W 2 "$B" || fail "ping failed"

step "Managed hosts block in alpha's /etc/hosts"
if wait_for 20 has_hosts_block alpha "$A"; then
    hosts_block alpha "$A"
    echo "--- alpha resolves qelt-beta with its own /etc/hosts:"
    in_host alpha 10 getent hosts qelt-beta
else
    fail "alpha's /etc/hosts has no managed block"
fi

step "iperf3: 5-second TCP stream from alpha to beta across the overlay"
pidfile=$QELT_TMP/iperf3.pid
ip netns exec "$(host_ns beta)" iperf3 -s -D -1 -B "$B" -p 5201 --pidfile "$pidfile" >/dev/null 2>&1
wait_for 10 test -s "$pidfile" && QELT_PIDS+=("$(tr -d '\0\n ' <"$pidfile")")
timeout 60 ip netns exec "$(host_ns alpha)" iperf3 -c "$B" -p 5201 -t 5 -f m || fail "iperf3 failed"

step "Stopping the clients (SIGTERM), then the server"
for c in alpha beta; do
    stop_pid "${PID[$c]}" 20 || fail "client $c did not stop in time"
    echo "$c stopped with status $QELT_LAST_STATUS"
    if has_link "$c" qel0; then fail "$c still has qel0"; else echo "  $c: qel0 removed"; fi
    if file_has "$(host_hosts "$c")" "QEL HOST ENTRIES FOR"; then
        fail "$c's /etc/hosts still has a managed block"
    else
        echo "  $c: managed hosts block removed"
    fi
done
stop_pid "$SERVER_PID" 20 || fail "the server did not stop in time"
echo "server stopped with status $QELT_LAST_STATUS"

step "Last lines of the server's log (/var/log/qel_server.log on the server host)"
tail -n 5 "$(server_log server)"

step "Cleaning up namespaces and temporary files"
cleanup
if [ "$QELT_FAILED" -eq 0 ]; then
    echo "demo finished successfully"
    exit 0
fi
echo "demo finished with $QELT_FAILED problem(s)"
exit 1
