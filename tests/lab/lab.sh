#!/bin/bash
# The virtual router lab: a router with a LAN client and an ISP, in network
# namespaces inside one sandbox (tests/sandbox/sandbox). Everything it makes
# lives in the sandbox and is gone when the sandbox ends; `down` takes it
# apart earlier.
#
#   router  this script's own network namespace: where `service` runs, with
#           ixp0 facing the LAN client and ixp1 facing the ISP
#   lan     a LAN client: eth0 (peer of ixp0), $LAB_LAN_CLIENT, default
#           route via the router's LAN address
#   isp     the upstream: eth0 (peer of ixp1) with $LAB_ISP_ADDR and
#           $LAB_ISP_DNS2; dnsmasq as its DHCP server (range $LAB_ISP_RANGE,
#           router $LAB_ISP_GW, DNS $LAB_ISP_DNS, domain $LAB_ISP_DOMAIN,
#           lease $LAB_LEASE s) and DNS server (www.$LAB_ISP_DOMAIN is the
#           ISP itself), and busybox httpd on port 80
#
# Commands:
#   lab.sh up                    bring the lab up (namespaces, links, the ISP's
#                                servers; udhcpc and the firmware tools made
#                                available, see below)
#   lab.sh down                  stop the lab's servers, remove its namespaces
#   lab.sh defaults              the router's store for the lab: restore_defaults,
#                                then every key of LAB_KEYS that is still unset
#   lab.sh run-in NS CMD [ARG]...  run a command in a namespace (router: here)
#   lab.sh add-host NAME         another namespace (loopback up)
#   lab.sh add-link NS1 IF1 NS2 IF2 [ADDR1/LEN [ADDR2/LEN]]
#                                a veth pair between two namespaces, up, with
#                                optional addresses
#   lab.sh isp-dns ADDR...       the DNS servers the ISP hands out from now on
#                                (the client sees them at its next renew)
#   lab.sh isp-domain NAME       the same for the domain
#   lab.sh renew | release       ask the router's DHCP client to renew / to give
#                                its lease back (SIGUSR1 / SIGUSR2)
#   lab.sh client-pid            the pid of the router's DHCP client, once it
#                                went to the background with its lease
#   lab.sh wait-key KEY VALUE [SECONDS]  wait until the store holds KEY=VALUE
#   lab.sh wait-wan [SECONDS]    wait until wanup is 1 (default 10 s)
#   lab.sh show                  what came up, in a few lines
#   lab.sh lan-lease             the LAN client asks the router's DHCP server for
#                                a lease; prints "ADDRESS ROUTER DNS" (its own
#                                address stays $LAB_LAN_CLIENT)
#   lab.sh fetch NS ADDR PORT PATH  an HTTP GET from a namespace; prints the body
#   lab.sh connects NS ADDR PORT  status 0 when a TCP connection from the
#                                namespace is answered within a second
#   lab.sh host-program NS PROG  the path of a host's copy of PROG, to run
#                                under a name of its own (see below)
#   lab.sh serve NS ADDR PORT    a web server (busybox httpd) in a host's
#                                namespace, up when this returns: / says
#                                "the web server on NS", /cgi-bin/ip shows the
#                                address the request came from
#
# The ISP's web server has /cgi-bin/ip, a page that shows the address the
# request came from (behind NAT: the router's WAN address).
#
# Programs: the firmware's DHCP client `udhcpc` is Debian's busybox applet
# (a link /usr/local/sbin/udhcpc -> /bin/busybox when no udhcpc is on PATH);
# the firmware's own tools that Debian lacks (gratarp, ledtool, wl, vconfig)
# are the sandbox's recording stub (calls in /.sandbox/stubs/<name>.log).
#
# Hosts run their daemons under names of their own (`host_program isp
# dnsmasq` is dnsmasq-isp): they share the router's process table, and the
# router stops its daemons by name.
#
# Every address can be changed through the environment before `up`.
set -euo pipefail

: "${LAB_DIR:=/run/lab}"
: "${LAB_ISP_ADDR:=192.0.2.1/24}"
: "${LAB_ISP_GW:=192.0.2.1}"
: "${LAB_ISP_DNS:=192.0.2.1}"
: "${LAB_ISP_DNS2:=192.0.2.53/24}"
: "${LAB_ISP_RANGE:=192.0.2.50,192.0.2.60,255.255.255.0}"
: "${LAB_ISP_DOMAIN:=isp.test}"
: "${LAB_LEASE:=120}"
: "${LAB_LAN_CLIENT:=192.168.1.100/24}"
: "${LAB_LAN_GW:=192.168.1.1}"
: "${LAB_STUBS:=gratarp ledtool wl vconfig}"

