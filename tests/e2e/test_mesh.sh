#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# Direct links, statistics and the network diagram between real programs. A server
# and three clients on the namespace LAN: alpha pings beta through the server until
# a mesh pass opens the direct alpha-beta link, after which the frames take it (the
# server relays nothing more) while the ping goes on; a peer list that names fewer
# of beta's addresses than alpha knows leaves the link alone; when alpha's end of
# the link is killed, the frames go through the server again at once. Scorecards,
# rate lines, the clients' reports and the diagram (rendered by Graphviz, with a
# client whose host name and OS name carry quotes, backslashes, record syntax and
# a line break) are checked along the way, and so is the operator's view: the status
# (text and JSON) shows beta direct and gamma relayed while the direct link is up and
# beta relayed once it failed, the status socket is root's only and answers a bad
# request with one error line, and the metrics files pass promtool's strict check.
#
# The clients start before the server and learn its name only once it runs, as at
# boot, so that their fifth statistics roll (the first report) comes a few seconds
# before the server's first diagram: the diagram then shows their traffic and links.
#
# Usage: test_mesh.sh [QEL_SERVER QEL_CLIENT]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qelt_init_with_programs "$@"
need_tools dot circo ss promtool python3 nft
lan_with_hosts server:1 alpha:11 beta:12 gamma:13 delta:14
SERVER_IP=$(host_ip server)
PORT=43439
SERVER_NAME=qel-hub

# No IPv6 on the devices and fixed neighbour entries on the overlay: the only frames on
# alpha's and beta's qel0 are then the pings of this test, which makes the counters exact.
for h in alpha beta gamma delta; do
    ip netns exec "$(host_ns "$h")" sysctl -qw net.ipv6.conf.default.disable_ipv6=1 net.ipv6.conf.all.disable_ipv6=1
done

# beta has three more addresses that sort below its LAN address (a LAN behind it that
# alpha reaches through it): the server's peer list names only those three, while
# beta's own hello2 and its link make alpha know four.
for a in 10.1.1.1 10.1.1.2 10.1.1.3; do ip -n "$(host_ns beta)" addr add "$a/32" dev eth0; done
ip -n "$(host_ns alpha)" route add 10.1.1.0/24 via "$(host_ip beta)"

# gamma's host name and OS name are hostile to the DOT text.
GAMMA_NAME=$'ga"m\\ma{x|y}<z>\nz'
# (/etc/os-release is a link into /usr: the private copy's link is replaced, never followed.)
rm -f "$(host_dir gamma)/etc/os-release" "$(host_dir gamma)/etc/issue"
printf '%s\n' 'PRETTY_NAME="Gamma \ OS {one|two} <three>"' 'ID=gamma' >"$(host_dir gamma)/etc/os-release"
# Names are looked up in the hosts' own /etc/hosts only; no query may leave for a real resolver.
for h in alpha beta gamma delta; do
    rm -f "$(host_dir "$h")/etc/resolv.conf"
    echo "nameserver 127.0.0.1" >"$(host_dir "$h")/etc/resolv.conf"
done

status_is() { [ "$QELT_LAST_STATUS" = "$1" ]; }
same() { [ -n "$1" ] && [ "$1" = "$2" ]; }
# between N LOW HIGH — N is a number from LOW to HIGH.
between() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
# grew_by OLD NEW MIN — both are numbers and NEW is at least MIN above OLD.
grew_by() { [[ "$1" =~ ^[0-9]+$ ]] && [[ "$2" =~ ^[0-9]+$ ]] && [ $(($2 - $1)) -ge "$3" ]; }
client_stats() { echo "$(host_dir "$1")/var/log/qel_client.stats"; }
server_stats() { echo "$(host_dir server)/var/log/qel_server.stats"; }
uuid_of() { sed -n "s/^$2_uuid=//p" "$(host_conf "$1")" | tail -n 1; }
gv_node() { echo "uuid_${1//-/_}"; }
ns_of() { host_ns "$1"; }

# configure_by_name CLIENT — the server given by a name that the host cannot resolve yet.
configure_by_name() {
    local conf
    conf=$(host_conf "$1")
    { echo "server=$SERVER_NAME"; echo; server_cipher_lines server; } >"$conf"
    chmod 600 "$conf"
}

