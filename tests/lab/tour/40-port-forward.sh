# The tour (see demo.sh): a port forward. A web server on the LAN client
# (port 8080), a forward of the WAN's port 80 to it stored and the firewall
# rebuilt: the ISP fetches the LAN client's page at the router's WAN address,
# and the LAN server sees the ISP's own address. Without the forward the
# port is closed again.
section "a port forward"
client=$(nvram get lan_ipaddr | sed 's/\.[0-9]*$/.100/')
isp_ip=192.0.2.1
if lab serve lan "$client" 8080 2> /dev/null; then
    nvram set forward_spec="web:on:tcp:80>$client:8080"
    step service firewall start
    page=$(lab fetch isp "$WAN" 80 / | tr -d '\r')
    seen=$(lab fetch isp "$WAN" 80 /cgi-bin/ip | tr -d '\r')
    if [[ "$page" == "the web server on lan" && "$seen" == "$isp_ip" ]]; then
        ok "forward web:on:tcp:80>$client:8080 stored, firewall rebuilt: the ISP fetched http://$WAN/:" \
            "\"$page\"; the LAN server saw $seen (the ISP's address)"
    elif [[ -n "$page" ]]; then
        fail "the ISP fetched \"$page\" at http://$WAN/, and the LAN server saw ${seen:-nothing}, not $isp_ip"
    else
        fail "forward_spec web:on:tcp:80>$client:8080, firewall rebuilt: no page for the ISP at http://$WAN/"
    fi
    nvram set forward_spec="web:off:tcp:80>$client:8080"
    step service firewall start
    if lab connects isp "$WAN" 80; then
        fail "the forward turned off, the ISP still reaches $WAN:80"
    else
        ok "the forward turned off (web:off), the firewall rebuilt: $WAN:80 is closed to the ISP again"
    fi
    nvram unset forward_spec
else
    fail "no web server on the LAN client ($client:8080)"
fi
