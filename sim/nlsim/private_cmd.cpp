// The chip driver's private text commands. The daemon's simulated platform hands each
// one over as a control line ("private-cmd IFNAME HEX": the whole command buffer); the
// model answers as the chip's driver would and keeps a trace of what it got, so that
// tests can read back the extra WPS/P2P elements and the P2P power-save settings the
// daemon gave the driver.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/util.h"

#include <linux/nl80211.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace nlsim {

namespace {

// The text up to the first NUL (or the whole buffer when it has none).
std::string commandText(const std::vector<uint8_t> &buf) {
    size_t n = 0;
    while (n < buf.size() && buf[n] != 0)
        n++;
    return std::string(reinterpret_cast<const char *>(buf.data()), n);
}

bool startsWith(const std::string &text, const char *word) {
    return strncasecmp(text.c_str(), word, std::strlen(word)) == 0;
}

// Only printable text goes into a trace line; anything else shows as '.'.
std::string printable(const std::string &s) {
    std::string out;
    for (char c : s)
        out += (c >= 0x21 && c <= 0x7e) || c == ' ' ? c : '.';
    return out;
}

} // namespace

// Runs one private command on an interface: the result (0, or a negative errno) and the
// buffer as the driver leaves it (its answer text written over the command).
int Sim::privateRun(const std::string &ifname, std::vector<uint8_t> &buf, std::string &extra) {
    const Iface *iface = nullptr;
    for (const auto &i : ifaces)
        if (i.name == ifname) iface = &i;
    // A P2P device is a wireless device without a network interface: no ioctl reaches it.
    if (iface == nullptr || iface->type == NL80211_IFTYPE_P2P_DEVICE) return -ENODEV;
    const std::string text = commandText(buf);
    if (text.size() >= buf.size()) return -EINVAL; // no NUL: not a command
    if (startsWith(text, "SET_AP_WPS_P2P_IE ")) {
        // "SET_AP_WPS_P2P_IE 1|2|4", its NUL, then the elements: the buffer is the
        // element length plus 20 bytes.
        if (text.size() != 19 || (text[18] != '1' && text[18] != '2' && text[18] != '4')) return -EINVAL;
        if (buf.size() < 20) return -EINVAL;
        extra = " ies=" + hexText(buf.data() + text.size() + 1, buf.size() - 20);
        return 0;
    }
    if (startsWith(text, "P2P_SET_NOA ") || startsWith(text, "P2P_SET_PS ")) {
        int a, b, c;
        char tail;
        if (std::sscanf(text.c_str() + text.find(' ') + 1, "%d %d %d%c", &a, &b, &c, &tail) != 3)
            return -EINVAL;
        return 0;
    }
    if (strcasecmp(text.c_str(), "LINKSPEED") == 0) {
        // A station's rate while it is joined; the simulated links all run at 54 Mbit/s.
        if (iface->link != Link::Associated) return -ENOLINK;
        std::snprintf(reinterpret_cast<char *>(buf.data()), buf.size(), "LinkSpeed 54");
        return 0;
    }
    return -EOPNOTSUPP;
}

std::string Sim::privateCommand(const std::vector<std::string> &w, std::string &out) {
    if (w[0] == "private-cmd") {
        std::vector<uint8_t> buf;
        if (w.size() != 3 || w[1].empty() || w[1].size() > 15 || !parseHex(w[2], buf) || buf.empty() ||
            buf.size() > 4096)
            return "usage: private-cmd IFNAME HEX (at most 4096 bytes)";
        const std::string text = commandText(buf);
        std::string extra;
        const int rc = privateRun(w[1], buf, extra);
        std::string answer = rc == 0 ? commandText(buf) : "";
        if (answer == text) answer.clear();
        privateTrace_.add("private if=" + w[1] + " rc=" + std::to_string(rc) + " cmd=\"" + printable(text) +
                          "\"" + extra + " answer=\"" + printable(answer) + "\"");
        out = "rc=" + std::to_string(rc) + "\nbuf=" + hexText(buf.data(), buf.size()) + "\n";
        return "";
    }
    long long from = 1;
    if (w.size() == 2 && w[1] == "clear") {
        privateTrace_.clear();
        return "";
    }
    if (w.size() == 2 && w[1].rfind("since=", 0) == 0 &&
        number(w[1].substr(6), 0, 0x7fffffffffffffffLL, from)) {
    } else if (w.size() != 1) {
        return "usage: private [since=N|clear]";
    }
    out = privateTrace_.since(static_cast<uint64_t>(from));
    return "";
}

} // namespace nlsim
