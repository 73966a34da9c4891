# shellcheck shell=bash
# Measuring helpers that the benchmark scripts share; source it. The variables it sets are read
# by those scripts.
# shellcheck disable=SC2034

# cpu_ticks PID — user + system clock ticks of the whole process (all its threads).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'; }

# median N... — the middle value (the mean of the two middle ones for an even count); "-" for none.
median() { printf '%s\n' "$@" | sort -g | awk 'NF { v[n++] = $1 } END { if (n == 0) { print "-"; exit } if (n % 2) print v[(n - 1) / 2]; else printf "%.2f\n", (v[n / 2 - 1] + v[n / 2]) / 2 }'; }

# ping_summary SENT — reads ping's output (SENT echoes) and prints "avg p90 max loss% min"
# (times in ms; "- - - 100% -" when no reply came back).
ping_summary() {
    awk -v sent="$1" '
        /time=/ { sub(/.*time=/, ""); t[n++] = $1 + 0 }
        END {
            if (n == 0) { print "- - - 100% -"; exit }
            mn = t[0]
            for (i = 0; i < n; i++) { s += t[i]; if (t[i] > mx) mx = t[i]; if (t[i] < mn) mn = t[i] }
            # p90: the smallest time that at least 90 % of the replies do not exceed.
            for (i = 1; i < n; i++) for (j = i; j > 0 && t[j - 1] > t[j]; j--) { x = t[j]; t[j] = t[j - 1]; t[j - 1] = x }
            k = int(0.9 * n + 0.999999) - 1; if (k < 0) k = 0
            printf "%.2f %.2f %.2f %d%% %.2f\n", s / n, t[k], mx, 100 * (sent - n) / sent, mn
        }'
}

# bench_build DIR TARGET... — builds the targets in DIR; a new DIR is configured RelWithDebInfo
# first, an existing one is built as it stands (another tree's build is measured as it is).
bench_build() {
    local dir=$1 launcher=()
    shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
        cmake -S "$(dirname "${BASH_SOURCE[0]}")/.." -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${launcher[@]}" >/dev/null || return 1
    fi
    cmake --build "$dir" -j2 --target "$@" >/dev/null
}

# other_cpus CPU — every CPU but CPU, as a list for taskset and qel_relay_load ("0,1,3").
other_cpus() { seq 0 $(($(nproc) - 1)) | grep -vx "$1" | paste -sd, -; }

# relay_setup NAME — for the scripts around the relay driver: builds qel_server and
# qel_relay_load in BUILD_DIR and sets DRIVER, SERVER (unless set), NCPU, SERVER_CPU (default the
# last CPU) and DRIVER_CPUS (default every other one). NAME starts the error messages.
relay_setup() {
    bench_build "$BUILD_DIR" qel_server qel_relay_load || { echo "$1: build failed"; return 1; }
    DRIVER=$BUILD_DIR/tests/qel_relay_load
    SERVER=${SERVER:-$BUILD_DIR/qel_server}
    NCPU=$(nproc)
    [ "$NCPU" -ge 2 ] || { echo "$1: needs at least two CPUs"; return 1; }
    SERVER_CPU=${SERVER_CPU:-$((NCPU - 1))}
    DRIVER_CPUS=${DRIVER_CPUS:-$(other_cpus "$SERVER_CPU")}
}
