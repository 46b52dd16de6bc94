# The tour (see demo.sh): what came up on the router.
section "the router"
br=$(nvram get lan_ifname 2> /dev/null)
ports=$(bridge link show 2> /dev/null | awk -v b="$br" '$0 ~ "master " b {sub(":", "", $2); sub("@.*", "", $2); printf "%s ", $2}')
lan_addr=$(ip -4 -o addr show dev "$br" 2> /dev/null | awk '{print $4}' | head -1)
if [[ -n "$lan_addr" ]]; then
    ports=${ports% }
    ok "LAN  $br $lan_addr, ports: ${ports:-none}"
else
    fail "LAN  $br has no address"
fi
wan_if=$(nvram get wan_ifname 2> /dev/null)
wan_addr=$(ip -4 -o addr show dev "$wan_if" 2> /dev/null | awk '{print $4}' | head -1)
if [[ "$(nvram get wanup 2> /dev/null)" == 1 && -n "$wan_addr" ]]; then
    ok "WAN  $wan_if $wan_addr by $(nvram get wan_proto) from the ISP: gateway $(nvram get wan_gateway)," \
        "DNS $(nvram get wan_get_dns), lease $(nvram get wan_lease) s"
else
    fail "WAN  $wan_if is not up (wanup=$(nvram get wanup 2> /dev/null), address ${wan_addr:-none})"
fi
note "$(ip -4 route show default | head -1 | sed 's/ *$//'); firewall: $(iptables-save 2> /dev/null | grep -c '^-A') rules"
