# shellcheck shell=bash
# Measuring helpers that the benchmark scripts share; source it. The variables it sets are read
# by those scripts.
# shellcheck disable=SC2034

# cpu_ticks PID — user + system clock ticks of the whole process (all its threads).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'; }

# median N... — the middle value (the mean of the two middle ones for an even count); "-" for none.
median() { printf '%s\n' "$@" | sort -g | awk 'NF { v[n++] = $1 } END { if (n == 0) { print "-"; exit } if (n % 2) print v[(n - 1) / 2]; else printf "%.2f\n", (v[n / 2 - 1] + v[n / 2]) / 2 }'; }

# An awk function for the helpers below: p90(a, n) sorts a[0..n-1] and returns the smallest value
# that at least 90 % of them do not exceed.
AWK_P90='
    function p90(a, n,    i, j, x) {
        for (i = 1; i < n; i++) for (j = i; j > 0 && a[j - 1] > a[j]; j--) { x = a[j]; a[j] = a[j - 1]; a[j - 1] = x }
        i = int(0.9 * n + 0.999999) - 1; return a[i < 0 ? 0 : i] }'

# ping_summary SENT — reads ping's output (SENT echoes) and prints "avg p90 max loss% min"
# (times in ms; "- - - 100% -" when no reply came back).
ping_summary() {
    awk -v sent="$1" "$AWK_P90"'
        /time=/ { sub(/.*time=/, ""); t[n++] = $1 + 0 }
        END {
            if (n == 0) { print "- - - 100% -"; exit }
            mn = t[0]
            for (i = 0; i < n; i++) { s += t[i]; if (t[i] > mx) mx = t[i]; if (t[i] < mn) mn = t[i] }
            printf "%.2f %.2f %.2f %d%% %.2f\n", s / n, p90(t, n), mx, 100 * (sent - n) / sent, mn
        }'
}

# one_way_delays SENDER RECEIVER — from two captures (`tcpdump -n -tt` of echo requests and
# replies, one in the pinging host and one in the pinged one, on one clock) prints "avg p90 avg
# p90": the requests' time from sender to receiver, then the replies' time back, in ms ("- - - -"
# when no echo was seen in both).
one_way_delays() {
    awk "$AWK_P90"'
        function key() { if (!match($0, /ICMP echo (request|reply), id [0-9]+, seq [0-9]+/)) return ""
                         return substr($0, RSTART, RLENGTH) }
        FNR == NR { k = key(); if (k != "") sender[k] = $1; next }
        { k = key(); if (k == "" || !(k in sender)) next
          if (k ~ /request/) { d = 1000 * ($1 - sender[k]); f[nf++] = d; sf += d }
          else { d = 1000 * (sender[k] - $1); r[nr++] = d; sr += d } }
        END { if (nf == 0 || nr == 0) { print "- - - -"; exit }
              printf "%.2f %.2f %.2f %.2f\n", sf / nf, p90(f, nf), sr / nr, p90(r, nr) }' "$1" "$2"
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