# Keys the lab's router needs, set by `defaults` when restore_defaults left
# them unset.
LAB_KEYS=(
    lan_ifname=br0 "lan_ifnames=ixp0" lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0
    lan_gateway=0.0.0.0 lan_proto=dhcp lan_stp=0 router_name=tarvix
    wan_proto=dhcp wan_ifname=ixp1 wan_ifnames=ixp1 wan_ifname2=ixp1 wan_hostname=
    wan_gateway=0.0.0.0 wan_dns= mtu_enable=0 wan_mtu=1500 dnsmasq_enable=1 ipv6_enable=0
)

die() { echo "lab: $*" >&2; exit 1; }
need_sandbox() {
    [[ "${SANDBOX:-}" == 1 ]] || die "run me inside the sandbox (tests/sandbox/sandbox -- $0 $*)"
    [[ $(id -u) == 0 ]] || die "must run as root"
}

ns_exec() {  # ns cmd...
    local ns=$1; shift
    if [[ "$ns" == router ]]; then "$@"; else ip netns exec "$ns" "$@"; fi
}

add_host() {
    local name=$1
    [[ "$name" != router ]] || return 0
    ip netns list | grep -qw "$name" || ip netns add "$name"
    ip -n "$name" link set lo up
}

add_link() {  # ns1 if1 ns2 if2 [addr1 [addr2]]
    local ns1=$1 if1=$2 ns2=$3 if2=$4 a1=${5:-} a2=${6:-}
    local side1=() side2=()
    [[ "$ns1" == router ]] || side1=(netns "$ns1")
    [[ "$ns2" == router ]] || side2=(netns "$ns2")
    ip link add "$if1" "${side1[@]}" type veth peer name "$if2" "${side2[@]}"
    ns_exec "$ns1" ip link set "$if1" up
    ns_exec "$ns2" ip link set "$if2" up
    [[ -z "$a1" ]] || ns_exec "$ns1" ip addr add "$a1" dev "$if1"
    [[ -z "$a2" ]] || ns_exec "$ns2" ip addr add "$a2" dev "$if2"
}

write_isp_options() {  # dns... (domain from $LAB_DIR/isp/domain)
    local dns=$1; shift
    for d in "$@"; do dns="$dns,$d"; done
    printf 'option:dns-server,%s\noption:domain-name,%s\n' "$dns" "$(cat "$LAB_DIR/isp/domain")" \
        > "$LAB_DIR/isp/dhcp-opts.new"
    mv "$LAB_DIR/isp/dhcp-opts.new" "$LAB_DIR/isp/dhcp-opts"
    echo "$dns" > "$LAB_DIR/isp/dns"
}

reload_isp() {
    local pid
    pid=$(cat "$LAB_DIR/isp/dnsmasq.pid" 2>/dev/null) || return 0
    kill -HUP "$pid"
}

install_programs() {
    if ! command -v udhcpc > /dev/null; then
        ln -sfn /bin/busybox /usr/local/sbin/udhcpc
    fi
    local stub
    stub="$(dirname "$(readlink -f /sbin/service)")/stub"
    for p in $LAB_STUBS; do
        command -v "$p" > /dev/null && continue
        [[ -x "$stub" ]] && cp "$stub" "/usr/local/sbin/$p"
    done
}

# The hosts share the router's process table (the sandbox has one PID
# namespace), and the router stops its daemons by name: a host runs its
# programs under names of its own (dnsmasq-isp), out of the router's reach.
host_program() {  # host program -> the path of the host's copy
    local copy="$LAB_DIR/bin/$2-$1"  # busybox-isp still runs as busybox
    if [[ ! -x "$copy" ]]; then
        mkdir -p "$LAB_DIR/bin"
        cp "$(command -v "$2")" "$copy"
    fi
    echo "$copy"
}

# DIR/cgi-bin/ip: a page that shows the address the request came from.
who_page() {
    mkdir -p "$1/cgi-bin"
    printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\n%%s\\n" "$REMOTE_ADDR"\n' > "$1/cgi-bin/ip"
    chmod 0755 "$1/cgi-bin/ip"
}

