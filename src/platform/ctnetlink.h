#pragma once
// The kernel's connection tracking table over ctnetlink (the netfilter
// netlink family): what `conntrack -F` does, for kernels without the old
// /proc flush files.

// Removes every tracked connection of the network namespace (IPv4 and
// IPv6). 0, or -1 with errno set.
int conntrack_flush(void);
