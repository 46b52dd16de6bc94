#pragma once
// A small rtnetlink client for the network layer: build a request with its
// attributes, send it and read the kernel's answer or dump.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct nl_msg {
    alignas(NLMSG_ALIGNTO) unsigned char buf[4096];
    bool overflow = false;  // an attribute did not fit: the request is refused
    nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(buf); }
};

// Starts a request of type with flags (NLM_F_REQUEST is added) and a fixed
// header of payload bytes, zeroed; returns that header.
void *nl_init(nl_msg &m, int type, int flags, std::size_t payload);
bool nl_attr(nl_msg &m, int type, const void *data, std::size_t len);
bool nl_attr_u32(nl_msg &m, int type, std::uint32_t v);
bool nl_attr_str(nl_msg &m, int type, const std::string &s);
template <typename T>
bool nl_attr_val(nl_msg &m, int type, T v) {
    return nl_attr(m, type, &v, sizeof v);
}
rtattr *nl_nest_begin(nl_msg &m, int type);
void nl_nest_end(nl_msg &m, rtattr *nest);
// Sends the request and waits for the acknowledgement: 0, or -1 with the
// kernel's errno.
int nl_talk(nl_msg &m);
// Sends a dump request; each answer message goes to cb. 0, or -1 with errno.
int nl_dump(nl_msg &m, const std::function<void(const nlmsghdr *)> &cb);
// The same on another netlink protocol (NETLINK_GENERIC): a request whose
// answers go to cb before its acknowledgement, and a dump.
int nl_talk_on(int protocol, nl_msg &m, const std::function<void(const nlmsghdr *)> &cb);
int nl_dump_on(int protocol, nl_msg &m, const std::function<void(const nlmsghdr *)> &cb);
// The attributes of a block (a message's, after its fixed header, or a nested
// attribute's payload) by type: tb[0..max], nullptr for a type not there; a
// later attribute of a type wins, types above max and a cut tail are skipped.
void nl_parse_attrs(const nlattr **tb, int max, const void *data, std::size_t len);
