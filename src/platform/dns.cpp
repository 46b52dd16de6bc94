// The router's upstream DNS servers and its resolver files.

#include "platform/dns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/shutils.h"

namespace {

// Collects upstream DNS server addresses from nvram values, writes them to the two resolver files,
// and checks host names and address lists given as text. get_dns_list runs collect over one key
// after another into a shared vector, so the order of those calls is the order of the servers, and
// a repeat under a later key is dropped. dns_to_resolv builds both files from that merged list.
// address_family decides what counts as an address, both for stored values and for
// valid_address_list.
enum class family { none, v4, v6 };

// inet_pton accepts only a complete address, so a word with a port, a prefix length or a short
// form such as 10.1 gives none. The parsed bytes are thrown away.
family address_family(const std::string &word) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, word.c_str(), buf) == 1) return family::v4;
    if (inet_pton(AF_INET6, word.c_str(), buf) == 1) return family::v6;
    return family::none;
}

void collect(const char *key, std::vector<std::pair<std::string, family>> &out) {
    const char *value = nvram_safe_get(key);
    if (!is_single_line(value)) {
        vx_logerror("dns", "%s holds a line break: its servers are not used", key);
        return;
    }
    for (std::string_view w : split_words(value)) {
        std::string word(w);
        family f = address_family(word);
        // One text per server, whatever way it was written; the unspecified
        // address is no server in any spelling (0::0, ::ffff:0.0.0.0, ...).
        char canon[INET6_ADDRSTRLEN] = "";
        unsigned char bin[16] = {};
        int af = f == family::v4 ? AF_INET : AF_INET6;
        if (f != family::none) {
            // Parsing to binary and printing back gives one spelling: 2001:DB8:0:0::1 and
            // 2001:db8::1 both become 2001:db8::1, so the text comparison below finds the repeat.
            inet_pton(af, word.c_str(), bin);
            inet_ntop(af, bin, canon, sizeof canon);
        }
        // An IPv4 address fills only the first 4 bytes of bin, so only those are tested for it.
        bool unspecified = f != family::none && std::all_of(bin, bin + (f == family::v4 ? 4 : 16), [](unsigned char b) {
            return b == 0;
        });
        // This form has two 0xff bytes before its last four, so the all-zero test above misses it.
        if (f == family::v6 && !unspecified) {
            // The IPv4-mapped form of 0.0.0.0.
            in6_addr a6;
            std::memcpy(&a6, bin, sizeof a6);
            unspecified = IN6_IS_ADDR_V4MAPPED(&a6) && std::all_of(bin + 12, bin + 16, [](unsigned char b) { return b == 0; });
        }
        if (f == family::none || unspecified) {
            vx_logerror("dns", "ignoring \"%s\" in %s: not a server address", loggable(word).c_str(), key);
            continue;
        }
        word = canon;
        bool seen = std::any_of(out.begin(), out.end(), [&](const auto &e) { return e.first == word; });
        if (!seen) out.emplace_back(word, f);
    }
}

}  // namespace

std::vector<std::string> get_dns_list(int kind) {
    std::vector<std::pair<std::string, family>> all;
    collect("wan_dns", all);
    collect("wan_get_dns", all);
    // The switch governs these two keys only: an IPv6 address found in wan_dns is listed whatever
    // it says.
    if (nvram_matchi("ipv6_enable", 1)) {
        collect("ipv6_dns", all);
        collect("ipv6_get_dns", all);
    }
    std::vector<std::string> out;
    for (auto &[addr, f] : all) {
        if (kind == DNS_LIST_IPV4 && f != family::v4) continue;
        if (kind == DNS_LIST_IPV6 && f != family::v6) continue;
        out.push_back(addr);
    }
    return out;
}

int dns_to_resolv(void) {
    std::vector<std::string> servers = get_dns_list(DNS_LIST_ALL);

    std::string upstream;
    for (const std::string &s : servers) upstream += "nameserver " + s + "\n";

    std::string conf;
    const char *domain = nvram_safe_get("wan_domain");
    const char *key = "wan_domain";
    if (!*domain) {
        domain = nvram_safe_get("wan_get_domain");
        key = "wan_get_domain";
    }
    if (*domain) {
        if (valid_hostname(domain))
            conf += std::string("search ") + domain + "\n";
        else
            vx_logerror("dns", "%s \"%s\" is not a domain name: left out of %s", key, loggable(domain).c_str(),
                        RESOLV_CONF);
    }
    // Resolvers ask in file order, so the local dnsmasq comes first. It must stay out of
    // RESOLV_DNSMASQ, where it would send dnsmasq's queries back to itself.
    if (nvram_matchi("dnsmasq_enable", 1)) conf += "nameserver 127.0.0.1\n";
    conf += upstream;

    // Both writes are tried before either result is tested, so a failure of the first does not
    // leave the second file stale.
    int a = write_file(RESOLV_DNSMASQ, upstream, MODE_FILE);
    int b = write_file(RESOLV_CONF, conf, MODE_FILE);
    return a == 0 && b == 0 ? 0 : -1;
}

bool valid_hostname(std::string_view name) {
    // Only one dot is taken off: "a.b." is judged as "a.b", while "a.." still ends in a dot and
    // fails the last test.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    char prev = '.';
    for (char c : name) {
        if (c == '.') {
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            if (label == 0 && c == '-') return false;
            if (++label > 63) return false;
        } else {
            return false;
        }
        prev = c;
    }
    // No dot follows the last label, so the tests made at each dot are repeated for it here.
    return label > 0 && prev != '-';
}

bool valid_address_list(std::string_view list, bool allow_ipv6) {
    // Only single spaces between words: anything else (tabs, newlines) is
    // not a list the client gives.
    if (list.empty() || list.find_first_not_of(' ') == std::string_view::npos) return false;
    for (char c : list)
        if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == ' ')) return false;
    for (std::string_view w : split_words(list)) {
        family f = address_family(std::string(w));
        if (f == family::none || (f == family::v6 && !allow_ipv6)) return false;
    }
    return true;
}