# The established TCP links of the host's QEL port, as "local peer" pairs.
links_of() {
    ip netns exec "$(ns_of "$1")" ss -tnH state established "( sport = :$PORT or dport = :$PORT )" |
        awk '{ print $3, $4 }'
}
# direct_link HOST — the host's link that does not go to the server ("local peer").
direct_link() { links_of "$1" | grep -v " $SERVER_IP:$PORT\$" | grep -v "^$SERVER_IP:$PORT " | head -n 1; }
has_direct_link() { [ -n "$(direct_link "$1")" ]; }
lacks_direct_link() { [ -z "$(direct_link "$1")" ]; }
# bytes_sent HOST LOCAL PEER — the kernel's count of bytes sent on that connection.
bytes_sent() {
    ip netns exec "$(ns_of "$1")" ss -tniH state established src "$2" dst "$3" |
        grep -o 'bytes_sent:[0-9]*' | head -n 1 | cut -d: -f2
}
# relayed_to CLIENT — bytes the server has sent on its link to the client.
relayed_to() {
    local link
    link=$(links_of server | awk -v ip="$(host_ip "$1")" 'index($2, ip ":") == 1' | head -n 1)
    [ -n "$link" ] && bytes_sent server "${link% *}" "${link#* }"
}

# ping_count FROM ADDRESS COUNT — pings and adds what was sent to alpha's echo count.
SENT_BY_ALPHA=0
ping_count() {
    local out sent
    out=$(timeout 60 ip netns exec "$(ns_of "$1")" ping -n -q -c "$3" -i 0.2 -W 2 "$2" 2>&1)
    sent=$(sed -n 's/^\([0-9]*\) packets transmitted, \([0-9]*\) received.*/\1 \2/p' <<<"$out")
    [ "$1" = alpha ] && SENT_BY_ALPHA=$((SENT_BY_ALPHA + ${sent% *}))
    [ "${sent% *}" = "$3" ] && [ "${sent#* }" = "$3" ]
}

