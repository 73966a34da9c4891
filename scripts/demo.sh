#!/usr/bin/env bash
# Demonstration of a QEL overlay on one machine: builds the programs, then runs a
# server host and three client hosts, each in its own network namespace joined by a
# virtual LAN, shows the overlay at work and takes everything down again.
# Needs root (network namespaces, TAP devices). Touches none of the machine's own
# network interfaces or files: each host has its own private /etc and /var.
#
# Usage: bash scripts/demo.sh [--wait-direct]
#   --wait-direct  also wait (about 6 minutes more) for the direct link between two
#                  clients and for the server's network diagram, rendered to PNG
set -u

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$REPO" || exit 1

WAIT_DIRECT=0
for arg in "$@"; do
    case $arg in
    --wait-direct) WAIT_DIRECT=1 ;;
    -h | --help)
        sed -n '8,10p' "$0" | cut -c3-
        exit 0
        ;;
    *)
        echo "demo: unknown argument: $arg (try --help)" >&2
        exit 2
        ;;
    esac
done

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: please run as root (for example: su -c 'bash scripts/demo.sh')" >&2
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

CLIENTS=(alpha beta gamma)
step "Creating the LAN: bridge, server host and three client hosts"
lan_up || die "cannot create the LAN"
add_host server 1 || die "cannot create the server host"
add_host alpha 11 || die "cannot create client host alpha"
add_host beta 12 || die "cannot create client host beta"
add_host gamma 13 || die "cannot create client host gamma"
for h in server "${CLIENTS[@]}"; do
    printf '  %-7s namespace %-22s LAN address %-15s host name %s\n' \
        "$h" "$(host_ns "$h")" "$(host_ip "$h")" "$(host_name "$h")"
done

step "Starting qel_server --graphviz (first start: it writes /etc/qel.conf with new cipher values)"
# The diagram goes to /var/log/qel.gv every 5 minutes.
server_start server --graphviz || die "the server did not start"
SERVER_STARTED=$SECONDS
echo "qel_server is running as pid $SERVER_PID"

step "The server's /etc/qel.conf (cipher values masked)"
sed -E 's/^(cipher_(iv|key))=(.*)$/\1=<masked: generated value>/' "$(host_conf server)"

step "qel_server --version"
in_host server 20 "$QEL_SERVER" --version 2>/dev/null

step "Configuring the clients: server address and the two cipher lines copied from the server"
for c in "${CLIENTS[@]}"; do
    client_configure "$c" server
    echo "--- $c: /etc/qel.conf (cipher values masked)"
    sed -E 's/^(cipher_(iv|key))=(.*)$/\1=<masked: copied from the server>/' "$(host_conf "$c")"
done

step "Starting qel_client on alpha (with --scorecard), beta and gamma"
declare -A PID=()
for c in "${CLIENTS[@]}"; do
    if [ "$c" = alpha ]; then client_start "$c" --scorecard; else client_start "$c"; fi
    PID[$c]=$QELT_LAST_PID
done
for c in "${CLIENTS[@]}"; do
    wait_for 30 has_overlay_ip "$c" || die "client $c raised no qel0"
    echo "--- $c: ip -4 addr show qel0"
    ip -n "$(host_ns "$c")" -4 addr show qel0
done
A=$(overlay_ip alpha)
B=$(overlay_ip beta)
G=$(overlay_ip gamma)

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

step "The third client: gamma ($G) pings alpha and beta by name"
for name in qelt-alpha qelt-beta; do
    wait_for 20 in_host gamma 10 getent hosts "$name" >/dev/null || fail "gamma does not know $name"
    in_host gamma 20 ping -n -q -c 2 -i 0.5 -W 2 "$name" || fail "gamma cannot ping $name"
done

