# The tour (see demo.sh): what the lab cannot show. Its kernel has no radios:
# the access points and their stations run in the VM stage.
section "elsewhere"
note "Wi-Fi (access points on virtual radios, a station joining them) runs in the VM stage:"
note "  ctest --test-dir build -R 'vm\\.Wireless'    (the whole VM stage: ctest --test-dir build -L vm)"
