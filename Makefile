# The two commands of the README:
#   make run    install what is needed, build, and show the router's service
#               control at work in a sandbox
#   make test   install what is needed, build both variants, run every test
# and a few more: build, build-asan, bench, fast-test, clean.

SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages the build, the tests and the demonstration use.
PACKAGES := cmake ninja-build g++ make pkg-config liblmdb-dev libgtest-dev libgmock-dev \
	libbenchmark-dev libcrypt-dev util-linux dnsmasq-base jq iproute2 busybox hyperfine time procps

.PHONY: all deps build build-asan test fast-test run bench clean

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
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVICE_STATIC=ON > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@echo "== sanitizer build in $(ASAN_BUILD)/ (AddressSanitizer, UndefinedBehaviorSanitizer)"
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSERVICE_SANITIZE=ON -DSERVICE_BENCH=OFF > /dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test: build build-asan
	@echo "== tests (sanitizer build, each case in its own sandbox)"
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 300
	@echo "== tests (release build)"
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

# The fast stage only: the release build's tests.
fast-test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

run: build
	@tests/demo/run.sh $(BUILD)/bin

bench: build
	@bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
