#!/usr/bin/env bash
# shellcheck disable=SC2317  # helpers are called through check
# UPnP port mapping against a real gateway: Debian's miniupnpd runs as the LAN's
# router in a namespace of its own (LAN side on the bridge, WAN side on a veth into
# another namespace of this test, with a public-range address to which nothing is
# ever sent), and the server behind it discovers it and maps its port. Shown: the
# skip line with --upnptimeout 0; discovery, the TCP and UDP mappings (lease and
# description) and their removal at shutdown; a permanent mapping to the server
# left untouched; a mapping of the port to another host warned about and left
# alone, also at shutdown, while the server's own leased mapping of the other
# protocol is still removed. upnpc (miniupnpc) inspects the gateway from the LAN.
#
# Usage: test_upnp.sh [QEL_SERVER QEL_CLIENT]
set -u
# shellcheck source=tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
QEL_SERVER=${1:-$QEL_SERVER}
qelt_init

[ -x "$QEL_SERVER" ] || die "program not found: $QEL_SERVER"
for tool in /usr/sbin/miniupnpd upnpc nft; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

lan_up || die "cannot create the LAN namespace"
add_host server 1 || die "cannot create host server"
add_host other 2 || die "cannot create host other"
SERVER_IP=$(host_ip server)
OTHER_IP=$(host_ip other)
ROUTER_IP=$QELT_SUBNET.254
WAN_IP=198.20.0.1
PORT=43439
DESCRIPTION="QEL Varrels server for 192.168.43.0/24"

# ------------------------------------------------------------------ the router

ROUTER_NS="qelt-$$-router"
WAN_NS="qelt-$$-wan"
ip netns add "$ROUTER_NS" || die "cannot create the router namespace"
QELT_NAMESPACES+=("$ROUTER_NS")
ip netns add "$WAN_NS" || die "cannot create the WAN namespace"
QELT_NAMESPACES+=("$WAN_NS")
{
    ip -n "$QELT_LAN_NS" link add p254 type veth peer name lan0 netns "$ROUTER_NS" &&
        ip -n "$QELT_LAN_NS" link set p254 master br0 up &&
        ip -n "$ROUTER_NS" link set lo up &&
        ip -n "$ROUTER_NS" addr add "$ROUTER_IP/24" dev lan0 &&
        ip -n "$ROUTER_NS" link set lan0 up &&
        ip -n "$ROUTER_NS" link add wan0 type veth peer name wan0 netns "$WAN_NS" &&
        ip -n "$ROUTER_NS" addr add "$WAN_IP/30" dev wan0 &&
        ip -n "$ROUTER_NS" link set wan0 up &&
        ip -n "$WAN_NS" link set wan0 up &&
        ip -n "$ROUTER_NS" route add default via 198.20.0.2 &&
        ip -n "$(host_ns server)" route add default via "$ROUTER_IP" &&
        ip -n "$(host_ns other)" route add default via "$ROUTER_IP"
} || die "cannot wire the router"

# The chains that miniupnpd's nftables backend fills.
ip netns exec "$ROUTER_NS" nft -f - <<'NFT' || die "cannot create the router's nftables tables"
table inet filter {
    chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
    chain miniupnpd { }
}
table inet nat {
    chain prerouting { type nat hook prerouting priority dstnat; policy accept; jump prerouting_miniupnpd; }
    chain postrouting { type nat hook postrouting priority srcnat; policy accept; jump postrouting_miniupnpd; }
    chain prerouting_miniupnpd { }
    chain postrouting_miniupnpd { }
}
NFT

LEASES=$QELT_TMP/router.leases
cat >"$QELT_TMP/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lan0
http_port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=no
system_uptime=yes
upnp_table_name=filter
upnp_nat_table_name=nat
lease_file=$LEASES
uuid=7f3c2a10-5b1e-4c6d-9e8f-0a1b2c3d4e5f
allow 1024-65535 0.0.0.0/0 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF

