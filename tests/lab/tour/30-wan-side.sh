# The tour (see demo.sh): the WAN side is closed. Listeners on the router
# (ports 22 and 80, where its SSH and web interface would be) and on the LAN
# client (8080) answer the LAN; from the ISP, even with a route to the LAN
# through the router, nothing is answered.
section "what the ISP reaches"
listeners=()
for port in 22 80; do
    busybox nc -ll -p "$port" -e /bin/true < /dev/null > /dev/null 2>&1 &
    listeners+=($!)
done
# (ip netns exec becomes the listener: its pid is the one to end)
ip netns exec lan busybox nc -ll -p 8080 -e /bin/true < /dev/null > /dev/null 2>&1 &
listeners+=($!)
ip -n isp route add 192.168.1.0/24 via "$WAN" 2> /dev/null
for _ in $(seq 50); do lab connects lan "$LAN_IP" 80 && break; sleep 0.05; done
# (The attempts run side by side: each waits a second for an answer.)
targets=("$WAN:22" "$WAN:80" "192.168.1.100:8080") probes=()
for target in "${targets[@]}"; do
    lab connects isp "${target%:*}" "${target#*:}" &
    probes+=($!)
done
open=() closed=()
for i in "${!targets[@]}"; do
    if wait "${probes[$i]}"; then open+=("${targets[$i]}"); else closed+=("${targets[$i]}"); fi
done
if lab connects lan "$LAN_IP" 22 && lab connects lan "$LAN_IP" 80; then
    note "the router's ports 22 and 80 answer the LAN client"
fi
if ((${#open[@]} == 0)); then
    ok "connection attempts from the ISP to ${closed[*]} got no answer"
else
    fail "the ISP reached ${open[*]}"
fi
if lab run-in isp busybox ping -c 1 -W 1 "$WAN" > /dev/null 2>&1; then
    note "the router answers the ISP's ping (block_wan is 0)"
else
    ok "the router does not answer the ISP's ping"
fi
for p in "${listeners[@]}"; do kill "$p" 2> /dev/null; done
wait 2> /dev/null
