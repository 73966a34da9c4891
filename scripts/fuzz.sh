#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz and runs each for a bounded time (QEL_FUZZ_SECONDS, default 30) over its kept
# corpus in tests/fuzz/corpus. Exits non-zero when a target finds a fault; the input that
# found it is left in build-fuzz/findings/<target>/, to be kept in tests/fuzz/corpus/<target>/
# once the fault is fixed (the fuzz_replay tests of the fuzz build replay that corpus).
# Needs root: the message targets run in a private mount namespace.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
SECONDS_EACH=${QEL_FUZZ_SECONDS:-30}
JOBS=2

LAUNCHER=()
if command -v ccache >/dev/null; then
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

echo "== build fuzz targets (clang, libFuzzer, ASan+UBSan) =="
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DQEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${LAUNCHER[@]}" >/dev/null
cmake --build build-fuzz -j"$JOBS" --target qel_fuzz_targets

echo "== fuzz: replay the kept corpus =="
ctest --test-dir build-fuzz -L fuzz --output-on-failure

targets=(frame server_messages client_messages config_line cache_file route_check hosts_block tap_offload tls_read)
failed=0
for t in "${targets[@]}"; do
    work=build-fuzz/corpus/$t
    findings=build-fuzz/findings/$t
    mkdir -p "$work" "$findings"
    echo "== fuzz $t for ${SECONDS_EACH} s =="
    if build-fuzz/tests/fuzz/fuzz_"$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$work" "tests/fuzz/corpus/$t" >"build-fuzz/fuzz_$t.log" 2>&1; then
        grep -E '^stat::(number_of_executed_units|new_units_added)' "build-fuzz/fuzz_$t.log" | tr '\n' ' '
        echo
    else
        echo "fuzz $t found a fault (input in $findings):"
        tail -n 60 "build-fuzz/fuzz_$t.log"
        failed=1
    fi
done
exit $failed
