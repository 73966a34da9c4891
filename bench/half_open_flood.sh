#!/usr/bin/env bash
# The half-open flood of tests/e2e/test_flood.sh held for a minute before the genuine client
# comes (with link_security none, then tls): prints the client's join time, the joined
# clients' pings and the server's RSS growth under the flood.
#
# Usage (root): bash bench/half_open_flood.sh [QEL_SERVER QEL_CLIENT]
# The programs default to build/; the flood peer is build/tests/qel_flood_peer.
set -u
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FLOOD_WARMUP=60 FLOOD_SECONDS=100 exec bash "$REPO/tests/e2e/test_flood.sh" "$@"
