#!/bin/bash
# Peer lists under steady traffic: 40 clients join one after another, each pinging the one that
# joined before it every 0.1 s from its start. Once 20 and again once 40 have joined (lists of
# exactly 20 and 40 entries end with an empty message): every client's hosts block names all
# the others; the clients applied exactly the lists the server sent (one apply per list,
# however many messages it took), none of them by the fallback wait, each within a second of
# its last message; and every apply rewrote the hosts block or found it unchanged, a rewrite
# for every list that brought a new peer.
#
# Usage: test_lists.sh QEL_SERVER QEL_CLIENT
set -u
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/e2e/scale_lib.sh
. "$(dirname "$0")/scale_lib.sh"
qelt_init_with_programs "$@"
need_tools ping

LAST=40
T0=$SECONDS
scale_lan "$LAST"
scale_server "$LAST"
log "$LAST client hosts ready in $((SECONDS - T0)) s"

# Lists sent, one per receiving client, in the whole server log.
lists_sent() {
    awk '/sending the (peer list of|[0-9]+ new entr)/ { for (i = 1; i < NF; i++) if ($i == "to") n += $(i + 1) }
        END { print n + 0 }' "$SERVER_LOG"
}
# count_in_logs TEXT — lines holding TEXT in the logs of clients 1 to N.
count_in_logs() { client_logs 1 "$N" | xargs cat | grep -cF -- "$1"; }
lists_applied() { count_in_logs "applying the peer list of"; }
all_lists_applied() { [ "$(lists_applied)" -eq "$(lists_sent)" ]; }
# The longest time, in ms, from a list message to the apply that follows it, in any client log.
slowest_apply_ms() {
    client_logs 1 "$N" | xargs awk '
        function t(s,   a) { split(s, a, ":"); return a[1] * 3600 + a[2] * 60 + a[3] }
        FNR == 1 { last = -1 }
        /received a new list of peers/ { last = t($2) }
        /applying the peer list of/ && last >= 0 { d = t($2) - last; if (d > worst) worst = d }
        END { printf "%d\n", worst * 1000 }'
}

stage() {
    N=$1
    wait_for 60 all_hosts_complete
    check "$N clients: every hosts block names all $((N - 1)) others (incomplete:$(incomplete_hosts))" all_hosts_complete
    wait_for 10 all_lists_applied
    local sent applied writes unchanged counts previous="" i
    # One reading of all four counts: a list that arrives between the greps would count in some
    # of them and not in others, so they are read again until two readings agree.
    for ((i = 0; i < 20; i++)); do
        counts="$(lists_sent) $(lists_applied) $(count_in_logs "bytes) to /etc/hosts") $(count_in_logs "no changes made to /etc/hosts")"
        [ "$counts" = "$previous" ] && break
        previous=$counts
        sleep 0.5
    done
    read -r sent applied writes unchanged <<<"$counts"
    check "$N clients: lists applied ($applied) = lists sent ($sent)" [ "$applied" -eq "$sent" ]
    check "$N clients: no list waited for its end" [ "$(count_in_logs "no more of the peer list came")" -eq 0 ]
    check "$N clients: slowest apply $(slowest_apply_ms) ms after its list's last message (at most 1000)" \
        [ "$(slowest_apply_ms)" -le 1000 ]
    check "$N clients: hosts rewrites ($writes) and unchanged blocks ($unchanged) add up to the lists applied" \
        [ $((writes + unchanged)) -eq "$applied" ]
    echo "LISTS clients=$N lists_sent=$sent lists_applied=$applied hosts_writes=$writes unchanged=$unchanged"
}

# join I — starts client I, waits for its address, and starts its pings to the client before it
# (client 1 pings client 2, which is not there yet: traffic all the same).
join() {
    local name peer
    name=$(client_name "$1")
    peer=$(($1 > 1 ? $1 - 1 : 2))
    client_start "$name"
    wait_for 30 client_has_address "$1" || die "client $1 got no address"
    run_in_host "$name" "$QELT_TMP/$name.ping" ping -n -q -i 0.1 -c 1500 -W 1 "$(client_overlay "$peer")"
}

for ((i = 1; i <= 20; i++)); do join "$i"; done
stage 20
# Up to 20 clients every list is the whole list and adds a peer for everyone: only client 1's
# first list (itself alone) leaves its block unchanged.
check "20 clients: a hosts rewrite for every list but client 1's first" \
    [ "$(count_in_logs "bytes) to /etc/hosts")" -eq $(($(lists_applied) - 1)) ]
for ((i = 21; i <= LAST; i++)); do join "$i"; done
stage "$LAST"
finish