# status_of HOST [--json] — what the host's program prints for "--status".
status_of() {
    local program=$QEL_CLIENT
    [ "$1" = server ] && program=$QEL_SERVER
    in_host "$1" 15 "$program" --status "${@:2}"
}
# path_in_text FILE ADDRESS PATH — the status text's row for the peer at ADDRESS shows PATH.
path_in_text() { [ "$(awk -v a="$2" '$2 == a { print $3 }' "$1")" = "$3" ]; }
# json_check FILE EXPRESSION — the Python expression holds for the parsed JSON `d`.
json_check() { python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' "$@"; }
peer_json() { echo "[p for p in d['peers'] if p['address'] == '$1'][0]"; }
# metric FILE NAME LABEL — the value of the sample of NAME whose labels hold LABEL (a="b").
metric() { grep -F "$2{" "$1" | grep -F "$3" | awk '{ print $NF }' | head -n 1; }

rate_lines() { grep -o 'rate:.*' "$(client_log "$1")" 2>/dev/null; }
IDLE_TEXT="rate: 0.00 Bps (no qel varrel network traffic recorded)"

# ------------------------------------------------------------------ clients first, then the server

# The server's configuration (and cipher) exists before the clients can be configured.
server_start server --scorecard --graphviz || die "server did not start"
check "first server run stops" stop_pid "$SERVER_PID" 20
for h in alpha beta gamma delta; do configure_by_name "$h"; done

declare -A PID=()
for h in alpha beta; do
    client_start "$h" --scorecard --metrics_file /var/log/qel_client.prom
    PID[$h]=$QELT_LAST_PID
done
QELT_RUN_COUNT=$((QELT_RUN_COUNT + 1))
run_in_host gamma "$QELT_TMP/gamma.console.$QELT_RUN_COUNT" python3 -c 'import os, socket, sys
socket.sethostname(sys.argv[1])
os.execv(sys.argv[2], sys.argv[2:])' "$GAMMA_NAME" "$QEL_CLIENT" --scorecard
PID[gamma]=$QELT_LAST_PID
CLIENTS_STARTED=$SECONDS
for h in alpha beta gamma; do
    check "$h waits for the server's name" wait_for 20 file_has "$(client_log "$h")" "trying to reach the server again in"
done
# Some seconds between the clients' first roll and the server's diagram timer: the
# clients' first reports (fifth roll) then reach the server before its first diagram.
sleep 8
rm -f "$(server_log server)"
server_start server --scorecard --graphviz --metrics_file /var/log/qel_server.prom || die "server did not start again"
SERVER=$SERVER_PID
for h in alpha beta gamma delta; do echo "$SERVER_IP $SERVER_NAME" >>"$(host_hosts "$h")"; done

for h in alpha beta gamma; do
    check "$h raises qel0 once it reaches the server" wait_for 75 has_overlay_ip "$h"
done
A=$(overlay_ip alpha)
B=$(overlay_ip beta)
if [ -z "$A" ] || [ -z "$B" ]; then die "alpha or beta has no overlay address"; fi
MAC_A=$(ip -n "$(ns_of alpha)" -o link show dev qel0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
MAC_B=$(ip -n "$(ns_of beta)" -o link show dev qel0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
ip -n "$(ns_of alpha)" neigh replace "$B" lladdr "$MAC_B" dev qel0 nud permanent
ip -n "$(ns_of beta)" neigh replace "$A" lladdr "$MAC_A" dev qel0 nud permanent
log "alpha has $A, beta has $B; clients reached the server after $((SECONDS - CLIENTS_STARTED)) s"

UA=$(uuid_of alpha client)
UB=$(uuid_of beta client)
UG=$(uuid_of gamma client)
US=$(uuid_of server server)

# ------------------------------------------------------------------ through the server, then direct

# Until alpha's peer list names beta (the server gathers hellos for a moment first), alpha's
# frames to it go out unaddressed and count for no peer; the counts of this test are exact.
knows_peer() { grep -q "^$2 " "$(host_hosts "$1")"; }
# A client's first mesh pass is due 30 to 300 s after it starts, and these started a minute
# before the server came: it may fall within the relayed phase. Until that phase is counted,
# each client's links to anything but the server are refused at once (a refused pass just
# waits for the next one, which the wait for the direct link below allows for).
hold_direct_links() {
    for h in alpha beta; do
        ip netns exec "$(ns_of "$h")" nft -f - <<EOF || return 1
table inet qelt_hold {
    chain output {
        type filter hook output priority 0; policy accept;
        tcp dport $PORT ip daddr != $SERVER_IP reject with tcp reset
        meta nfproto ipv6 tcp dport $PORT reject with tcp reset
    }
}
EOF
    done
}
release_direct_links() {
    for h in alpha beta; do ip netns exec "$(ns_of "$h")" nft delete table inet qelt_hold; done
}
hold_direct_links || die "nftables cannot hold the direct links off"
check "alpha's peer list names beta" wait_for 20 knows_peer alpha "$B"
check "beta's peer list names alpha" wait_for 20 knows_peer beta "$A"
check "alpha pings beta through the server (10 of 10)" ping_count alpha "$B" 10
check "no direct link yet" [ -z "$(direct_link alpha)" ]
release_direct_links
# From now on a ping runs all the time, as the steady traffic of the test.
ip netns exec "$(ns_of alpha)" ping -n -q -i 0.5 -W 2 "$B" >"$QELT_TMP/steady-ping.out" 2>&1 &
STEADY_PING=$!
QELT_PIDS+=("$STEADY_PING")

# At most one mesh pass (30 to 300 s) after the first relayed frame, plus the connect.
check "a mesh pass opens the direct alpha-beta link" wait_for 320 has_direct_link alpha
LINK_UP=$((SECONDS - CLIENTS_STARTED))
log "direct link after $LINK_UP s: $(direct_link alpha)"
check "beta holds the same direct link" wait_for 5 has_direct_link beta
sleep 2
DIRECT=$(direct_link alpha)
relay_a0=$(relayed_to alpha)
relay_b0=$(relayed_to beta)
direct0=$(bytes_sent alpha "${DIRECT% *}" "${DIRECT#* }")
check "alpha pings beta across the direct link (10 of 10)" ping_count alpha "$B" 10
sleep 1
relay_a1=$(relayed_to alpha)
relay_b1=$(relayed_to beta)
direct1=$(bytes_sent alpha "${DIRECT% *}" "${DIRECT#* }")
log "server sent to alpha $relay_a0 -> $relay_a1, to beta $relay_b0 -> $relay_b1; alpha direct $direct0 -> $direct1"
check "the server relays nothing more to beta" same "$relay_b0" "$relay_b1"
check "the server relays nothing more to alpha" same "$relay_a0" "$relay_a1"
# 10 pings of 98 bytes each in 144-byte messages at least, plus the steady ping.
check "alpha's direct link carries the frames" grew_by "$direct0" "$direct1" 1440

# ------------------------------------------------------------------ the operator's view

G=$(overlay_ip gamma)
ST=$QELT_TMP/alpha.status
status_of alpha >"$ST"
check "alpha prints its status (status $?)" [ $? -eq 0 ]
status_of alpha --json >"$ST.json"
check "alpha prints its status as JSON (status $?)" [ $? -eq 0 ]
log "alpha's status with the direct link up:"
cat "$ST" "$ST.json"
check "alpha's status shows beta direct" path_in_text "$ST" "$B" direct
check "alpha's status shows gamma relayed" path_in_text "$ST" "$G" relayed
check "alpha's status shows its address and interface" grep -qx "address: $A on qel0" "$ST"
check "alpha's status shows its server link" grep -qE "^$SERVER_IP:$PORT +[0-9-]+ [0-9:]+Z +[0-9]+s ago\$" "$ST"
check "alpha's JSON: beta direct, with the frames each way" json_check "$ST.json" \
    "d['mode'] == 'client' and d['address'] == '$A' and $(peer_json "$B")['path'] == 'direct' and $(peer_json "$B")['out']['frames'] >= 20 and $(peer_json "$B")['in']['frames'] >= 20 and $(peer_json "$B")['name'] == 'qelt-beta'"
check "alpha's JSON: gamma relayed, its odd name intact" json_check "$ST.json" \
    "$(peer_json "$G")['path'] == 'relayed' and $(peer_json "$G")['name'] == r'''${GAMMA_NAME//$'\n'/?}'''"
check "alpha's JSON: the server link is up and heard" json_check "$ST.json" \
    "len(d['servers']) == 1 and d['servers'][0]['up_since'] > 0 and d['now'] - d['servers'][0]['last_heard'] < 60"
status_of server >"$QELT_TMP/server.status"
check "the server prints its status (status $?)" [ $? -eq 0 ]
status_of server --json >"$QELT_TMP/server.status.json"
check "the server prints its status as JSON (status $?)" [ $? -eq 0 ]
log "the server's status:"
cat "$QELT_TMP/server.status" "$QELT_TMP/server.status.json"
for h in alpha beta gamma; do
    check "the server's status lists $h with its link" \
        grep -qE "^[^ ].* $(overlay_ip "$h") +$(host_ip "$h"):[0-9]+ " "$QELT_TMP/server.status"
done
check "the server's JSON counts what it relayed from alpha" json_check "$QELT_TMP/server.status.json" \
    "[c for c in d['clients'] if c['address'] == '$A'][0]['relayed_from']['bytes'] >= 1440"

SOCK=$(host_dir alpha)/run/qel_client.sock
check "the status socket is root's alone ($(stat -c '%a %U %F' "$SOCK"))" [ "$(stat -c '%a %U %F' "$SOCK")" = "600 root socket" ]
in_host alpha 15 setpriv --reuid=65534 --regid=65534 --clear-groups "$QEL_CLIENT" --status >"$QELT_TMP/nobody.out" 2>&1
check "another user gets no status (status $?)" file_has "$QELT_TMP/nobody.out" "Permission denied (the status is for root only)"
ask_raw() {
    in_host alpha 15 python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect("/run/qel_client.sock")
s.sendall(sys.argv[1].encode())
out = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    out += chunk
sys.stdout.write(out.decode())' "$1"
}
ask_raw $'set path direct\n' >"$QELT_TMP/bad.out"
check "a malformed request gets one error line" [ "$(cat "$QELT_TMP/bad.out")" = 'error: unknown request (send "status" or "status json")' ]
ask_raw "$(head -c 300 /dev/zero | tr '\0' x)" >"$QELT_TMP/long.out"
check "an over-long request gets one error line" [ "$(cat "$QELT_TMP/long.out")" = "error: request longer than 64 bytes" ]
check "alpha still shows beta direct after them" path_in_text <(status_of alpha) "$B" direct

# ------------------------------------------------------------------ statistics and diagram

# gamma has had no traffic since it joined: its rate lines are the idle one at start-up,
# the busy form for its joining, one idle line after it, then silence.
idle_twice() { [ "$(rate_lines gamma | grep -cxF "$IDLE_TEXT")" -ge 2 ]; }
check "gamma logs its second idle rate line" wait_for 200 idle_twice

# reported HOST — the server logged the host's report with one direct link.
reported() {
    grep -qE -- "->$(host_ip "$1"):[0-9]+: received statistics from client \(mesh connections: 1," "$(server_log server)"
}
check "alpha reports its direct peer to the server" wait_for $((330 - (SECONDS - CLIENTS_STARTED))) reported alpha
mapfile -t GAMMA_RATES < <(rate_lines gamma)
GAMMA_LAST_RATE_AT=$(grep -F 'rate:' "$(client_log gamma)" | tail -n 1 | cut -c1-19)
GAMMA_SILENT=$(($(date +%s) - $(date -d "$GAMMA_LAST_RATE_AT" +%s)))
GV=$(host_dir server)/var/log/qel.gv
check "the server writes its diagram after 5 minutes" wait_for 30 test -s "$GV"
for layout in "dot -Tsvg" "circo -Tpng"; do
    $layout "$GV" >"$QELT_TMP/render.out" 2>"$QELT_TMP/render.err"
    rc=$?
    check "'$layout' renders the diagram (status $rc)" [ $rc -eq 0 ]
    check "'$layout' prints nothing on standard error" [ ! -s "$QELT_TMP/render.err" ]
    cat "$QELT_TMP/render.err"
done
cp "$GV" "$QELT_TMP/diagram.gv"
GVT=$QELT_TMP/diagram.gv
check "the diagram shows the server" file_has "$GVT" "$(gv_node "$US") [label=\"{QEL SERVER|"
for u in "$UA" "$UB" "$UG"; do
    check "the diagram links the server to client $u" file_has "$GVT" "$(gv_node "$US") -> $(gv_node "$u");"
done
alpha_label() { grep -F "$(printf '\t%s [label=' "$(gv_node "$UA")")" "$GVT"; }
check "alpha's node shows its traffic over the server" grep -qF "|server rx: " <(alpha_label)
check "alpha's node shows its traffic over the direct link" grep -qF "|mesh rx: " <(alpha_label)
check "alpha's node shows one direct link" grep -qF "|mesh connections: 1|" <(alpha_label)
check "the diagram draws the direct link alpha -> beta" file_has "$GVT" "$(printf '\t%s -> %s;' "$(gv_node "$UA")" "$(gv_node "$UB")")"
check "gamma's host name is escaped in its label" file_has "$GVT" 'ga\"m\\ma\{x\|y\}\<z\>?z'
check "gamma's OS name is escaped in its label" file_has "$GVT" 'Gamma \\ OS \{one\|two\} \<three\>'

check "beta reports its direct peer as well" wait_for 20 reported beta
check "each client reported once so far" [ "$(count_of "$(server_log server)" "received statistics from client")" -eq 3 ]

# Taken when the first reports came, before gamma's own report makes traffic again.
log "gamma's rate lines: $(printf '%s|' "${GAMMA_RATES[@]}")"
gamma_rates_ok() {
    local n=${#GAMMA_RATES[@]}
    [ "$n" -ge 3 ] && [ "${GAMMA_RATES[0]}" = "$IDLE_TEXT" ] && [ "${GAMMA_RATES[n - 1]}" = "$IDLE_TEXT" ] &&
        [ "$(printf '%s\n' "${GAMMA_RATES[@]:1:n-2}" | grep -cF "$IDLE_TEXT")" -eq 0 ] &&
        [[ "${GAMMA_RATES[1]}" == "rate: server_in="* ]]
}
check "gamma: idle at start, busy while joining, then one idle line" gamma_rates_ok
check "gamma: then silence, over a roll at least ($GAMMA_SILENT s)" [ "$GAMMA_SILENT" -ge 61 ]

# ------------------------------------------------------------------ a peer list leaves the link alone

client_start delta --scorecard
PID[delta]=$QELT_LAST_PID
check "delta joins, so the server sends a new peer list" wait_for 20 has_overlay_ip delta
sleep 2
check "alpha keeps its direct link to beta" [ "$(direct_link alpha)" = "$DIRECT" ]
check "alpha drops no link for unchanged addresses" file_lacks "$(client_log alpha)" "addresses have changed, connection will be dropped"

# ------------------------------------------------------------------ fallback

ip netns exec "$(ns_of alpha)" ss -K state established src "${DIRECT% *}" dst "${DIRECT#* }" >/dev/null 2>&1
check "alpha's end of the direct link is gone" wait_for 5 lacks_direct_link alpha
beta_relayed() { status_of alpha >"$ST.after" && path_in_text "$ST.after" "$B" relayed; }
check "alpha's status shows beta relayed once the direct link failed" wait_for 5 beta_relayed
status_of alpha --json >"$ST.after.json"
log "alpha's status after the direct link failed:"
cat "$ST.after" "$ST.after.json"
check "alpha's JSON shows beta relayed, its counts kept" json_check "$ST.after.json" \
    "$(peer_json "$B")['path'] == 'relayed' and $(peer_json "$B")['out']['frames'] >= 20"
# The kill resets beta's end too; until beta has read that, its answers still take the dead
# link (the steady ping may lose those), so the count of ten waits for it.
check "beta's end of the direct link is gone" wait_for 5 lacks_direct_link beta
relay_b2=$(relayed_to beta)
check "alpha pings beta through the server again at once (10 of 10)" ping_count alpha "$B" 10
relay_b3=$(relayed_to beta)
check "the server relays alpha's frames to beta again" grew_by "$relay_b2" "$relay_b3" 1440
check "alpha and beta tried one direct link at least" [ "$(
    for h in alpha beta; do
        status_of "$h" --json >"$QELT_TMP/$h.tries.json"
        python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(sum(p["direct_attempts"] for p in d["peers"]))' "$QELT_TMP/$h.tries.json"
    done | awk '{ s += $1 } END { print s }')" -ge 1 ]

kill_pid "$STEADY_PING" INT
wait_exit "$STEADY_PING" 5
steady=$(sed -n 's/^\([0-9]*\) packets transmitted, \([0-9]*\) received.*/\1 \2/p' "$QELT_TMP/steady-ping.out")
STEADY_SENT=${steady% *}
STEADY_RECEIVED=${steady#* }
SENT_BY_ALPHA=$((SENT_BY_ALPHA + STEADY_SENT))
log "steady ping: $STEADY_SENT sent, $STEADY_RECEIVED answered"
# Frames in flight on the killed link may be lost; nothing else may.
check "the steady ping ran for the whole test ($STEADY_SENT sent)" between "$STEADY_SENT" 100 100000
check "the steady ping went on throughout ($STEADY_RECEIVED of $STEADY_SENT)" \
    between "$STEADY_RECEIVED" $((STEADY_SENT - 2)) "$STEADY_SENT"

# ------------------------------------------------------------------ scorecards

# The next roll after the last ping writes the counts of all of them.
# value_of SCORECARD NAME — the variable's value after bash sources the scorecard.
# shellcheck source=/dev/null
value_of() { (set +u; source "$1" >/dev/null 2>&1 && printf '%s\n' "${!2}"); }
rolled_after() { [ "$(value_of "$1" timestamp_in_seconds)" -gt "$2" ]; }
NOW=$(date +%s)
for h in alpha beta gamma delta; do
    check "$h's scorecard is rewritten within a minute" wait_for 65 rolled_after "$(client_stats "$h")" "$NOW"
done
check "the server's scorecard is rewritten within a minute" wait_for 65 rolled_after "$(server_stats)" "$NOW"
for f in "$(client_stats alpha)" "$(client_stats beta)" "$(client_stats gamma)" "$(server_stats)"; do
    check "${f#"$QELT_TMP"/} is valid bash" bash -n "$f"
done
check "alpha's scorecard names the client mode" [ "$(value_of "$(client_stats alpha)" qel_mode)" = client ]
check "the server's scorecard names the server mode" [ "$(value_of "$(server_stats)" qel_mode)" = server ]
check "the server's scorecard belongs to its process" [ "$(value_of "$(server_stats)" qel_pid)" -gt 1 ]
tap_in=$(value_of "$(client_stats alpha)" total_tap_packets_received)
tap_out=$(value_of "$(client_stats beta)" total_tap_packets_sent)
direct_in=$(value_of "$(client_stats beta)" total_direct_packets_received)
check "alpha read exactly its $SENT_BY_ALPHA echo requests from qel0 (scorecard: $tap_in)" [ "$tap_in" = "$SENT_BY_ALPHA" ]
check "beta wrote them all but the lost ones into qel0 (scorecard: $tap_out)" \
    between "$tap_out" $((SENT_BY_ALPHA - 2)) "$SENT_BY_ALPHA"
check "beta received messages over the direct link (scorecard: $direct_in)" [ "${direct_in:-0}" -ge 20 ]
forwarded=$(value_of "$(server_stats)" total_server_packets_forwarded)
check "the server relayed frames (scorecard: $forwarded)" [ "${forwarded:-0}" -ge 20 ]
# Every message that the server wrote, and only those, was read by a client.
for unit in packets bytes; do
    written=$(value_of "$(server_stats)" "total_server_${unit}_sent")
    read_by_clients=0
    for h in alpha beta gamma delta; do
        n=$(value_of "$(client_stats "$h")" "total_server_${unit}_received")
        read_by_clients=$((read_by_clients + ${n:-0}))
    done
    check "the server counts the $unit it sent once ($written; the clients read $read_by_clients)" \
        same "$written" "$read_by_clients"
done

# ------------------------------------------------------------------ metrics files

# Written with the same roll as the scorecards just checked.
AM=$(host_dir alpha)/var/log/qel_client.prom
BM=$(host_dir beta)/var/log/qel_client.prom
SM=$(host_dir server)/var/log/qel_server.prom
for f in "$AM" "$BM" "$SM"; do
    promtool check metrics <"$f" >"$QELT_TMP/promtool.out" 2>&1
    rc=$?
    check "promtool accepts ${f#"$QELT_TMP"/} (status $rc, no remarks)" [ "$rc" -eq 0 -a ! -s "$QELT_TMP/promtool.out" ]
    cat "$QELT_TMP/promtool.out"
done
log "alpha's metrics file:"
cat "$AM"
log "the server's metrics file:"
cat "$SM"
sent_to_beta=$(metric "$AM" qel_peer_sent_frames_total "address=\"$B\"")
check "alpha's metrics count every frame it sent beta ($sent_to_beta of $SENT_BY_ALPHA)" [ "$sent_to_beta" = "$SENT_BY_ALPHA" ]
got_from_alpha=$(metric "$BM" qel_peer_received_frames_total "address=\"$A\"")
check "beta's metrics count alpha's frames ($got_from_alpha)" between "$got_from_alpha" $((SENT_BY_ALPHA - 2)) "$SENT_BY_ALPHA"
check "alpha's metrics match its scorecard" [ "$(awk '$1 == "qel_tap_read_frames_total" { print $2 }' "$AM")" = "$tap_in" ]
successes=$(($(awk '$1 == "qel_direct_link_successes_total" { print $2 }' "$AM") + $(awk '$1 == "qel_direct_link_successes_total" { print $2 }' "$BM")))
check "alpha and beta count the direct link that formed ($successes)" [ "$successes" -ge 1 ]
check "the server's metrics count its four client links" [ "$(metric "$SM" qel_links 'kind="client"')" = 4 ]
check "the server's metrics match its scorecard" [ "$(awk '$1 == "qel_forwarded_messages_total" { print $2 }' "$SM")" = "$forwarded" ]

# ------------------------------------------------------------------ the end

for h in beta gamma delta; do
    check "$h stops on SIGTERM" stop_pid "${PID[$h]}" 20
    check "$h exit status is 0" status_is 0
done
check "server stops on SIGTERM" stop_pid "$SERVER" 20
check "server exit status is 0" status_is 0
# alpha loses its last server link: scripts watching its log key on these two lines.
check "alpha ends when the server is gone" wait_exit "${PID[alpha]}" 30
check "alpha logs the error line as scripts expect it" file_has "$(client_log alpha)" \
    "Error in virtual void QEL::ClientHull::connection_failed(const TConnPtr&): errno -1"
check "alpha logs that no server link remains" file_has "$(client_log alpha)" "No connection remains to the QEL server."
finish
