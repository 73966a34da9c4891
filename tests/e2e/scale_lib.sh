# shellcheck shell=bash
# Helpers of the overlays of many clients (test_scale.sh, test_lists.sh, bench/scale.sh): client i
# is the host c<i> (three digits) whose real address ends in i + 1, so that its overlay address
# is 192.168.43.(i + 1). Source lib.sh first; the caller sets N, the number of such clients.

client_name() { printf 'c%03d' "$1"; }

# scale_lan COUNT — the LAN with the server host "srv" and the hosts of clients 1 to COUNT.
scale_lan() {
    local i
    lan_up || die "LAN namespace"
    add_host srv 1 || die "server host"
    for ((i = 1; i <= $1; i++)); do
        add_host "$(client_name "$i")" $((i + 1)) || die "client host $i"
    done
}

# scale_server COUNT — starts the server on "srv" (SERVER_LOG names its log) and configures
# clients 1 to COUNT for it.
scale_server() {
    local i
    server_start srv || die "server start"
    SERVER_LOG=$(server_log srv)
    for ((i = 1; i <= $1; i++)); do
        client_configure "$(client_name "$i")" srv
    done
}
client_overlay() { echo "192.168.43.$(($1 + 1))"; }

# client_loop NAME [PAUSE] — qel_client under a bounded restart loop like the shipped unit's
# (Restart=always, RestartSec=10s unless PAUSE is given); SIGTERM ends the client and the loop.
# shellcheck disable=SC2016
SCALE_LOOP='trap '\''kill -TERM "$c" 2>/dev/null; wait "$c"; exit 0'\'' TERM
for ((run = 0; run < 4; run++)); do
    "$0" & c=$!
    wait "$c"
    sleep "$1" & c=$!
    wait "$c"
done'
client_loop() {
    QELT_RUN_COUNT=$((QELT_RUN_COUNT + 1))
    run_in_host "$1" "$QELT_TMP/$1.console.$QELT_RUN_COUNT" /bin/bash -c "$SCALE_LOOP" "$QEL_CLIENT" "${2:-10}"
}

# client_has_address I — qel0 of client I carries its overlay address.
client_has_address() { [ "$(overlay_ip "$(client_name "$1")")" = "$(client_overlay "$1")" ]; }

# hosts_report [FIRST LAST] — reads the /etc/hosts of clients FIRST to LAST (1 to N) in one pass
# and prints the number of those whose block maps every other of the clients 1 to N to its name
# and holds SCALE_OTHERS lines more (clients outside that numbering, 0 by default), then the
# numbers of the others on one line.
hosts_report() {
    local i first=${1:-1} last=${2:-$N} files=()
    for ((i = first; i <= last; i++)); do files+=("$QELT_TMP/$(printf 'c%03d' "$i")/etc/hosts"); done
    awk -v n="$N" -v others="${SCALE_OTHERS:-0}" '
        function close_file() {
            if (file == "") return
            if (cnt == n - 1 && lines == n - 1 + others) ok++; else bad = bad " " own
        }
        FNR == 1 {
            close_file(); file = FILENAME
            match(FILENAME, /\/c[0-9]+\/etc\/hosts$/); own = substr(FILENAME, RSTART + 2, 3) + 0
            marker = "QEL HOST ENTRIES FOR 192.168.43." (own + 1)
            on = 0; cnt = 0; lines = 0; split("", seen)
        }
        $0 == "# START " marker { on = 1; next }
        $0 == "# STOP " marker { on = 0; next }
        on && $1 ~ /^192\.168\.43\./ {
            lines++; split($1, a, "."); k = a[4] - 1
            if (k != own && k >= 1 && k <= n && $2 == sprintf("qelt-c%03d", k) && !(k in seen)) { seen[k] = 1; cnt++ }
        }
        END { close_file(); print ok + 0; print bad }' "${files[@]}"
}
all_hosts_complete() { [ "$(hosts_report | head -n 1)" -eq "$N" ]; }
incomplete_hosts() { hosts_report | sed -n 2p; }

# all_of FIRST LAST CHECK — CHECK holds for every client from FIRST to LAST; stops at the
# first that fails, so that polling stays cheap.
all_of() {
    local first=$1 last=$2 check=$3 i
    for ((i = first; i <= last; i++)); do
        "$check" "$i" || return 1
    done
}

# count_missing CHECK [FIRST LAST] — the clients (1 to N by default) for which CHECK fails.
count_missing() {
    local check=$1 first=${2:-1} last=${3:-$N} i missing=""
    for ((i = first; i <= last; i++)); do
        "$check" "$i" || missing="$missing $i"
    done
    echo "${missing:- none}"
}

# client_logs FIRST LAST — the log files of clients FIRST to LAST.
client_logs() {
    local i
    for ((i = $1; i <= $2; i++)); do echo "$QELT_TMP/$(client_name "$i")/var/log/qel_client.log"; done
}
