# shellcheck shell=bash
# Measuring helpers that the benchmark scripts share; source it.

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
