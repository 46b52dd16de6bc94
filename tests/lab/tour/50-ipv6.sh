# The tour (see demo.sh): IPv6 with a delegated prefix. The ISP advertises
# its /64 on the WAN link (radvd) and delegates a /56 to the router's DUID
# (Debian's DHCPv6 server); the router's DHCPv6 client takes it, radvd puts
# a /64 of it on the LAN, the LAN client takes an address there and reaches
# the ISP (no NAT: the ISP sees the client's own address), and the ISP
# cannot open a connection to the client.
section "IPv6 with a delegated prefix"
isp6=2001:db8:ffff::1 pd=2001:db8:1200::
missing=$(for p in dhcp6s dhcp6c radvd; do command -v "$p" > /dev/null || printf '%s ' "$p"; done)
if [[ -n "$missing" ]]; then
    note "IPv6 left out: ${missing% } not installed"
else
    # The ISP: its address, and its daemons under names of their own (the
    # router stops its dhcp6s and radvd by name).
    ip -n isp addr add "$isp6/64" dev eth0 nodad
    ip netns exec isp sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/forwarding'
    ip netns exec lan sh -c 'echo 2 > /proc/sys/net/ipv6/conf/eth0/accept_ra'
    mac=$(nvram get et0macaddr | tr 'A-F' 'a-f')
    [[ -s /etc/wide-dhcpv6/dhcp6sctlkey ]] ||
        { head -c 32 /dev/urandom | base64 > /etc/wide-dhcpv6/dhcp6sctlkey; chmod 600 /etc/wide-dhcpv6/dhcp6sctlkey; }
    printf 'option domain-name-servers 2001:db8:ffff::53;\ninterface eth0 { allow rapid-commit; };\n%s\n' \
        "host router { duid 00:03:00:01:$mac; prefix $pd/56 infinity; };" > /run/lab/isp/dhcp6s.conf
    printf 'interface eth0 {\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n MaxRtrAdvInterval 4;\n prefix 2001:db8:ffff::/64 { };\n};\n' \
        > /run/lab/isp/radvd.conf
    # The router: the DHCPv6 client's hook, and IPv6 on.
    printf '#!/bin/sh\nexec /sbin/service dhcp6c_state main\n' > /sbin/dhcp6c-state
    chmod 700 /sbin/dhcp6c-state
    for kv in ipv6_enable=1 ipv6_typ=ipv6pd ipv6_pf_len=56 radvd_enable=1 dhcp6s_enable=0; do nvram set "$kv"; done
    step service ipv6 start
    step service firewall start
    ip netns exec isp "$(lab host-program isp radvd)" -C /run/lab/isp/radvd.conf -p /run/lab/isp/radvd.pid 2>> "$errs"
    ip netns exec isp "$(lab host-program isp dhcp6s)" -c /run/lab/isp/dhcp6s.conf -P /run/lab/isp/dhcp6s.pid eth0 2>> "$errs"
    step service dhcp6c start
    for _ in $(seq 150); do [[ "$(nvram get ipv6_prefix)" == "$pd" ]] && break; sleep 0.1; done
    got=$(nvram get ipv6_prefix)
    if [[ "$got" == "$pd" ]]; then
        ok "the ISP delegated $pd/56 to the router's DHCPv6 client; the LAN has $(nvram get ipv6_rtr_addr)/64"
        # The LAN client's address of the delegated /64 (asking for an
        # advertisement again every 2.5 s; its IPv4 route put back then).
        client6=
        for i in $(seq 100); do
            client6=$(ip -n lan -6 -o addr show dev eth0 scope global | grep -v deprecated |
                awk -v p="${pd%::}:0:" 'index($4, p) == 1 {sub("/.*", "", $4); print $4; exit}')
            [[ -n "$client6" ]] && break
            if ((i % 25 == 0)); then
                ip -n lan link set eth0 down; ip -n lan link set eth0 up
                ip -n lan route replace default via "$(nvram get lan_ipaddr)" dev eth0 onlink
            fi
            sleep 0.1
        done
        if [[ -n "$client6" ]]; then
            # The ISP routes the delegated prefix to the router's link-local address.
            ll=$(ip -6 -o addr show dev "$(nvram get wan_ifname)" scope link | awk '{sub("/.*", "", $4); print $4; exit}')
            ip -n isp -6 route replace "$pd/56" via "$ll" dev eth0
            # The router's default route from the ISP's advertisement.
            for _ in $(seq 50); do ip -6 route show default | grep -q . && break; sleep 0.1; done
            note "the router's IPv6 $(ip -6 route show default | head -1 | sed 's/ proto.*//;s/ *$//')"
            lab serve isp "[$isp6]" 8080 2> /dev/null
            lab serve lan "[$client6]" 8080 2> /dev/null
            seen=$(lab fetch lan "$isp6" 8080 /cgi-bin/ip | tr -d '\r')
            # (busybox httpd gives an IPv6 peer in brackets)
            if [[ "$seen" == "[$client6]" ]]; then
                ok "the LAN client took $client6 and fetched a page from the ISP ($isp6): the ISP saw" \
                    "the client's own address $seen"
            else
                fail "the LAN client took $client6 but no page from the ISP at [$isp6]:8080 (the ISP saw ${seen:-nothing})"
            fi
            if ! lab connects lan "$client6" 8080; then
                fail "the LAN client's own server on [$client6]:8080 does not answer"
            elif lab connects isp "$client6" 8080; then
                fail "the ISP reached the LAN client at [$client6]:8080"
            else
                ok "the ISP's connection attempt to the LAN client's server at [$client6]:8080 got no answer"
            fi
        else
            fail "the LAN client took no address in $pd/64 from the router's advertisements"
        fi
    else
        fail "no prefix delegated to the router by the ISP (ipv6_prefix=${got:-unset})"
    fi
    step service dhcp6c stop
    step service radvd stop
fi
