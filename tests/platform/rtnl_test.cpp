// The netlink helpers: attribute parsing of hand-made blocks, and requests and
// dumps of generic netlink answered by the kernel itself (its controller
// family is always there).

#include "platform/rtnl.h"

#include <linux/genetlink.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Appends an attribute (aligned) to a block.
void put_attr(std::vector<unsigned char> &b, std::uint16_t type, const std::string &payload,
              std::uint16_t claimed_len = 0) {
    nlattr a{};
    a.nla_type = type;
    // The length covers header and payload but not the padding: "a" gives 5 yet takes up 8 bytes
    // of the block. A nonzero claimed_len replaces it, while the bytes really added still follow
    // the payload, which is how the lying attributes are made.
    a.nla_len = claimed_len ? claimed_len : static_cast<std::uint16_t>(NLA_HDRLEN + payload.size());
    std::size_t at = b.size();
    b.resize(at + NLA_ALIGN(NLA_HDRLEN + payload.size()));
    std::memcpy(&b[at], &a, sizeof a);
    std::memcpy(&b[at + NLA_HDRLEN], payload.data(), payload.size());
}

// The payload length comes from the attribute itself, so a string sent by the kernel keeps its
// closing zero byte here. A missing attribute reads as "(none)", which lets the table below state
// absence as plain text.
std::string text(const nlattr *a) {
    return a ? std::string(reinterpret_cast<const char *>(a) + NLA_HDRLEN, a->nla_len - NLA_HDRLEN) : "(none)";
}

void genl_request(nl_msg &m, std::uint8_t cmd) {
    // nl_init starts the message over, so one nl_msg can serve several requests in turn. It
    // returns the room reserved for the generic netlink header, which is filled in before any
    // attribute is added.
    auto *g = static_cast<genlmsghdr *>(nl_init(m, GENL_ID_CTRL, 0, GENL_HDRLEN));
    g->cmd = cmd;
    g->version = 1;
}

// The controller's attributes of one answer.
void answer_attrs(const nlmsghdr *h, const nlattr **tb) {
    // The attributes begin after both headers, 16 + 4 = 20 bytes in. A shorter message passes
    // length 0, since the unsigned subtraction would otherwise wrap to a huge size.
    std::size_t head = NLMSG_HDRLEN + GENL_HDRLEN;
    nl_parse_attrs(tb, CTRL_ATTR_MAX, reinterpret_cast<const unsigned char *>(h) + head,
                   h->nlmsg_len > head ? h->nlmsg_len - head : 0);
}

}  // namespace

TEST(NetlinkAttrs, TypesAreFoundAndOddBlocksAreCutSafely) {
    // Each block is built by a lambda called on the spot, followed by the texts expected for types
    // 1, 2 and 3. Where the walk must end early, the attributes before the bad one are still
    // expected, and "after" must not be found behind the length of 2.
    const struct {
        const char *what;
        std::vector<unsigned char> block;
        std::string t1, t2, t3;
    } cases[] = {
        {"plain", [] { std::vector<unsigned char> b; put_attr(b, 1, "a"); put_attr(b, 2, "bcde"); return b; }(),
         "a", "bcde", "(none)"},
        {"the later of one type wins",
         [] { std::vector<unsigned char> b; put_attr(b, 3, "x"); put_attr(b, 3, "yy"); return b; }(),
         "(none)", "(none)", "yy"},
        {"a type above the largest asked is skipped",
         [] { std::vector<unsigned char> b; put_attr(b, 9, "far"); put_attr(b, 2, "near"); return b; }(),
         "(none)", "near", "(none)"},
        {"the nested and byte-order flags are not part of the type",
         [] { std::vector<unsigned char> b; put_attr(b, NLA_F_NESTED | 1, "n"); return b; }(),
         "n", "(none)", "(none)"},
        {"an attribute claiming more than the block ends the walk",
         [] { std::vector<unsigned char> b; put_attr(b, 1, "ok"); put_attr(b, 2, "cut", 200); return b; }(),
         "ok", "(none)", "(none)"},
        {"a length below the header ends the walk",
         [] { std::vector<unsigned char> b; put_attr(b, 1, "ok"); put_attr(b, 2, "zz", 2); put_attr(b, 3, "after"); return b; }(),
         "ok", "(none)", "(none)"},
        {"a tail shorter than a header is ignored",
         [] { std::vector<unsigned char> b; put_attr(b, 2, "ok"); b.push_back(7); b.push_back(0); return b; }(),
         "(none)", "ok", "(none)"},
        {"empty", {}, "(none)", "(none)", "(none)"},
    };
    for (const auto &c : cases) {
        // The table is indexed by type, so a largest type of 3 needs four slots. No block holds
        // type 0, and its slot must come back null like any other type not found.
        const nlattr *tb[4];
        for (auto &p : tb) p = reinterpret_cast<const nlattr *>(&c);  // stale pointers must be cleared
        nl_parse_attrs(tb, 3, c.block.data(), c.block.size());
        EXPECT_EQ(tb[0], nullptr) << c.what;
        EXPECT_EQ(text(tb[1]), c.t1) << c.what;
        EXPECT_EQ(text(tb[2]), c.t2) << c.what;
        EXPECT_EQ(text(tb[3]), c.t3) << c.what;
    }
}

TEST(GenericNetlink, TheKernelAnswersARequestAndADump) {
    nl_msg m;
    genl_request(m, CTRL_CMD_GETFAMILY);
    ASSERT_TRUE(nl_attr_str(m, CTRL_ATTR_FAMILY_NAME, "nlctrl"));
    int id = -1, answers = 0;
    ASSERT_EQ(nl_talk_on(NETLINK_GENERIC, m, [&](const nlmsghdr *h) {
                  const nlattr *tb[CTRL_ATTR_MAX + 1];
                  answer_attrs(h, tb);
                  ++answers;
                  // The family id is a 16-bit attribute, so two bytes are copied over an int that
                  // starts as -1. On a little-endian machine the upper half keeps its ones, and
                  // the mask in the check below drops them.
                  if (tb[CTRL_ATTR_FAMILY_ID]) std::memcpy(&id, reinterpret_cast<const char *>(tb[CTRL_ATTR_FAMILY_ID]) + NLA_HDRLEN, 2);
              }),
              0);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(id & 0xffff, GENL_ID_CTRL);

    // A family the kernel lacks: its refusal comes back as the errno.
    genl_request(m, CTRL_CMD_GETFAMILY);
    nl_attr_str(m, CTRL_ATTR_FAMILY_NAME, "no-such-family");
    // Clearing errno first makes sure that the ENOENT seen below was set by this call and not left
    // over from an earlier one.
    errno = 0;
    EXPECT_EQ(nl_talk_on(NETLINK_GENERIC, m, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    std::vector<std::string> names;
    // No family name is added this time: a dump asks for the whole list, and the callback runs for
    // the families one by one.
    genl_request(m, CTRL_CMD_GETFAMILY);
    ASSERT_EQ(nl_dump_on(NETLINK_GENERIC, m, [&](const nlmsghdr *h) {
                  const nlattr *tb[CTRL_ATTR_MAX + 1];
                  answer_attrs(h, tb);
                  // Going through c_str() drops the closing zero byte that the kernel counts in
                  // the attribute. With it the string would be seven characters long and would not
                  // equal "nlctrl".
                  if (tb[CTRL_ATTR_FAMILY_NAME]) names.push_back(text(tb[CTRL_ATTR_FAMILY_NAME]).c_str());
              }),
              0);
    EXPECT_NE(std::find(names.begin(), names.end(), "nlctrl"), names.end()) << names.size() << " families";
}