# router_start [LEASE LINE...] — (re)starts miniupnpd with these mappings in its table
# (lease file lines PROTOCOL:PORT:CLIENT:PORT:EXPIRY:DESCRIPTION; expiry 0 is permanent).
ROUTER_PID=""
router_start() {
    if [ -n "$ROUTER_PID" ]; then stop_pid "$ROUTER_PID" 10; fi
    : >"$LEASES"
    if [ $# -gt 0 ]; then printf '%s\n' "$@" >"$LEASES"; fi
    local before
    before=$(count_of "$QELT_TMP/miniupnpd.out" "HTTP listening on port 5000")
    ip netns exec "$ROUTER_NS" /usr/sbin/miniupnpd -d -f "$QELT_TMP/miniupnpd.conf" -P "$QELT_TMP/miniupnpd.pid" \
        >>"$QELT_TMP/miniupnpd.out" 2>&1 </dev/null &
    ROUTER_PID=$!
    QELT_PIDS+=("$ROUTER_PID")
    wait_for 10 count_above "$QELT_TMP/miniupnpd.out" "HTTP listening on port 5000" "$before"
}

# upnpc_other ARGS... — upnpc on the other host, straight to the gateway's description
# (its own discovery would cost two seconds a call).
upnpc_other() { timeout 20 ip netns exec "$(host_ns other)" upnpc -u "http://$ROUTER_IP:5000/rootDesc.xml" "$@" 2>&1; }

# mappings — the gateway's table as "PROTOCOL PORT CLIENT:PORT 'DESCRIPTION' LEASE", read from the LAN.
mappings() {
    upnpc_other -l |
        sed -n "s/^ *[0-9][0-9]* \([A-Z]*\) *\([0-9]*\)->\([0-9.:]*\) *\('[^']*'\) '[^']*' *\([0-9]*\)$/\1 \2 \3 \4 \5/p"
}
# mapping_of PROTOCOL — the table's line for our port and that protocol.
mapping_of() { mappings | awk -v p="$1" -v port="$PORT" '$1 == p && $2 == port'; }
no_mapping_of() { [ -z "$(mapping_of "$1")" ]; }
# lease_of PROTOCOL — the remaining lease of that mapping.
lease_of() { mapping_of "$1" | awk '{ print $NF }'; }

# upnp_server_run [OPTIONS...] — starts the server with UPnP as configured by the options
# and waits for its event loop; the pid lands in SERVER_PID and its log is fresh.
upnp_server_run() {
    rm -f "$(server_log server)"
    QELT_RUN_COUNT=$((QELT_RUN_COUNT + 1))
    run_in_host server "$QELT_TMP/server.console.$QELT_RUN_COUNT" "$QEL_SERVER" "$@"
    SERVER_PID=$QELT_LAST_PID
    wait_for 30 file_has "$(server_log server)" "running IO loop"
}
LOG() { server_log server; }
# between N LOW HIGH — N is a number from LOW to HIGH.
between() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
stops_cleanly() { stop_pid "$SERVER_PID" 20 && [ "$QELT_LAST_STATUS" = 0 ]; }

router_start || die "miniupnpd did not start: $(cat "$QELT_TMP/miniupnpd.out")"
check "upnpc finds the gateway from the LAN" \
    grep -q "ExternalIPAddress = $WAN_IP" <(timeout 20 ip netns exec "$(host_ns other)" upnpc -s 2>&1)

# ------------------------------------------------------------------ UPnP off by option

check "server with --upnptimeout 0 runs" upnp_server_run --upnptimeout 0
check "it logs the skip line" file_has "$(LOG)" "UPnP support is disabled; skipping"
check "it asks the gateway nothing" file_lacks "$(LOG)" "UPnP: LAN address"
check "the gateway's table stays empty" [ -z "$(mappings)" ]
check "server stops" stops_cleanly

# ------------------------------------------------------------------ an empty table

check "server with UPnP runs" upnp_server_run
check "discovery finds the gateway and its LAN address" file_has "$(LOG)" "UPnP: LAN address: $SERVER_IP"
check "the gateway's WAN address is read" file_has "$(LOG)" "UPnP: WAN address: $WAN_IP"
for p in TCP UDP; do
    check "the server logs its $p mapping" \
        file_has "$(LOG)" "UPnP: $p port mapping added for $WAN_IP:$PORT -> $SERVER_IP:$PORT"
    line=$(mapping_of "$p")
    log "gateway: $line"
    check "the $p mapping points to the server with the description" \
        [ "${line% *}" = "$p $PORT $SERVER_IP:$PORT '$DESCRIPTION'" ]
    lease=$(lease_of "$p")
    check "the $p mapping is leased for a day ($lease s left)" between "$lease" 86001 86400
done
check "the renewal is a day and 15 s away" \
    file_has "$(LOG)" "UPnP: setting up a timer to renew the port mappings in 86415 seconds"
check "server stops" stops_cleanly
check "the shutdown removes the TCP mapping" no_mapping_of TCP
check "the shutdown removes the UDP mapping" no_mapping_of UDP

# ------------------------------------------------------------------ a permanent mapping to the server

router_start "TCP:$PORT:$SERVER_IP:$PORT:0:kept by the operator" || die "miniupnpd did not restart"
check "the gateway holds the permanent TCP mapping" [ "$(lease_of TCP)" = 0 ]
check "server with UPnP runs" upnp_server_run
check "the server leaves the permanent mapping as it is" file_has "$(LOG)" \
    "UPnP: permanent TCP port mapping already exists for $PORT -> $SERVER_IP:$PORT; no need to modify"
check "the server adds the UDP mapping" file_has "$(LOG)" "UPnP: UDP port mapping added for"
check "the server adds no TCP mapping" file_lacks "$(LOG)" "UPnP: TCP port mapping added for"
check "server stops" stops_cleanly
check "the permanent TCP mapping is still there" \
    [ "$(mapping_of TCP)" = "TCP $PORT $SERVER_IP:$PORT 'kept by the operator' 0" ]
check "the UDP mapping is removed" no_mapping_of UDP

# ------------------------------------------------------------------ the port mapped to another host

# Besides, a leased TCP mapping to the server, as an earlier run of it leaves behind.
router_start "TCP:$PORT:$SERVER_IP:$PORT:$(($(date +%s) + 3600)):$DESCRIPTION" || die "miniupnpd did not restart"
check "another host maps the UDP port to itself" \
    grep -q "is redirected to internal $OTHER_IP:$PORT" \
    <(upnpc_other -e elsewhere -a "$OTHER_IP" "$PORT" "$PORT" UDP 3600)
FOREIGN=$(mapping_of UDP)
check "server with UPnP runs" upnp_server_run
check "the server warns that the UDP port does not map to it" file_has "$(LOG)" \
    "UPnP: UDP WAN port $PORT->$OTHER_IP:$PORT does not map to $SERVER_IP:$PORT. Cannot use or modify UPnP port mapping."
check "the server adds no mapping" file_lacks "$(LOG)" "port mapping added for"
check "the other host's mapping is left alone" [ "$(mapping_of UDP | cut -d"'" -f1-2)" = "$(cut -d"'" -f1-2 <<<"$FOREIGN")" ]
check "server stops" stops_cleanly
check "the other host's mapping survives the shutdown" \
    [ "$(mapping_of UDP | cut -d"'" -f1-2)" = "UDP $PORT $OTHER_IP:$PORT 'elsewhere" ]
check "the server's own leased TCP mapping is removed at shutdown" no_mapping_of TCP
check "the server logs that removal" file_has "$(LOG)" "UPnP: successfully deleted mapping for TCP port $PORT"

finish
