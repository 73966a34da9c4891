#!/usr/bin/env bash
# A whole overlay of N real clients (each in its own network namespace with its own /etc)
# joining one server, then rejoining after the server is stopped and started again. Runs
# the scale scenario of tests/e2e/test_scale.sh with N clients and prints its figures:
# join and rejoin time, list2 messages and bytes per join and per rejoin, the server's CPU
# seconds and peak memory, and the clients' memory.
#
# The server is killed (SIGKILL) before the rejoin, as a crash would; the test's new clients
# joining at the restart are left out here, so that the rejoin figures compare across runs.
# With QUIET (seconds, e.g. 600) the overlay then stays quiet that long, one more client says
# hello, and the list2 messages answering that hello are counted (whole-list refreshes are
# staggered per client, so the bound is about 2N + N/20), with the server's CPU meanwhile.
#
# Usage: bench/scale.sh N [BUILD_DIR] [QUIET]    (N from 8 to 250; as root)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
N=${1:?usage: bench/scale.sh N [BUILD_DIR] [QUIET]}
BUILD_DIR=${2:-build}
QUIET=${3:-0}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target qel_server qel_client >/dev/null

out=$(mktemp "/tmp/qel-scale-$$.XXXXXX")
trap 'rm -f "$out"' EXIT
echo "== scale benchmark: $N clients, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) =="
status=0
QELT_SCALE_CLIENTS=$N QELT_SCALE_NEW=0 QELT_SCALE_QUIET=$QUIET bash tests/e2e/test_scale.sh "$BUILD_DIR/qel_server" "$BUILD_DIR/qel_client" >"$out" 2>&1 ||
    status=$?
grep -E '^\[.*(FAIL|ok: )|passed, ' "$out" | sed 's/^/  /'

fig() { sed -n "s/.*[ =]$1=\([^ ]*\).*/\1/p; s/^SCALE $1=\([^ ]*\).*/\1/p" "$out" | head -n 1; }
per() { awk -v a="$1" -v n="$N" 'BEGIN { printf "%.1f", a / n }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k / 1024 }'; }
jm=$(fig join_list2_messages) jb=$(fig join_list2_bytes)
rm_=$(fig rejoin_list2_messages) rb=$(fig rejoin_list2_bytes)
echo
echo "clients                          $N"
echo "join time                        $(fig join_list_seconds) s to the server's first list with all N; $(fig join_seconds) s until the script saw every hosts block complete"
echo "rejoin time                      $(fig rejoin_list_seconds) s from the new server's start to its first list with all N; $(fig rejoin_seconds) s until the script saw every client back and complete (both include the clients' RestartSec=10s)"
echo "list2 per join                   $jm messages, $jb bytes ($(per "$jm") messages, $(per "$jb") bytes per client)"
echo "list2 per rejoin                 $rm_ messages, $rb bytes ($(per "$rm_") messages, $(per "$rb") bytes per client; bound 10 x N x ceil(N/20) = $(fig bound))"
echo "server CPU                       $(fig join_server_cpu_s) s for the join, $(fig rejoin_server_cpu_s) s for the rejoin (new process)"
echo "server memory (peak RSS)         $(mb "$(fig join_server_hwm_kb)") first run, $(mb "$(fig rejoin_server_hwm_kb)") after restart"
echo "client memory (RSS)              $(mb "$(fig client_rss_total_kb)") for $(fig clients_counted) clients, $(mb "$(fig client_rss_avg_kb)") each"
echo "hosts block writes               $(fig hosts_writes) for $(fig lists_sent) lists sent, whole or new entries (exits add one per client run)"
if [ "$QUIET" -gt 0 ]; then
    echo "one hello after $QUIET s of quiet   $(fig hello_after_quiet_list2_messages) list2 messages for $((N + 1)) clients (bound 2 x $((N + 1)) + $(((N + 20) / 20)) = $((2 * (N + 1) + (N + 20) / 20))); server CPU during the quiet: $(fig quiet_server_cpu_s) s"
fi
exit "$status"
