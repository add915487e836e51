// nlsim's wireless-extensions personality: any request the simulated platform's socket
// delivers must be answered without a fault, with its answer's byte count within what
// it sends, and every wireless event stream and scan-result stream it makes must walk
// cleanly. The input is cut into requests at 0xFF 0xFE; each becomes "WEXT" and its bytes,
// and time moves by a second between them, so scans end and links come up.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/wext.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

uint64_t clockMs = 1000;
uint32_t nextIndex = 10;

// A stream of 4-byte-headed events must end exactly at its end.
void walk(const std::vector<uint8_t> &s) {
    size_t pos = 0;
    while (pos < s.size()) {
        if (s.size() - pos < 4) __builtin_trap();
        uint16_t len;
        std::memcpy(&len, &s[pos], 2);
        if (len < 4 || len > s.size() - pos) __builtin_trap();
        pos += len;
    }
}

nlsim::Wext *current = nullptr;

nlsim::Links stubLinks() {
    nlsim::Links l;
    l.unicast = [](uint32_t port, const std::vector<uint8_t> &m) {
        if (port == nlsim::WextPort && current) current->answer(m);
    };
    l.multicast = [](uint32_t, const std::vector<uint8_t> &m) {
        if (current) current->event(m);
    };
    l.create = [](const std::string &, const uint8_t *, bool, int &fd, uint32_t &ifindex) {
        fd = -1;
        ifindex = nextIndex++;
        return 0;
    };
    l.destroy = [](int) {};
    l.isUp = [](const std::string &) { return true; };
    l.carrier = [](int, bool) {};
    l.apTap = [](const nlsim::Ap &) { return -1; };
    l.identity = [](uint32_t port) { return port == nlsim::WextPort ? uint64_t(1) : uint64_t(0); };
    l.liveSockets = [] { return std::map<uint32_t, uint64_t>{{nlsim::WextPort, 1}}; };
    l.nowMs = [] { return clockMs; };
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    clockMs = 1000;
    nlsim::Sim sim(stubLinks());
    if (!sim.configure("radio phy0\ndriver wext\n").empty() || !sim.start().empty()) __builtin_trap();
    sim.control("ap add lab bssid=02:00:00:00:aa:01 ssid=lab freq=2437");
    sim.control("ap add wpa bssid=02:00:00:00:aa:02 ssid=wpa freq=2412 "
                "ies=30140100000fac040100000fac040100000fac020000");
    nlsim::Wext wext(sim, [](const nlsim::Iface &, const std::vector<uint8_t> &events) { walk(events); });
    current = &wext;
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        bool cut = i == size || (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE);
        if (!cut) continue;
        std::vector<uint8_t> msg = {'W', 'E', 'X', 'T'};
        msg.insert(msg.end(), data + start, data + i);
        std::vector<uint8_t> answer = wext.request(msg.data(), msg.size());
        if (answer.size() < 24) __builtin_trap();
        uint32_t count;
        std::memcpy(&count, &answer[4], 4);
        if (count != answer.size() - 24) __builtin_trap();
        clockMs += 1000;
        sim.tick();
        for (const auto &iface : sim.ifaces)
            walk(wext.scanStream(iface));
        start = i + 2;
    }
    current = nullptr;
    return 0;
}
