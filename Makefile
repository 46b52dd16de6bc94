# The two commands of the README:
#   make run    install what is needed, build, and bring up the virtual router
#               lab: the router's LAN and WAN come up against a LAN client and an ISP
#   make test   install what is needed, build both variants, run every test
# and a few more: build, build-asan, demo, bench, fast-test, clean.

SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The VM stage's kernel and initramfs, fetched once for both builds.
VM_DIR ?= $(CURDIR)/$(BUILD)/vm

# Debian packages the build, the tests and the demonstration use.
PACKAGES := cmake ninja-build g++ make pkg-config liblmdb-dev libgtest-dev libgmock-dev \
	libbenchmark-dev libcrypt-dev util-linux dnsmasq-base iptables jq iproute2 busybox hyperfine time procps \
	qemu-system-x86 kmod xz-utils
PACKAGES += libnl-3-dev libnl-genl-3-dev hostapd wpasupplicant iw openssl  # wireless stations and the site survey (nl80211)
PACKAGES += radvd wide-dhcpv6-client wide-dhcpv6-server  # IPv6: router advertisements, DHCPv6 client and server
PACKAGES += openvpn inadyn frr openssl  # VPN client/server, dynamic DNS, routing daemons and their tests
PACKAGES += hostapd wpasupplicant iw  # wireless: the access points, the test station, radio setup
PACKAGES += conntrack  # connection tracking checks of the firewall tests
PACKAGES += ppp pppoe xl2tpd pptpd pptp-linux  # PPP WAN links and their peers in the VM stage
PACKAGES += iperf3  # measured shaping of real traffic in the VM stage (QoS)
PACKAGES += dropbear-bin cron snmpd snmp mactelnet-server mactelnet-client \
	igmpproxy python3  # remote access, cron, SNMP, IGMP proxy tests (python3: UDP and multicast peers)

.PHONY: all deps build build-asan test fast-test run demo bench clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "== installing:" $$missing; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get install -y --no-install-recommends $$missing || { apt-get update && apt-get install -y --no-install-recommends $$missing; }; \
	else echo "== packages: all present"; fi

build: deps
	@echo "== release build in $(BUILD)/ (static executables in $(BUILD)/bin)"
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVICE_STATIC=ON -DSERVICE_VM_DIR=$(VM_DIR) > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@echo "== sanitizer build in $(ASAN_BUILD)/ (AddressSanitizer, UndefinedBehaviorSanitizer)"
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSERVICE_SANITIZE=ON -DSERVICE_BENCH=OFF -DSERVICE_VM_DIR=$(VM_DIR) > /dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test: build build-asan
	@echo "== tests (sanitizer build, each case in its own sandbox)"
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 300
	@echo "== tests (release build)"
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

# The fast stage only: the release build's tests without the virtual machine.
fast-test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure -LE vm

# The main job: the virtual router lab (a LAN client, the router, an ISP),
# with the router's LAN and WAN coming up, and a tour of what it does. It
# lives in a sandbox and leaves nothing behind. SHELL_IN_LAB=1 keeps the lab
# up after the tour and opens a shell in the router (exit leaves).
SHELL_IN_LAB ?=
run: build
	@tests/lab/run.sh $(BUILD)/bin $(if $(filter-out 0,$(SHELL_IN_LAB)),--shell)

# A tour of the dispatcher, the store and the user-script hooks.
demo: build
	@tests/demo/run.sh $(BUILD)/bin

bench: build
	@bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
