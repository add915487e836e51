// Scripted P2P devices: independent Wi-Fi Direct peers for the tests' Python side. Each
// listens on one channel (or nowhere), answers P2P probe requests there with the elements
// it was given, sends the management frames it is told to and tells in the news what it
// hears. A control connection may watch a device: it then gets each of the device's news
// lines as it happens, so that a peer answers within the few hundred milliseconds another
// device waits on a channel for the answer.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <cstring>
#include <linux/nl80211.h>

namespace nlsim {

namespace {

constexpr size_t MaxP2ps = 32;
const uint8_t ofdmRates[] = {1, 8, 0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};

// Whether a probe request asks for P2P devices: its SSID is the wildcard or "DIRECT-".
bool p2pProbe(const std::vector<uint8_t> &f) {
    if (f.size() < 26) return false;
    size_t len = 0;
    const uint8_t *ssid = findElement(f.data() + 24, f.size() - 24, 0, len);
    if (ssid == nullptr) return false;
    return len == 0 || (len == 7 && std::memcmp(ssid, "DIRECT-", 7) == 0);
}

bool freqWord(const std::string &v, uint32_t &freq) {
    long long f;
    if (!number(v, 0, 6000, f)) return false;
    // 0 (nowhere) or the centre of a channel.
    if (f != 0 &&
        (!freqChan(static_cast<uint32_t>(f)) || (f != 2484 && (f - (f >= 5000 ? 5000 : 2407)) % 5 != 0)))
        return false;
    freq = static_cast<uint32_t>(f);
    return true;
}

} // namespace

void Sim::p2pNews(const std::string &device, const std::string &line) {
    news_.add(line);
    if (links_.p2pWatch) links_.p2pWatch(device, line);
}

std::string Sim::takeP2pWatch() {
    std::string name;
    name.swap(p2pWatchAsked_);
    return name;
}

bool Sim::p2pHears(const std::vector<uint8_t> &f, uint32_t freq) {
    if (f.size() < 24) return false;
    const bool group = f[4] & 1;
    bool acked = false;
    struct Answer {
        std::string device;
        std::vector<uint8_t> frame;
    };
    std::vector<Answer> answers;
    for (auto &d : p2ps) {
        if (d.freq == 0 || d.freq != freq) continue;
        const bool toMe = std::memcmp(&f[4], d.mac, 6) == 0;
        if ((!toMe && !group) || std::memcmp(&f[10], d.mac, 6) == 0) continue; // nor its own frames
        acked = acked || toMe;
        p2pNews(d.name, "p2p-heard p2p=" + d.name + " mac=" + macText(d.mac) +
                            " freq=" + std::to_string(freq) + " frame=" + hexText(f.data(), f.size()));
        if ((f[0] & 0xFC) == 0x40 && d.answer && p2pProbe(f)) {
            // A probe response from its device address with the P2P wildcard SSID.
            std::vector<uint8_t> r = mgmtFrame(0x50, &f[10], d.mac, d.mac);
            for (int k = 0; k < 8; k++)
                r.push_back(0);
            put16(r, 100);
            put16(r, 0x0021); // ESS, short preamble
            r.push_back(0);
            r.push_back(7);
            r.insert(r.end(), {'D', 'I', 'R', 'E', 'C', 'T', '-'});
            r.insert(r.end(), std::begin(ofdmRates), std::end(ofdmRates));
            r.insert(r.end(), {3, 1, static_cast<uint8_t>(freqChan(freq))});
            r.insert(r.end(), d.ies.begin(), d.ies.end());
            answers.push_back({d.name, std::move(r)});
        }
    }
    // Answers go out once the frame that asked has been heard by everyone.
    for (auto &a : answers) {
        p2pNews(a.device, "p2p-sent p2p=" + a.device + " freq=" + std::to_string(freq) +
                              " frame=" + hexText(a.frame.data(), a.frame.size()));
        airSend(nullptr, a.frame, freq);
    }
    return acked;
}

// p2p add NAME mac=MAC [freq=MHZ] [ies=HEX] | set NAME [freq=MHZ|0] [ies=HEX] [answer=0|1] |
// del NAME | frame NAME HEX [freq=MHZ] | probe NAME freq=MHZ [ies=HEX] | watch NAME
std::string Sim::p2pCommand(const std::vector<std::string> &w, std::string &out) {
    if (w.size() < 3) return "usage: p2p add|set|del|frame|probe|watch NAME ...";
    const std::string &op = w[1], &name = w[2];
    if (name.empty() || name.size() > 32) return "bad P2P device name";
    ScriptedP2p *d = nullptr;
    for (auto &x : p2ps)
        if (x.name == name) d = &x;
    // Options from w[first] on: only the known keys, each valid.
    auto options = [&](ScriptedP2p &t, size_t first, bool allowMac) -> std::string {
        for (size_t k = first; k < w.size(); k++) {
            const std::string &word = w[k];
            const size_t eq = word.find('=');
            if (eq == std::string::npos) return "unknown word " + word;
            const std::string key = word.substr(0, eq), v = word.substr(eq + 1);
            if (key == "mac" && allowMac) {
                if (!parseMac(v, t.mac) || (t.mac[0] & 1)) return "mac= (an individual address)";
            } else if (key == "freq") {
                if (!freqWord(v, t.freq)) return "freq= (MHz of a channel, or 0)";
            } else if (key == "ies") {
                std::vector<uint8_t> ies;
                if (!parseHex(v, ies) || ies.size() > 2048 || !wellFormed(ies.data(), ies.size()))
                    return "ies= (whole elements, at most 2048 bytes)";
                t.ies = ies;
            } else if (key == "answer" && (v == "0" || v == "1")) {
                t.answer = v == "1";
            } else {
                return "unknown word " + word;
            }
        }
        return "";
    };
    if (op == "add") {
        if (d) return "P2P device " + name + " exists";
        if (p2ps.size() >= MaxP2ps) return "too many P2P devices";
        ScriptedP2p n;
        n.name = name;
        if (std::string e = options(n, 3, true); !e.empty()) return e;
        static const uint8_t zero[6] = {};
        if (std::memcmp(n.mac, zero, 6) == 0) return "mac= is required";
        for (const auto &x : p2ps)
            if (std::memcmp(x.mac, n.mac, 6) == 0) return "address in use";
        p2ps.push_back(n);
        return "";
    }
    if (!d) return "no P2P device " + name;
    if (op == "watch") {
        if (w.size() != 3) return "usage: p2p watch NAME";
        p2pWatchAsked_ = name;
        return "";
    }
    if (op == "del") {
        p2ps.erase(p2ps.begin() + (d - p2ps.data()));
        return "";
    }
    if (op == "set") {
        ScriptedP2p t = *d;
        if (std::string e = options(t, 3, false); !e.empty()) return e;
        *d = t;
        return "";
    }
    std::vector<uint8_t> f;
    uint32_t freq = d->freq;
    if (op == "frame") {
        if (w.size() < 4 || w.size() > 5 || !parseHex(w[3], f) || f.size() < 24 || f.size() > 2304)
            return "usage: p2p frame NAME HEX [freq=MHZ] (24 to 2304 bytes)";
        if ((f[0] & 0x0C) != 0) return "frame: management frames only";
        if (w.size() == 5 && (w[4].rfind("freq=", 0) != 0 || !freqWord(w[4].substr(5), freq)))
            return "usage: p2p frame NAME HEX [freq=MHZ]";
        std::memcpy(&f[10], d->mac, 6); // it sends with its own address
    } else if (op == "probe") {
        ScriptedP2p t;
        t.freq = 0;
        if (std::string e = options(t, 3, false); !e.empty()) return e;
        freq = t.freq;
        static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        f = mgmtFrame(0x40, bcast, d->mac, bcast);
        f.insert(f.end(), {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'});
        f.insert(f.end(), std::begin(ofdmRates), std::end(ofdmRates));
        f.insert(f.end(), t.ies.begin(), t.ies.end());
    } else {
        return "unknown p2p operation " + op;
    }
    if (freq == 0) return "the device is on no channel: give freq=";
    p2pNews(d->name, "p2p-sent p2p=" + d->name + " freq=" + std::to_string(freq) +
                         " frame=" + hexText(f.data(), f.size()));
    const bool acked = airSend(nullptr, f, freq);
    out = std::string("ack=") + (acked ? "1" : "0") + "\n";
    return "";
}

} // namespace nlsim