step "iperf3: 5-second TCP stream from alpha to beta across the overlay"
pidfile=$QELT_TMP/iperf3.pid
ip netns exec "$(host_ns beta)" iperf3 -s -D -1 -B "$B" -p 5201 --pidfile "$pidfile" >/dev/null 2>&1
wait_for 10 test -s "$pidfile" && QELT_PIDS+=("$(tr -d '\0\n ' <"$pidfile")")
timeout 60 ip netns exec "$(host_ns alpha)" iperf3 -c "$B" -p 5201 -t 5 -f m || fail "iperf3 failed"

step "alpha's live status: qel_client --status (on alpha, as root)"
in_host alpha 15 "$QEL_CLIENT" --status || fail "alpha did not answer --status"
echo "--- the server's: qel_server --status"
in_host server 15 "$QEL_SERVER" --status || fail "the server did not answer --status"

step "alpha's scorecard (/var/log/qel_client.stats, rewritten every 60 seconds)"
# The first one is written at start; the one of the first full minute holds the traffic above.
scorecard=$(host_dir alpha)/var/log/qel_client.stats
first_card=$(cat "$scorecard" 2>/dev/null)
card_renewed() { [ -s "$scorecard" ] && [ "$(cat "$scorecard")" != "$first_card" ]; }
echo "waiting up to 70 s for the scorecard of the first full minute ..."
wait_for 70 card_renewed || fail "alpha's scorecard was not renewed within 70 s"
cat "$scorecard"

diagram=$(host_dir server)/var/log/qel.gv
png=$REPO/$BUILD/qel-demo-network.png
# A TCP link between the two clients' own LAN addresses: traffic no longer goes through the server.
direct_link() {
    ip netns exec "$(host_ns alpha)" ss -Htn state established dst "$(host_ip beta)" | grep -q .
}
if [ "$WAIT_DIRECT" -eq 1 ]; then
    step "Waiting for the direct link between alpha and beta"
    echo "alpha sends beta's traffic through the server until its mesh pass, which comes every"
    echo "30 to 300 seconds, opens a direct TCP link to beta on port 43439. A slow ping keeps"
    echo "traffic flowing meanwhile; this takes up to about 5 minutes."
    ip netns exec "$(host_ns alpha)" timeout 400 ping -n -q -i 1 -c 400 "$B" >/dev/null 2>&1 &
    QELT_PIDS+=("$!")
    if wait_for 330 direct_link; then
        echo "--- alpha's TCP links (the server is $(host_ip server), beta is $(host_ip beta)):"
        ip netns exec "$(host_ns alpha)" ss -tn state established
        echo "--- alpha's status: beta is direct now"
        in_host alpha 15 "$QEL_CLIENT" --status || fail "alpha did not answer --status"
        for c in alpha beta; do
            echo "--- $c's log about it:"
            grep -E "  - .*(attempting to connect to|received 'hello2' from)" "$(client_log "$c")" |
                grep -vF "$(host_ip server):" | tail -n 2
        done
    else
        fail "no direct link between alpha and beta within 330 s"
    fi

    step "The server's network diagram, rendered to PNG with Graphviz"
    echo "the server writes /var/log/qel.gv 5 minutes after its start ..."
    wait_for $((330 - (SECONDS - SERVER_STARTED))) test -s "$diagram" ||
        fail "no diagram within 330 s of the server's start"
    if [ -s "$diagram" ]; then
        if circo -Tpng -o "$png" "$diagram"; then
            echo "rendered the diagram: $png ($(wc -c <"$png") bytes; kept after the demo)"
        else
            fail "circo could not render the diagram"
        fi
    fi
else
    step "Not waited for: the direct link and the network diagram"
    if direct_link; then echo "(alpha already has a direct link to beta)"; fi
    echo "Clients first reach each other through the server. Every 30 to 300 seconds each"
    echo "client's mesh pass opens a direct TCP link (port 43439) to the peers it sent traffic"
    echo "to, and their traffic goes there from then on. The server writes its network diagram"
    echo "every 5 minutes. \"bash scripts/demo.sh --wait-direct\" waits for both (about 6 minutes"
    echo "more) and renders the diagram to $png."
fi

step "Stopping the clients (SIGTERM), then the server"
for c in "${CLIENTS[@]}"; do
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
