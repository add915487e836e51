// The appliance's own addresses and names, against a request's Host (see own_host.h).

#include "web/own_host.h"

#include "core/param.h"
#include "core/sysinfo.h"
#include "param_catalogue.h"
#include "web/webtext.h"

#include <cctype>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

// Each byte goes through unsigned char, because tolower is undefined for negative values other
// than EOF.
std::string lower(std::string text) {
    for (char &ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// The host part of a Host value: the literal between brackets (without a zone), or the
// text before the port. Empty when the value is malformed.
std::string hostPart(const std::string &host, bool &bracketed) {
    bracketed = !host.empty() && host[0] == '[';
    if (bracketed) {
        size_t close = host.find(']');
        if (close == std::string::npos) return "";
        std::string rest = host.substr(close + 1);
        // After the bracket only a port may follow: "[::1]:80" is accepted, "[::1]x" gives empty.
        if (!rest.empty() && rest[0] != ':') return "";
        std::string literal = host.substr(1, close - 1);
        // The zone is dropped: "[fe80::1%eth0]:80" gives "fe80::1".
        return literal.substr(0, literal.find('%'));
    }
    size_t colon = host.find(':');
    // An unbracketed value with two colons (a bare IPv6 literal such as "::1") is malformed;
    // "box:8080" gives "box".
    if (colon != std::string::npos && host.find(':', colon + 1) != std::string::npos) return "";
    return host.substr(0, colon);
}

// The multicast-DNS host label is the default name, or the default name and "-N" after
// a name conflict on the link.
bool isMdnsLabel(const std::string &label, const std::string &base) {
    if (base.empty() || label.compare(0, base.size(), base) != 0) return false;
    if (label.size() == base.size()) return true;
    // The suffix must be "-" and one to five digits: with base "box", "box-2" matches, but "box-"
    // and "box-123456" do not.
    if (label[base.size()] != '-' || label.size() == base.size() + 1 || label.size() > base.size() + 6)
        return false;
    for (size_t i = base.size() + 1; i < label.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(label[i]))) return false;
    return true;
}

} // namespace

bool hostIsOneOf(const std::string &host, const std::vector<InetAddress> &addresses,
                 const std::vector<std::string> &names, const std::string &mdnsLabel) {
    bool bracketed = false;
    std::string part = hostPart(host, bracketed);
    if (part.empty()) return false;
    InetAddress a;
    if (a.parse(part.c_str())) {
        // The bracket must match the family: an IPv6 literal only in brackets, an IPv4 literal
        // only without them.
        if (bracketed != a.isV6()) return false;
        for (const InetAddress &own : addresses)
            if (a.equals(own)) return true;
        return false;
    }
    // Brackets around something that is not an address are rejected.
    if (bracketed) return false;
    part = lower(part);
    // The part is not empty, so back() is valid; "Box.Local." becomes "box.local" before
    // comparing.
    if (part.back() == '.') part.pop_back();
    for (const std::string &name : names)
        if (!name.empty() && part == lower(name)) return true;
    const std::string local = ".local";
    // A label must come before ".local", so ".local" alone fails while "box-2.local" can match.
    return part.size() > local.size() && part.compare(part.size() - local.size(), local.size(), local) == 0 &&
           isMdnsLabel(part.substr(0, part.size() - local.size()), lower(mdnsLabel));
}

bool hostIsAppliance(const std::string &host) {
    std::vector<InetAddress> addresses;
    struct ifaddrs *list = nullptr;
    // When the interfaces cannot be listed, only names can match.
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr) continue;
            int family = i->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            InetAddress a;
            if (a.setSockAddr(i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)))
                addresses.push_back(a);
        }
        freeifaddrs(list);
    }
    std::string defaultName = productParams().defaultName;
    // The default name is both one of the names and the base of the multicast-DNS label.
    return hostIsOneOf(host, addresses, {defaultName, paramString(p_sys_name)}, defaultName);
}