up() {
    mkdir -p "$LAB_DIR/isp/www" "$LAB_DIR/lan"
    install_programs

    add_host lan
    add_host isp
    add_link router ixp0 lan eth0 "" "$LAB_LAN_CLIENT"
    ip -n lan route add default via "$LAB_LAN_GW" dev eth0 onlink
    add_link router ixp1 isp eth0 "" "$LAB_ISP_ADDR"
    ip -n isp addr add "$LAB_ISP_DNS2" dev eth0
    ip link set ixp0 down  # the LAN start brings its ports up
    ip link set ixp1 down  # the WAN start brings its port up

    echo "$LAB_ISP_DOMAIN" > "$LAB_DIR/isp/domain"
    write_isp_options "$LAB_ISP_DNS"
    echo "the ISP's web server" > "$LAB_DIR/isp/www/index.html"
    who_page "$LAB_DIR/isp/www"
    local isp_ip=${LAB_ISP_ADDR%/*}
    ip netns exec isp "$(host_program isp dnsmasq)" --conf-file=/dev/null --no-resolv --no-hosts --user=root \
        --interface=eth0 --bind-interfaces --dhcp-authoritative \
        --dhcp-range="$LAB_ISP_RANGE,$LAB_LEASE" --dhcp-option=option:router,"$LAB_ISP_GW" \
        --dhcp-optsfile="$LAB_DIR/isp/dhcp-opts" --dhcp-leasefile="$LAB_DIR/isp/leases" \
        --host-record="www.$LAB_ISP_DOMAIN,$isp_ip" \
        --pid-file="$LAB_DIR/isp/dnsmasq.pid" --log-facility="$LAB_DIR/isp/dnsmasq.log" --log-dhcp \
        < /dev/null > /dev/null 2>&1
    ip netns exec isp "$(host_program isp busybox)" httpd -p "$isp_ip:80" -h "$LAB_DIR/isp/www" < /dev/null > /dev/null 2>&1
    # The servers are up when their ports answer.
    for _ in $(seq 100); do
        ip netns exec isp ss -lntu 2>/dev/null | grep -q ":80 " && [[ -s "$LAB_DIR/isp/dnsmasq.pid" ]] && return 0
        sleep 0.05
    done
    die "the ISP's servers did not come up"
}

down() {
    local pid
    pid=$(cat "$LAB_DIR/isp/dnsmasq.pid" 2>/dev/null) && kill "$pid" 2>/dev/null || true
    pkill_ns isp
    pkill_ns lan
    for n in $(ip netns list | awk '{print $1}'); do ip netns del "$n"; done
    ip link del ixp0 2>/dev/null || true
    ip link del ixp1 2>/dev/null || true
    rm -rf "$LAB_DIR"
}

# The processes of one namespace, each ended by its id.
pkill_ns() {
    local ns=$1 p
    ip netns list | grep -qw "$ns" || return 0
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
}

defaults() {
    service restore_defaults start > /dev/null 2>&1 || true
    local kv
    for kv in "${LAB_KEYS[@]}"; do
        nvram get "${kv%%=*}" > /dev/null 2>&1 || nvram set "$kv"
    done
}

# The router's DHCP client once it is in the background: with its lease it
# forks, and its child (a session leader) rewrites the pid file.
client_pid() {
    local pid sid stat i
    for ((i = 0; i < 200; ++i)); do
        pid=$(cat /var/run/udhcpc.pid 2>/dev/null) || pid=
        # (the process may be gone between two reads: the parent of the fork)
        stat=$(cat "/proc/${pid:-none}/stat" 2>/dev/null) || stat=
        sid=$(sed 's/^.*) //' <<< "$stat" | awk '{print $4}')
        [[ -n "$pid" && "$sid" == "$pid" ]] && { echo "$pid"; return 0; }
        sleep 0.05
    done
    die "no DHCP client in the background (pid file: ${pid:-none}; $(ps -o pid,sid,comm -C udhcpc 2>&1 | tr '\n' ' '))"
}

wait_key() {  # key value seconds
    local key=$1 want=$2 secs=${3:-10} i
    for ((i = 0; i < secs * 20; ++i)); do
        [[ "$(nvram get "$key" 2>/dev/null)" == "$want" ]] && return 0
        sleep 0.05
    done
    echo "lab: $key is \"$(nvram get "$key" 2>/dev/null)\", not \"$want\", after ${secs}s" >&2
    return 1
}

show() {
    local br ports
    br=$(nvram get lan_ifname 2>/dev/null || echo br0)
    if ip link show "$br" > /dev/null 2>&1; then
        ports=$(bridge link show 2>/dev/null | awk -v b="$br" '$0 ~ "master " b {sub(":", "", $2); sub("@.*", "", $2); printf "%s ", $2}')
        printf '  LAN  %-5s %s  ports: %s\n' "$br" \
            "$(ip -4 -o addr show dev "$br" | awk '{print $4}' | head -1)" "${ports:-none}"
    else
        printf '  LAN  %s not up\n' "$br"
    fi
    local wan
    wan=$(nvram get wan_ifname 2>/dev/null || echo ixp1)
    printf '  WAN  %-5s %s  (%s, lease %ss)\n' "$wan" \
        "$(ip -4 -o addr show dev "$wan" 2>/dev/null | awk '{print $4}' | head -1)" \
        "$(nvram get wan_proto 2>/dev/null)" "$(nvram get wan_lease 2>/dev/null)"
    printf '       gateway %s, DNS %s, domain %s, wanup=%s\n' "$(nvram get wan_gateway 2>/dev/null)" \
        "$(nvram get wan_get_dns 2>/dev/null)" "$(nvram get wan_get_domain 2>/dev/null)" "$(nvram get wanup 2>/dev/null)"
    printf '  resolver files: %s: %s | %s: %s\n' /tmp/resolv.conf "$(tr '\n' ' ' < /tmp/resolv.conf 2>/dev/null)" \
        /tmp/resolv.dnsmasq "$(tr '\n' ' ' < /tmp/resolv.dnsmasq 2>/dev/null)"
    echo "  routes:"
    ip -4 route show | sed 's/^/    /'
}

# One-shot DHCP client on the LAN client: the lease is written down by its
# script, the interface is left as it is.
lan_lease() {
    local script="$LAB_DIR/lan/lease.sh" out="$LAB_DIR/lan/lease"
    printf '#!/bin/sh\n[ "$1" = bound ] && echo "$ip $router $dns" > %s\nexit 0\n' "$out" > "$script"
    chmod 0755 "$script"
    rm -f "$out"
    ip netns exec lan "$(host_program lan busybox)" udhcpc -i eth0 -q -n -f -t 5 -T 1 -s "$script" > /dev/null 2>&1 || true
    [[ -s "$out" ]] || return 1
    cat "$out"
}

fetch() {  # ns addr port path
    printf 'GET %s HTTP/1.0\r\n\r\n' "$4" | ns_exec "$1" busybox nc -w 3 "$2" "$3" 2> /dev/null |
        sed '1,/^\r\{0,1\}$/d'
}

serve() {  # ns addr port
    local ns=$1 addr=$2 port=$3 www="$LAB_DIR/$1/www-$3"
    [[ "$ns" != router ]] || die "serve: a host's namespace, not the router's"
    who_page "$www"
    echo "the web server on $ns" > "$www/index.html"
    ip netns exec "$ns" "$(host_program "$ns" busybox)" httpd -p "$addr:$port" -h "$www" < /dev/null > /dev/null 2>&1
    local _
    for _ in $(seq 100); do
        ip netns exec "$ns" ss -lnt 2>/dev/null | grep -q "$addr:$port " && return 0
        sleep 0.05
    done
    die "the web server on $ns ($addr:$port) did not come up"
}

connects() {  # ns addr port
    ns_exec "$1" busybox nc -w 1 "$2" "$3" < /dev/null > /dev/null 2>&1
}

cmd=${1:-}
[[ -n "$cmd" ]] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 1; }
shift
need_sandbox "$cmd"
case "$cmd" in
    up) up ;;
    down) down ;;
    defaults) defaults ;;
    run-in) [[ $# -ge 2 ]] || die "usage: lab.sh run-in NS CMD [ARG]..."; ns=$1; shift; ns_exec "$ns" "$@" ;;
    add-host) [[ $# -eq 1 ]] || die "usage: lab.sh add-host NAME"; add_host "$1" ;;
    add-link) [[ $# -ge 4 ]] || die "usage: lab.sh add-link NS1 IF1 NS2 IF2 [ADDR1/LEN [ADDR2/LEN]]"; add_link "$@" ;;
    isp-dns) [[ $# -ge 1 ]] || die "usage: lab.sh isp-dns ADDR..."; write_isp_options "$@"; reload_isp ;;
    isp-domain) [[ $# -eq 1 ]] || die "usage: lab.sh isp-domain NAME"; echo "$1" > "$LAB_DIR/isp/domain"
        read -r -a dns < <(tr ',' ' ' < "$LAB_DIR/isp/dns"); write_isp_options "${dns[@]}"; reload_isp ;;
    client-pid) client_pid ;;
    renew) kill -USR1 "$(client_pid)" ;;
    release) kill -USR2 "$(client_pid)" ;;
    wait-key) [[ $# -ge 2 ]] || die "usage: lab.sh wait-key KEY VALUE [SECONDS]"; wait_key "$@" ;;
    wait-wan) wait_key wanup 1 "${1:-10}" ;;
    show) show ;;
    lan-lease) lan_lease ;;
    fetch) [[ $# -eq 4 ]] || die "usage: lab.sh fetch NS ADDR PORT PATH"; fetch "$@" ;;
    host-program) [[ $# -eq 2 ]] || die "usage: lab.sh host-program NS PROG"; host_program "$@" ;;
    serve) [[ $# -eq 3 ]] || die "usage: lab.sh serve NS ADDR PORT"; serve "$@" ;;
    connects) [[ $# -eq 3 ]] || die "usage: lab.sh connects NS ADDR PORT"; connects "$@" ;;
    *) die "unknown command $cmd (run lab.sh without arguments for help)" ;;
esac
