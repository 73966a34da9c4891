#!/usr/bin/env bash
# Builds the server and the relay load driver, then runs the relay benchmark once and prints
# its figures. Everything stays on loopback; the run is bounded by its --seconds (default 10)
# plus join and drain limits.
#
# Usage: bench/relay_bench.sh [BUILD_DIR] [-- qel_relay_load options]
#   e.g. bench/relay_bench.sh build-bench -- --clients 100 --seconds 10 --size 1400
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD_DIR=build-bench
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
    BUILD_DIR=$1
    shift
fi
[ "${1:-}" = "--" ] && shift

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target qel_server qel_relay_load >/dev/null

echo "== relay benchmark: $(nproc) cores, $("$BUILD_DIR"/qel_server --version 2>/dev/null | head -n 1) =="
exec "$BUILD_DIR/tests/qel_relay_load" --server "$BUILD_DIR/qel_server" "$@"
