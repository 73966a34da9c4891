#!/usr/bin/env bash
# The whole test run: dependencies, a RelWithDebInfo build with the unit and
# end-to-end tests, then a sanitizer build with the unit tests.
# Exits non-zero when any step or test fails.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# Two cores at most: the build machines are small.
JOBS=2

bash scripts/install-deps.sh

echo "== build (RelWithDebInfo) =="
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$JOBS"

echo "== tests: unit and end-to-end =="
ctest --test-dir build --output-on-failure

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON
# Only the unit test binaries: the sanitized run covers the unit label.
cmake --build build-asan -j"$JOBS" --target qel_common_tests qel_server_tests qel_client_tests

echo "== tests: unit, sanitized =="
ctest --test-dir build-asan -L unit --output-on-failure

echo "== all tests passed =="
