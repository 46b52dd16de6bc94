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
PACKAGES += miniupnpd-iptables miniupnpc  # the UPnP daemon (netfilter build; it installs no service of its own) and the LAN client of its tests
PACKAGES += libnl-3-dev libnl-genl-3-dev hostapd wpasupplicant iw openssl  # wireless stations and the site survey (nl80211)
PACKAGES += radvd wide-dhcpv6-client wide-dhcpv6-server  # IPv6: router advertisements, DHCPv6 client and server
PACKAGES += openvpn inadyn frr openssl  # VPN client/server, dynamic DNS, routing daemons and their tests
PACKAGES += hostapd wpasupplicant iw  # wireless: the access points, the test station, radio setup
PACKAGES += conntrack  # connection tracking checks of the firewall tests
PACKAGES += ppp pppoe xl2tpd pptpd pptp-linux  # PPP WAN links and their peers in the VM stage
PACKAGES += iperf3  # measured shaping of real traffic in the VM stage (QoS)
PACKAGES += dropbear-bin cron snmpd snmp mactelnet-server mactelnet-client \
	igmpproxy python3  # remote access, cron, SNMP, IGMP proxy tests (python3: UDP and multicast peers)
PACKAGES += clang libclang-rt-14-dev  # fuzzing: libFuzzer harnesses under fuzz/
PACKAGES += g++-s390x-linux-gnu g++-arm-linux-gnueabihf qemu-user  # cross builds, run under user-mode emulation
# The cross builds' libraries, of the same version as the host's C library
# (multiarch packages must match it).
CROSS_ARCHS := s390x armhf
CROSS_PACKAGES := $(foreach a,$(CROSS_ARCHS),liblmdb-dev:$(a) libgtest-dev:$(a) libcrypt-dev:$(a) libnl-3-dev:$(a) libnl-genl-3-dev:$(a))
CROSS_BUILD ?= build-cross

.PHONY: all deps build build-asan cross fuzz test fast-test run demo bench clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "== installing:" $$missing; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get install -y --no-install-recommends $$missing || { apt-get update && apt-get install -y --no-install-recommends $$missing; }; \
	else echo "== packages: all present"; fi
	@for a in $(CROSS_ARCHS); do dpkg --print-foreign-architectures | grep -qx $$a || { echo "== adding architecture $$a"; dpkg --add-architecture $$a; touch .cross-update; }; done
	@missing=$$(for p in $(CROSS_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "== installing:" $$missing; \
		export DEBIAN_FRONTEND=noninteractive; libc=$$(dpkg-query -W -f='$${Version}' libc6); \
		pins=$$(for a in $(CROSS_ARCHS); do echo libc6:$$a=$$libc; done); \
		{ [ ! -e .cross-update ] && apt-get install -y --no-install-recommends $$pins $$missing; } || \
		{ apt-get update && apt-get install -y --no-install-recommends $$pins $$missing; }; rm -f .cross-update; \
	fi

build: deps
	@echo "== release build in $(BUILD)/ (static executables in $(BUILD)/bin)"
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVICE_STATIC=ON -DSERVICE_VM_DIR=$(VM_DIR) -DSERVICE_CROSS_BUILDS=$(CURDIR)/$(CROSS_BUILD) > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@echo "== sanitizer build in $(ASAN_BUILD)/ (AddressSanitizer, UndefinedBehaviorSanitizer)"
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSERVICE_SANITIZE=ON -DSERVICE_BENCH=OFF -DSERVICE_VM_DIR=$(VM_DIR) > /dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The cross builds: the library and the portable tests for each of
# CROSS_ARCHS (cmake/toolchain-<arch>.cmake), run by the release build's
# "cross" cases under qemu-user (tests/cross/run.sh).
cross: deps
	@for a in $(CROSS_ARCHS); do \
		echo "== cross build for $$a in $(CROSS_BUILD)/$$a/"; \
		cmake -S . -B $(CROSS_BUILD)/$$a -G Ninja -DCMAKE_BUILD_TYPE=Release \
			-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-$$a.cmake > /dev/null && \
		cmake --build $(CROSS_BUILD)/$$a -j $(JOBS) || exit 1; done

# libFuzzer: a clang build of the library and the harnesses (fuzz/), each run
# for FUZZ_SECONDS in the sandbox from its seed corpus; new inputs land in
# $(FUZZ_BUILD)/corpus/<name>/, a crash in $(FUZZ_BUILD)/crash-*.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps build
	@echo "== fuzz build in $(FUZZ_BUILD)/ (clang, libFuzzer)"
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSERVICE_FUZZ=ON > /dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -o pipefail; for h in $(CURDIR)/$(FUZZ_BUILD)/bin/*_fuzz; do n=$$(basename $$h _fuzz); mkdir -p $(FUZZ_BUILD)/corpus/$$n; \
		echo "== fuzzing $$n for $(FUZZ_SECONDS) s"; \
		$(BUILD)/bin/sandbox --bin $(BUILD)/bin -- $$h -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
			-artifact_prefix=$(CURDIR)/$(FUZZ_BUILD)/crash-$$n- $(CURDIR)/$(FUZZ_BUILD)/corpus/$$n $(CURDIR)/fuzz/corpus/$$n 2>&1 | tail -n 3 || exit 1; done

test: build build-asan cross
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
	rm -rf $(BUILD) $(ASAN_BUILD) $(CROSS_BUILD)
