#!/usr/bin/env bash
# The whole test run: dependencies, a RelWithDebInfo build with the unit and
# end-to-end tests, a sanitizer build with the unit tests and the overlay scenario
# end to end, and the fuzz targets for a bounded time.
#
# The end-to-end tests spend most of their time waiting on the programs' timers, so
# they run side by side (ctest -j) while the sanitized and the fuzz builds use the
# cores. Each of the two lines of work writes its own log; every stage prints its
# log as one block when it ends, and a table of the stages closes the run.
# Exits non-zero when any step or test fails.
set -euo pipefail

# Namespaces and TAP devices need root: say so now, not after minutes of building.
if [ "$(id -u)" -ne 0 ]; then
    echo "test: please run as root (for example: su -c 'bash scripts/test.sh')" >&2
    exit 1
fi

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# Two cores at most: the build machines are small.
JOBS=2
# End-to-end scripts that run at once; they mostly sleep, so more than the cores.
E2E_JOBS=${QEL_E2E_JOBS:-6}
LOGS=build-logs
RUN_STARTED=$SECONDS

# A compiler cache left by earlier runs on this machine shortens the builds; nothing depends on it.
LAUNCHER=()
if command -v ccache >/dev/null; then
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Whole builds from scratch: sources compiled in batches parse the Boost headers once per batch.
UNITY=(-DQEL_UNITY_BUILD=ON)
# Ninja compiles a target's sources while the libraries it links are still being built, so
# both cores stay busy through a build (the sanitized one took a third less time than with make).
export CMAKE_GENERATOR=Ninja

rm -rf "$LOGS"
mkdir -p "$LOGS"

# stage NAME COMMAND... — runs one step with its output in $LOGS/NAME.log, prints that
# log as one block when the step ends and records its time; fails when the step fails.
stage() {
    local name=$1 started=$SECONDS rc=0 cpu TIMEFORMAT='%U %S'; shift
    echo "-- $name: started"
    # CPU seconds (user, system) of the step and every process it waited for.
    cpu=$( { time "$@" >"$LOGS/$name.log" 2>&1; } 2>&1) || rc=$?
    {
        echo "== $name =="
        cat "$LOGS/$name.log"
        if [ $rc -eq 0 ]; then
            echo "-- $name: passed in $((SECONDS - started)) s"
        else
            echo "-- $name: FAILED (status $rc) after $((SECONDS - started)) s"
        fi
    } | flock "$LOGS" cat
    echo "$name $((SECONDS - started)) $rc ${cpu:-? ?}" >>"$LOGS/stages"
    return $rc
}

# Line tables are all that the tests read from debug information (backtraces); the full
# information costs a fifth of the main build, for the same code.
build_main() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        "${LAUNCHER[@]}" "${UNITY[@]}" &&
        cmake --build build -j"$JOBS"
}

ASAN_UNIT_TESTS=(qel_common_tests qel_server_tests qel_client_tests)
# One sanitized build serves the unit tests, the overlay scenario and the fuzz targets: clang
# with AddressSanitizer and UndefinedBehaviorSanitizer (libFuzzer's coverage counters on top
# change nothing for the tests), configured exactly as scripts/fuzz.sh configures it, so that
# the fuzz stage finds everything built. The libraries are compiled once for all three.
SANITIZED=build-fuzz
build_sanitized() {
    cmake -S . -B "$SANITIZED" -DCMAKE_CXX_COMPILER=clang++ -DQEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "${UNITY[@]}" "${LAUNCHER[@]}" &&
        cmake --build "$SANITIZED" -j"$JOBS" --target "${ASAN_UNIT_TESTS[@]}" qel_server qel_client qel_fuzz_targets
}

# Each unit test binary runs whole, once: a sanitized process takes a quarter of a second
# to start, which one process per test (as ctest runs them) paid 266 times. The main
# build's ctest still runs every test on its own.
asan_unit() {
    local t rc=0
    for t in "${ASAN_UNIT_TESTS[@]}"; do
        echo "== $t =="
        "$SANITIZED/tests/$t" --gtest_brief=1 || { echo "$t FAILED"; rc=1; }
    done
    return $rc
}

# Every report goes to a file (a sanitized program may run where its console is not seen);
# any file there fails the step.
asan_overlay() {
    local asan_logs
    asan_logs=$(mktemp -d /tmp/qel-asan-logs.XXXXXX)
    ASAN_OPTIONS="log_path=$asan_logs/asan:detect_leaks=1" UBSAN_OPTIONS="log_path=$asan_logs/ubsan:print_stacktrace=1" \
        bash tests/e2e/test_overlay.sh "$SANITIZED/qel_server" "$SANITIZED/qel_client" || { rm -rf "$asan_logs"; return 1; }
    if compgen -G "$asan_logs/*" >/dev/null; then
        echo "sanitizer reports from the overlay scenario:"
        cat "$asan_logs"/*
        rm -rf "$asan_logs"
        return 1
    fi
    rm -rf "$asan_logs"
}

# The sanitized build, its two test stages side by side (both mostly wait), then the fuzz
# stage, which goes on even when a sanitized stage failed, so that one run shows every fault.
sanitized_and_fuzz() {
    local rc=0 overlay
    if stage asan-build build_sanitized; then
        stage asan-overlay asan_overlay &
        overlay=$!
        stage asan-unit asan_unit || rc=1
        wait "$overlay" || rc=1
    else
        rc=1
    fi
    stage fuzz env QEL_UNITY_BUILD=ON bash scripts/fuzz.sh || rc=1
    return $rc
}

status=0
stage deps bash scripts/install-deps.sh || status=1
[ $status -eq 0 ] && { stage build build_main || status=1; }
if [ $status -eq 0 ]; then
    sanitized_and_fuzz &
    side=$!
    stage tests ctest --test-dir build -j"$E2E_JOBS" --output-on-failure || status=1
    wait "$side" || status=1
fi

echo "== stages =="
printf '%-14s %7s  %14s  %s\n' stage wall "CPU user+sys" result
while read -r name took rc user sys; do
    printf '%-14s %5s s  %6s+%6s s  %s\n' "$name" "$took" "${user%.*}" "${sys%.*}" \
        "$([ "$rc" = 0 ] && echo passed || echo "FAILED ($rc)")"
done <"$LOGS/stages"
echo "whole run: $((SECONDS - RUN_STARTED)) s"
if [ $status -ne 0 ]; then
    # The end of the output is what a CI summary shows: name the failed tests and checks here.
    if [ -f "$LOGS/tests.log" ]; then
        echo "== failed tests and checks =="
        sed -n '/The following tests FAILED/,/^Errors/p' "$LOGS/tests.log"
        grep -h -E '^\[[0-9:]+\] FAIL:|^\[  FAILED  \]|Failure$' "$LOGS"/*.log | head -n 40 || true
    fi
    echo "== FAILED: see the stages above (logs in $LOGS/) =="
    exit 1
fi
echo "== all tests passed =="
