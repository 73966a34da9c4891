#!/usr/bin/env bash
# The whole test run: dependencies, a RelWithDebInfo build with the unit and
# end-to-end tests, then a sanitizer build with the unit tests and the overlay
# scenario end to end, then the fuzz targets for a bounded time.
# Exits non-zero when any step or test fails.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# Two cores at most: the build machines are small.
JOBS=2

bash scripts/install-deps.sh

# A compiler cache left by earlier runs on this machine shortens the builds; nothing depends on it.
LAUNCHER=()
if command -v ccache >/dev/null; then
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

echo "== build (RelWithDebInfo) =="
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}"
cmake --build build -j"$JOBS"

echo "== tests: unit and end-to-end =="
ctest --test-dir build --output-on-failure

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON "${LAUNCHER[@]}"
# Only the unit test binaries: the sanitized run covers the unit label.
cmake --build build-asan -j"$JOBS" --target qel_common_tests qel_server_tests qel_client_tests

echo "== tests: unit, sanitized =="
ctest --test-dir build-asan -L unit --output-on-failure

echo "== end-to-end overlay, sanitized programs =="
cmake --build build-asan -j"$JOBS" --target qel_server qel_client
# Every report goes to a file (a sanitized program may run where its console is not seen);
# any file there fails the step.
asan_logs=$(mktemp -d /tmp/qel-asan-logs.XXXXXX)
ASAN_OPTIONS="log_path=$asan_logs/asan:detect_leaks=1" UBSAN_OPTIONS="log_path=$asan_logs/ubsan:print_stacktrace=1" \
    bash tests/e2e/test_overlay.sh build-asan/qel_server build-asan/qel_client
if compgen -G "$asan_logs/*" >/dev/null; then
    echo "sanitizer reports from the overlay scenario:"
    cat "$asan_logs"/*
    exit 1
fi
rm -rf "$asan_logs"

echo "== fuzz targets =="
bash scripts/fuzz.sh

echo "== all tests passed =="
