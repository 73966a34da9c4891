#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz and runs each for a bounded time (QEL_FUZZ_SECONDS, default 30) over its kept
# corpus in tests/fuzz/corpus. Exits non-zero when a target finds a fault; the input that
# found it is left in build-fuzz/findings/<target>/, to be kept in tests/fuzz/corpus/<target>/
# once the fault is fixed (the fuzz_replay tests of the fuzz build replay that corpus).
# QEL_FUZZ_JOBS targets (default 2) fuzz at the same time, each for its full time.
# QEL_UNITY_BUILD=ON compiles the sources in batches (faster for a build from scratch).
# Needs root: the message targets run in a private mount namespace.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
SECONDS_EACH=${QEL_FUZZ_SECONDS:-30}
JOBS=2
FUZZ_JOBS=${QEL_FUZZ_JOBS:-2}

LAUNCHER=()
if command -v ccache >/dev/null; then
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

echo "== build fuzz targets (clang, libFuzzer, ASan+UBSan) =="
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DQEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQEL_UNITY_BUILD="${QEL_UNITY_BUILD:-OFF}" "${LAUNCHER[@]}" >/dev/null
cmake --build build-fuzz -j"$JOBS" --target qel_fuzz_targets

echo "== fuzz: replay the kept corpus =="
ctest --test-dir build-fuzz -L fuzz --output-on-failure

targets=(frame server_messages client_messages config_line cache_file route_check hosts_block tap_offload tls_read)

# fuzz_one TARGET — fuzzes one target for its time; its summary or its fault lands in
# build-fuzz/fuzz_TARGET.result, and the status tells whether it found a fault.
fuzz_one() {
    local t=$1 work=build-fuzz/corpus/$1 findings=build-fuzz/findings/$1
    mkdir -p "$work" "$findings"
    if build-fuzz/tests/fuzz/fuzz_"$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$work" "tests/fuzz/corpus/$t" >"build-fuzz/fuzz_$t.log" 2>&1; then
        echo "$(grep -E '^stat::(number_of_executed_units|new_units_added)' "build-fuzz/fuzz_$t.log" | tr '\n' ' ')" \
            >"build-fuzz/fuzz_$t.result"
    else
        {
            echo "fuzz $t found a fault (input in $findings):"
            tail -n 60 "build-fuzz/fuzz_$t.log"
        } >"build-fuzz/fuzz_$t.result"
        return 1
    fi
}

echo "== fuzz ${#targets[@]} targets for ${SECONDS_EACH} s each, $FUZZ_JOBS at a time =="
declare -A pid_of=()
failed=0
for t in "${targets[@]}"; do
    # Start the next target once a slot is free.
    while [ "$(jobs -rp | wc -l)" -ge "$FUZZ_JOBS" ]; do sleep 1; done
    rm -f "build-fuzz/fuzz_$t.result"
    fuzz_one "$t" &
    pid_of[$t]=$!
done
for t in "${targets[@]}"; do
    wait "${pid_of[$t]}" || failed=1
    echo "== fuzz $t for ${SECONDS_EACH} s =="
    cat "build-fuzz/fuzz_$t.result"
done
exit $failed
