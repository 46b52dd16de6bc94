# The tour (see demo.sh): what the LAN client gets from the router.
section "what the LAN client gets"
if lease=$(lab lan-lease); then
    read -r lease_ip lease_gw lease_dns <<< "$lease"
    ok "a lease from the router's dnsmasq: $lease_ip, gateway $lease_gw, DNS $lease_dns"
else
    fail "no lease from the router's dnsmasq"
fi
name=www.isp.test
answer=$(lab run-in lan busybox nslookup "$name" "$LAN_IP" 2> /dev/null | awk '/^Name:/ {n = 1} n && /^Address/ {print $NF; exit}')
if [[ -n "$answer" ]]; then
    ok "$name resolved through the router ($LAN_IP): $answer"
else
    fail "$name not resolved through the router ($LAN_IP)"
fi
page=$(lab fetch lan 192.0.2.1 80 / | tr -d '\r')
seen=$(lab fetch lan 192.0.2.1 80 /cgi-bin/ip | tr -d '\r')
if [[ -n "$page" && "$seen" == "$WAN" ]]; then
    ok "a page from the ISP through NAT: \"$page\"; the ISP saw the request come from $seen (the router's WAN address)"
elif [[ -n "$page" ]]; then
    fail "a page from the ISP: \"$page\", but the ISP saw ${seen:-nothing}, not the router's WAN address $WAN"
else
    fail "no page from the ISP (http://192.0.2.1/) from the LAN client"
fi
