// The model's core: the configuration text, start and stop, the regulatory domain
// applied to the radios, lookups of radios, interfaces and access points, the events
// sent to the multicast groups, sockets that went away, and the timers.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/nl80211.h>
#include <sstream>

namespace nlsim {

// Holds the simulated radio model's core, which `Sim` builds from configuration text in
// `configure` and then brings up with `start`. `configure` fills `radios` and `domains` line by
// line, checks them as a whole, and finally runs `applyReg` so every channel carries the chosen
// country's limits. `start` creates one interface per radio through the `Links` hooks, and `stop`
// hands the TAP descriptors back. Requests find their targets through the lookups `radioOf`,
// `ifaceOf`, `byWdev` and `apByBssid`, and events go out through `msg` and `event`. `tick`, called
// repeatedly, drops the state of closed sockets through `reapSockets` and `forget`, runs due
// scans, link steps and lost-AP checks, and returns the earliest next due time.
const char *const groupNames[GroupCount] = {"config", "scan", "regulatory", "mlme", "vendor"};

// Writes the radio index, the interface index when it is nonzero, and the wireless-device id, so a
// receiver can match the event to either form of interface id.
void putIfaceIds(Builder &b, const Iface &i) {
    b.u32(NL80211_ATTR_WIPHY, i.radio);
    if (i.ifindex != 0) b.u32(NL80211_ATTR_IFINDEX, i.ifindex); // a P2P device has none
    b.u64(NL80211_ATTR_WDEV, i.wdev);
}

// Maps a frequency in MHz to its channel number, or 0 outside the handled ranges. For example,
// 2437 gives (2437-2407)/5 = 6, 5180 gives (5180-5000)/5 = 36, and 2484 is the one special case,
// channel 14.
int freqChan(uint32_t f) {
    if (f == 2484) return 14;
    if (f >= 2412 && f < 2484) return static_cast<int>(f - 2407) / 5;
    if (f >= 5000 && f < 5900) return static_cast<int>(f - 5000) / 5;
    return 0;
}

// Key length in bytes for a cipher suite, or 0 when the suite is unknown. The two WEP suites of
// isWep give 5 and 13.
uint32_t keyLength(uint32_t cipher) {
    switch (cipher) {
    case 0x000fac01:
        return 5;
    case 0x000fac05:
        return 13;
    case 0x000fac02:
        return 32;
    case 0x000fac04:
    case 0x000fac06:
    case 0x000fac08:
    case 0x000fac0b:
        return 16;
    case 0x000fac09:
    case 0x000fac0a:
    case 0x000fac0c:
    case 0x000fac0d:
        return 32;
    default:
        return 0;
    }
}

bool isWep(uint32_t cipher) {
    return cipher == 0x000fac01 || cipher == 0x000fac05;
}

namespace {

// Cipher suites a radio announces unless a `ciphers` line replaces them.
const uint32_t defaultCiphers[] = {0x000fac01, 0x000fac05, 0x000fac02, 0x000fac04, 0x000fac06, 0x000fac08,
                                   0x000fac09, 0x000fac0a, 0x000fac0b, 0x000fac0c, 0x000fac0d};

// Commands a radio announces unless a `commands` line replaces them.
const uint32_t defaultCommands[] = {
    NL80211_CMD_NEW_INTERFACE,     NL80211_CMD_SET_INTERFACE,
    NL80211_CMD_NEW_KEY,           NL80211_CMD_START_AP,
    NL80211_CMD_NEW_STATION,       NL80211_CMD_SET_BSS,
    NL80211_CMD_AUTHENTICATE,      NL80211_CMD_ASSOCIATE,
    NL80211_CMD_DEAUTHENTICATE,    NL80211_CMD_DISASSOCIATE,
    NL80211_CMD_JOIN_IBSS,         NL80211_CMD_SET_PMKSA,
    NL80211_CMD_DEL_PMKSA,         NL80211_CMD_FLUSH_PMKSA,
    NL80211_CMD_REMAIN_ON_CHANNEL, NL80211_CMD_SET_TX_BITRATE_MASK,
    NL80211_CMD_REGISTER_FRAME,    NL80211_CMD_FRAME,
    NL80211_CMD_FRAME_WAIT_CANCEL, NL80211_CMD_SET_WIPHY_NETNS,
    NL80211_CMD_SET_CHANNEL,       NL80211_CMD_PROBE_CLIENT,
    NL80211_CMD_SET_NOACK_MAP,     NL80211_CMD_REGISTER_BEACONS,
    NL80211_CMD_START_P2P_DEVICE,  NL80211_CMD_SET_MCAST_RATE,
    NL80211_CMD_CONNECT,           NL80211_CMD_DISCONNECT,
    NL80211_CMD_SET_QOS_MAP,
};

// 5 GHz channel numbers, used both by a default radio and by `band 5g` lines.
const int chan5[] = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112, 116,
                     120, 124, 128, 132, 136, 140, 144, 149, 153, 157, 161, 165};

// Inverse of freqChan for one band. For example, 2.4 GHz channel 6 gives 2437, channel 14 gives
// 2484, and 5 GHz channel 36 gives 5180.
uint32_t chanFreq(int band, int ch) {
    if (band == NL80211_BAND_2GHZ) return ch == 14 ? 2484 : 2407 + 5 * ch;
    return 5000 + 5 * ch;
}

// Parses "a-b" or "a" into a range of integers.
bool range(const std::string &t, int &a, int &b) {
    char *end = nullptr;
    long x = std::strtol(t.c_str(), &end, 10);
    // No digits at the start, so the text is not a number.
    if (end == t.c_str()) return false;
    long y = x;
    if (*end == '-') {
        const char *s = end + 1;
        y = std::strtol(s, &end, 10);
        // A dash that has no number after it, as in "5-", is rejected.
        if (end == s) return false;
    }
    // Trailing text, a negative start, a reversed range or a bound above 200 is rejected. "36-64"
    // gives 36..64, and "6" gives 6..6.
    if (*end != '\0' || x < 0 || y < x || y > 200) return false;
    a = static_cast<int>(x);
    b = static_cast<int>(y);
    return true;
}

// A frequency range rule "2400-2483.5@40:20[:dfs][:no-ir]" (MHz, MHz, dBm).
bool regRule(const std::string &t, RegRule &r) {
    double a, b, bw, p;
    char rest[32] = "";
    // Fewer than four converted fields is a failure; anything after the power goes into rest,
    // which is at most 31 characters.
    if (std::sscanf(t.c_str(), "%lf-%lf@%lf:%lf%31s", &a, &b, &bw, &p, rest) < 4) return false;
    if (a <= 0 || b <= a || b > 100000 || bw <= 0 || bw > 320 || p < 0 || p > 50) return false;
    // For example, "2400-2483.5@40:20" gives startKhz 2400000, endKhz 2483500, bwKhz 40000 and
    // eirp 2000 mBm.
    r.startKhz = static_cast<uint32_t>(a * 1000);
    r.endKhz = static_cast<uint32_t>(b * 1000);
    r.bwKhz = static_cast<uint32_t>(bw * 1000);
    r.eirp = static_cast<uint32_t>(p * 100);
    std::string extra = rest;
    r.flags = 0;
    // Flags are matched anywhere in the trailing text, so ":no-ir:dfs" sets both.
    if (extra.find(":dfs") != std::string::npos) r.flags |= NL80211_RRF_DFS;
    if (extra.find(":no-ir") != std::string::npos) r.flags |= NL80211_RRF_NO_IR;
    return true;
}

// Splits a line on whitespace; an empty or all-blank line gives no words.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

// Builds the radio that every `radio` line starts from: 2.4 GHz channels 1-13 (channel 14 only by
// a band line), the 5 GHz list, and the default interface types, commands and ciphers.
Radio defaultRadio() {
    Radio r;
    Band b2;
    b2.id = NL80211_BAND_2GHZ;
    for (int c = 1; c <= 13; c++) {
        Channel ch;
        ch.freq = chanFreq(NL80211_BAND_2GHZ, c);
        b2.channels.push_back(ch);
    }
    // Rates are in units of 100 kbit/s, so 10 is 1 Mbit/s and 540 is 54 Mbit/s.
    b2.rates = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
    Band b5;
    b5.id = NL80211_BAND_5GHZ;
    for (int c : chan5) {
        Channel ch;
        ch.freq = chanFreq(NL80211_BAND_5GHZ, c);
        // Marks 5 GHz channels 52 through 144 as radar channels.
        ch.radar = c >= 52 && c <= 144;
        b5.channels.push_back(ch);
    }
    b5.rates = {60, 90, 120, 180, 240, 360, 480, 540};
    r.bands = {b2, b5};
    r.iftypes = {NL80211_IFTYPE_STATION, NL80211_IFTYPE_AP, NL80211_IFTYPE_MONITOR};
    r.commands.assign(std::begin(defaultCommands), std::end(defaultCommands));
    r.ciphers.assign(std::begin(defaultCiphers), std::end(defaultCiphers));
    return r;
}

// Installs the world domain "00" and two country domains. A later `reg` line with the same code
// replaces one of them, because configure assigns by code.
void addDefaultDomains(std::map<std::string, RegDomain> &d) {
    auto add = [&](const char *cc, uint8_t dfs, std::initializer_list<const char *> rules) {
        RegDomain dom;
        dom.alpha2 = cc;
        dom.dfsRegion = dfs;
        for (const char *t : rules) {
            RegRule r;
            regRule(t, r);
            dom.rules.push_back(r);
        }
        // Assigning by code means a second add under the same code replaces the first.
        d[cc] = dom;
    };
    add("00", 0, {"2402-2494@40:20", "5140-5860@160:20"});
    add("DE", NL80211_DFS_ETSI,
        {"2400-2483.5@40:20", "5150-5250@80:23", "5250-5350@80:20:dfs", "5470-5725@160:26.98:dfs",
         "5725-5875@80:13.98"});
    add("US", NL80211_DFS_FCC,
        {"2400-2472@40:30", "5150-5250@80:23", "5250-5350@80:24:dfs", "5470-5730@160:24:dfs",
         "5730-5850@80:30"});
}

} // namespace

Sim::Sim(Links links) : links_(std::move(links)) {
    addDefaultDomains(domains);
}

// Reads the text line by line, with everything after '#' ignored. It returns "" on success, "line
// N: reason" for the first bad line, or a whole-configuration error after the last line. `radio`,
// `reg` and `country` stand alone; every other keyword changes the most recent radio.
std::string Sim::configure(const std::string &text) {
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    Radio *cur = nullptr;
    std::string initialCountry;
    auto fail = [&](const std::string &why) { return "line " + std::to_string(lineNo) + ": " + why; };
    while (std::getline(in, line)) {
        lineNo++;
        if (line.size() > 4096) return fail("line too long");
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        auto w = words(line);
        if (w.empty()) continue;
        const std::string &k = w[0];
        if (k == "radio") {
            // Checks the name's length before the radio count.
            if (w.size() != 2 || w[1].size() > 31) return fail("radio NAME");
            if (radios.size() >= 4) return fail("at most 4 radios");
            Radio r = defaultRadio();
            r.index = static_cast<uint32_t>(radios.size());
            r.name = w[1];
            // Netdev names follow the position: the first radio is wlan0, the second wlan1, and so
            // on.
            r.netdev = radios.empty() ? "wlan0" : "wlan" + std::to_string(radios.size());
            // Makes the addresses differ in the last byte: radio 1 gets 0x10 and radio 2 gets
            // 0x20.
            r.addr[5] = static_cast<uint8_t>(radios.size() << 4);
            radios.push_back(r);
            // Later radio keywords apply to this radio until the next `radio` line.
            cur = &radios.back();
            continue;
        }
        if (k == "reg") {
            if (w.size() < 3 || w[1].size() != 2) return fail("reg CC [dfs=fcc|etsi|jp] RULE...");
            RegDomain d;
            d.alpha2 = w[1];
            for (size_t i = 2; i < w.size(); i++) {
                if (w[i] == "dfs=fcc") {
                    d.dfsRegion = NL80211_DFS_FCC;
                    continue;
                }
                if (w[i] == "dfs=etsi") {
                    d.dfsRegion = NL80211_DFS_ETSI;
                    continue;
                }
                if (w[i] == "dfs=jp") {
                    d.dfsRegion = NL80211_DFS_JP;
                    continue;
                }
                RegRule r;
                if (!regRule(w[i], r)) return fail("bad rule " + w[i]);
                d.rules.push_back(r);
            }
            // A domain under an existing code, the defaults included, is replaced whole.
            domains[d.alpha2] = d;
            continue;
        }
        if (k == "country") {
            if (w.size() != 2 || w[1].size() != 2) return fail("country CC");
            // Only remembered here; it is checked against the domains after the last line, so a
            // `reg` line may come after `country`.
            initialCountry = w[1];
            continue;
        }
        // A radio keyword before any `radio` line applies to an implicit radio. That radio keeps
        // the struct defaults: index 0, "phy0" and "wlan0".
        if (cur == nullptr) {
            radios.push_back(defaultRadio());
            cur = &radios.back();
        }
        Radio &r = *cur;
        if (k == "netdev") {
            if (w.size() != 2 || w[1].empty() || w[1].size() > 15) return fail("netdev NAME");
            r.netdev = w[1];
        } else if (k == "address") {
            if (w.size() != 2 || !parseMac(w[1], r.addr)) return fail("address MAC");
        } else if (k == "band") {
            // band 2g|5g CHANNELS: the band's channels, replacing the default ones
            if (w.size() != 3 || (w[1] != "2g" && w[1] != "5g")) return fail("band 2g|5g FIRST-LAST");
            // Channels are chosen by number from the band's full list, with 1-14 on 2.4 GHz. New
            // channels carry no radar flag, so a 5g band line drops the default radar marks.
            int a, b;
            if (!range(w[2], a, b)) return fail("bad channel range");
            int id = w[1] == "2g" ? NL80211_BAND_2GHZ : NL80211_BAND_5GHZ;
            Band *band = nullptr;
            for (auto &x : r.bands)
                if (x.id == id) band = &x;
            // A band the radio lacks, for instance after `no-band`, is added with the default
            // rates of its kind.
            if (band == nullptr) {
                r.bands.push_back(Band{});
                band = &r.bands.back();
                band->id = id;
                band->rates =
                    id == NL80211_BAND_2GHZ
                        ? std::vector<uint32_t>{10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540}
                        : std::vector<uint32_t>{60, 90, 120, 180, 240, 360, 480, 540};
            }
            band->channels.clear();
            std::vector<int> list;
            if (id == NL80211_BAND_2GHZ)
                for (int c = 1; c <= 14; c++)
                    list.push_back(c);
            else
                list.assign(std::begin(chan5), std::end(chan5));
            for (int c : list)
                if (c >= a && c <= b) {
                    Channel ch;
                    ch.freq = chanFreq(id, c);
                    band->channels.push_back(ch);
                }
            // Keeps bands in id order whichever band was added last.
            std::sort(r.bands.begin(), r.bands.end(),
                      [](const Band &x, const Band &y) { return x.id < y.id; });
            cur = &r;
        } else if (k == "no-band") {
            if (w.size() != 2 || (w[1] != "2g" && w[1] != "5g")) return fail("no-band 2g|5g");
            int id = w[1] == "2g" ? NL80211_BAND_2GHZ : NL80211_BAND_5GHZ;
            r.bands.erase(
                std::remove_if(r.bands.begin(), r.bands.end(), [id](const Band &b) { return b.id == id; }),
                r.bands.end());
        } else if (k == "rates") {
            if (w.size() < 3 || (w[1] != "2g" && w[1] != "5g")) return fail("rates 2g|5g R...");
            int id = w[1] == "2g" ? NL80211_BAND_2GHZ : NL80211_BAND_5GHZ;
            std::vector<uint32_t> rates;
            for (size_t i = 2; i < w.size(); i++) {
                long long v;
                if (!number(w[i], 1, 10000, v)) return fail("bad rate " + w[i]);
                rates.push_back(static_cast<uint32_t>(v));
            }
            // A band the radio lacks is silently left without rates; the same holds for ht-capa
            // and vht-capa below.
            for (auto &b : r.bands)
                if (b.id == id) b.rates = rates;
        } else if (k == "ht-capa" || k == "vht-capa") {
            // ht-capa 2g|5g HEX: the band's HT capability (with a one-stream MCS set);
            // vht-capa 5g HEX: its VHT capability (MCS 0-9 on one stream)
            long long v;
            // The hex digits are written without a prefix; "0x" is added here before parsing. HT
            // values are limited to 16 bits and VHT values to 32 bits.
            if (w.size() != 3 || (w[1] != "2g" && w[1] != "5g") ||
                !number("0x" + w[2], 0, k == "ht-capa" ? 0xffff : 0xffffffffLL, v))
                return fail(k + " 2g|5g HEX");
            int id = w[1] == "2g" ? NL80211_BAND_2GHZ : NL80211_BAND_5GHZ;
            for (auto &b : r.bands)
                if (b.id == id) {
                    if (k == "ht-capa") {
                        b.ht = true;
                        b.htCapa = static_cast<uint16_t>(v);
                    } else {
                        b.vht = true;
                        b.vhtCapa = static_cast<uint32_t>(v);
                    }
                }
        } else if (k == "radar" || k == "disabled" || k == "no-ir") {
            // Ranges are channel numbers, matched through freqChan on every band. For example,
            // `radar 100-140` flags all channels numbered 100 to 140.
            for (size_t i = 1; i < w.size(); i++) {
                int a, b;
                if (!range(w[i], a, b)) return fail("bad channel range " + w[i]);
                for (auto &band : r.bands)
                    for (auto &ch : band.channels) {
                        int c = freqChan(ch.freq);
                        if (c < a || c > b) continue;
                        if (k == "radar") ch.radar = true;
                        if (k == "disabled") ch.disabled = true;
                        if (k == "no-ir") ch.noIr = true;
                    }
            }
        } else if (k == "iftypes") {
            // The list is cleared first, so an unknown type ends the configuration with an empty
            // list.
            r.iftypes.clear();
            static const std::pair<const char *, uint32_t> types[] = {
                {"adhoc", NL80211_IFTYPE_ADHOC},     {"station", NL80211_IFTYPE_STATION},
                {"ap", NL80211_IFTYPE_AP},           {"monitor", NL80211_IFTYPE_MONITOR},
                {"mesh", NL80211_IFTYPE_MESH_POINT}, {"p2p-client", NL80211_IFTYPE_P2P_CLIENT},
                {"p2p-go", NL80211_IFTYPE_P2P_GO},   {"p2p-device", NL80211_IFTYPE_P2P_DEVICE},
                {"ap-vlan", NL80211_IFTYPE_AP_VLAN}};
            for (size_t i = 1; i < w.size(); i++) {
                bool found = false;
                for (const auto &t : types)
                    if (w[i] == t.first) {
                        r.iftypes.push_back(t.second);
                        found = true;
                    }
                if (!found) return fail("unknown interface type " + w[i]);
            }
        } else if (k == "commands" || k == "refuse") {
            std::vector<uint32_t> &list = k == "commands" ? r.commands : r.refused;
            list.clear();
            for (size_t i = 1; i < w.size(); i++) {
                std::string n = w[i];
                // Converts a word into the table's form, so "start-ap" becomes "START_AP".
                for (auto &c : n)
                    c = static_cast<char>(c == '-' ? '_' : std::toupper(static_cast<unsigned char>(c)));
                int cmd = commandByName(n);
                if (cmd < 0) return fail("unknown command " + w[i]);
                list.push_back(static_cast<uint32_t>(cmd));
            }
        } else if (k == "ciphers") {
            r.ciphers.clear();
            for (size_t i = 1; i < w.size(); i++) {
                long long v;
                // Each cipher is written as hex digits without a prefix, with a value up to 32
                // bits.
                if (!number("0x" + w[i], 0, 0xffffffffLL, v)) return fail("cipher as 8 hex digits: " + w[i]);
                r.ciphers.push_back(static_cast<uint32_t>(v));
            }
        } else if (k == "features") {
            long long v;
            if (w.size() != 2 || !number(w[1], 0, 0xffffffffLL, v)) return fail("features NUMBER");
            r.features = static_cast<uint32_t>(v);
        } else if (k == "ext-features") {
            if (w.size() != 2 || !parseHex(w[1], r.extFeatures) || r.extFeatures.size() > 16)
                return fail("ext-features HEX");
        } else if (k == "ext-capa") {
            if (w.size() != 3 || !parseHex(w[1], r.extCapa) || !parseHex(w[2], r.extCapaMask) ||
                r.extCapa.size() > 32 || r.extCapaMask.size() > 32)
                return fail("ext-capa HEX MASK");
        } else if (k == "split") {
            if (w.size() != 2 || (w[1] != "0" && w[1] != "1")) return fail("split 0|1");
            r.split = w[1] == "1";
        } else if (k == "driver") {
            if (w.size() != 2 || (w[1] != "wext" && w[1] != "nl80211")) return fail("driver wext|nl80211");
            r.wext = w[1] == "wext";
        } else if (k == "max-scan-ssids") {
            long long v;
            if (w.size() != 2 || !number(w[1], 0, 255, v)) return fail("max-scan-ssids N");
            r.maxScanSsids = static_cast<uint8_t>(v);
        } else if (std::string why; scanConfigure(r, w, why)) {
            if (!why.empty()) return fail(why);
        } else if (std::string why; rocConfigure(r, w, why)) {
            if (!why.empty()) return fail(why);
        } else if (std::string why2; csaConfigure(r, w, why2)) {
            if (!why2.empty()) return fail(why2);
        } else if (std::string why3; dfsConfigure(r, w, why3)) {
            if (!why3.empty()) return fail(why3);
        } else if (std::string why4; vendorConfigure(r, w, why4)) {
            if (!why4.empty()) return fail(why4);
        } else {
            return fail("unknown keyword " + k);
        }
    }
    // Text with no radio keyword at all still yields one default radio.
    if (radios.empty()) radios.push_back(defaultRadio());
    // Radio names and netdev names must each be unique, and either clash gives the same error.
    for (size_t i = 0; i < radios.size(); i++)
        for (size_t j = 0; j < i; j++)
            if (radios[i].name == radios[j].name || radios[i].netdev == radios[j].netdev)
                return "two radios share a name";
    if (!initialCountry.empty()) {
        // The country must name a domain, whether a default or one from a `reg` line.
        if (!domains.count(initialCountry)) return "country " + initialCountry + " has no reg line";
        country = initialCountry;
    }
    // Channels are recomputed against the final domain only after every radio is complete.
    applyReg();
    return "";
}

// Gives each radio one interface named after its netdev. Interfaces created before a failing one
// stay in ifaces.
std::string Sim::start() {
    for (auto &r : radios) {
        Iface i;
        i.name = r.netdev;
        i.radio = r.index;
        std::memcpy(i.mac, r.addr, 6);
        // Puts the radio index in the high 32 bits to keep ids distinct: radio 1's first interface
        // is 0x100000001.
        i.wdev = (static_cast<uint64_t>(r.index) << 32) | 1;
        int err = links_.create ? links_.create(i.name, i.mac, false, i.tapFd, i.ifindex) : -ENOSYS;
        if (err < 0) return "cannot create " + i.name + ": " + std::strerror(-err);
        ifaces.push_back(i);
        if (links_.linkChanged) links_.linkChanged(ifaces.back());
    }
    // The first socket reap comes one ReapMs after the start.
    nextReap_ = links_.nowMs() + ReapMs;
    return "";
}

// Gives back every TAP descriptor of interfaces, APs and stations, then drops them. Radios and
// domains stay, so start can follow again.
void Sim::stop() {
    for (auto &i : ifaces)
        if (i.tapFd >= 0 && links_.destroy) links_.destroy(i.tapFd);
    for (auto &a : aps)
        if (a.tapFd >= 0 && links_.destroy) links_.destroy(a.tapFd);
    for (auto &t : stas)
        if (t.tapFd >= 0 && links_.destroy) links_.destroy(t.tapFd);
    ifaces.clear();
    aps.clear();
    stas.clear();
    p2ps.clear();
}

void Sim::applyReg() {
    // An unknown country falls back to the world domain "00".
    const RegDomain &d = domains.count(country) ? domains[country] : domains["00"];
    for (auto &r : radios)
        for (auto &b : r.bands)
            for (auto &ch : b.channels) {
                const RegRule *rule = nullptr;
                for (const auto &x : d.rules)
                    if (ch.freq * 1000 - 10000 >= x.startKhz && ch.freq * 1000 + 10000 <= x.endKhz) rule = &x;
                // No fitting rule disables the channel for regulatory reasons.
                ch.regDisabled = rule == nullptr;
                ch.regRadar = rule && (rule->flags & NL80211_RRF_DFS);
                ch.regNoIr = rule && (rule->flags & NL80211_RRF_NO_IR);
                // The regulatory power is the lower of the rule's EIRP and the channel's own
                // maximum.
                ch.regPower = rule ? std::min(rule->eirp, ch.maxPower) : ch.maxPower;
            }
}

Channel *Sim::channel(Radio &r, uint32_t freq) {
    for (auto &b : r.bands)
        for (auto &ch : b.channels)
            if (ch.freq == freq) return &ch;
    return nullptr;
}

Iface *Sim::byIndex(uint32_t ifindex) {
    for (auto &i : ifaces)
        if (i.ifindex == ifindex) return &i;
    return nullptr;
}

Iface *Sim::byWdev(uint64_t wdev) {
    for (auto &i : ifaces)
        if (i.wdev == wdev) return &i;
    return nullptr;
}

// Without an isUp hook, every network interface counts as up.
bool Sim::ifaceUp(const Iface &i) const {
    if (i.type == NL80211_IFTYPE_P2P_DEVICE) return i.off.p2pStarted;
    return !links_.isUp || links_.isUp(i.name);
}

// Finds the interface a request names. The interface index takes precedence, and the
// wireless-device id is used only when no index is given. A wrong attribute length or neither
// attribute gives -EINVAL; no match gives -ENODEV.
Iface *Sim::ifaceOf(const Attrs &a, int &err) {
    err = 0;
    const Attr *ix = a.get(NL80211_ATTR_IFINDEX);
    const Attr *wd = a.get(NL80211_ATTR_WDEV);
    if (ix && ix->len != 4) return err = -EINVAL, nullptr;
    if (wd && wd->len != 8) return err = -EINVAL, nullptr;
    if (!ix && !wd) return err = -EINVAL, nullptr;
    for (auto &i : ifaces)
        if ((ix && i.ifindex != 0 && i.ifindex == ix->u32()) || (!ix && wd && i.wdev == wd->u64())) return &i;
    err = -ENODEV;
    return nullptr;
}

// A WIPHY attribute names the radio directly. Otherwise the radio is the one behind the named
// interface, which is also returned through iface when that pointer is given.
Radio *Sim::radioOf(const Attrs &a, Iface **iface, int &err) {
    err = 0;
    if (iface) *iface = nullptr;
    const Attr *wp = a.get(NL80211_ATTR_WIPHY);
    if (wp) {
        if (wp->len != 4) return err = -EINVAL, nullptr;
        for (auto &r : radios)
            if (r.index == wp->u32()) return &r;
        err = -ENODEV;
        return nullptr;
    }
    if (!a.has(NL80211_ATTR_IFINDEX) && !a.has(NL80211_ATTR_WDEV)) return err = -EINVAL, nullptr;
    Iface *i = ifaceOf(a, err);
    if (!i) return nullptr;
    if (iface) *iface = i;
    // Relies on each radio's index being its position in radios, as configure assigns it.
    return &radios[i->radio];
}

Ap *Sim::apByBssid(const uint8_t *bssid) {
    for (auto &a : aps)
        if (std::memcmp(a.bssid, bssid, 6) == 0) return &a;
    return nullptr;
}

Ap *Sim::apByName(const std::string &name) {
    for (auto &a : aps)
        if (a.name == name) return &a;
    return nullptr;
}

// Answers to a request copy its sequence number and port; events, with no request, carry 0 for
// both.
Builder Sim::msg(uint8_t cmd, const Request *r, uint32_t port, uint16_t flags) {
    Builder b(familyId, flags, r ? r->seq : 0, r ? port : 0);
    b.genl(cmd);
    return b;
}

void Sim::event(Group g, Builder &b) {
    // Group ids come from groupIds, so a caller may renumber them; without the hook the event is
    // dropped.
    if (links_.multicast) links_.multicast(groupIds[g], b.bytes());
}

void Sim::eventTo(uint32_t port, Builder &b) {
    if (links_.unicast) links_.unicast(port, b.bytes());
}

// ---- sockets that went away ----

void Sim::forget(uint32_t port, uint64_t ident) {
    // Drops everything the closed socket set up on each interface: its frame registrations, a scan
    // it started (finished as aborted), its scheduled scan, and its unexpected-frame registration.
    for (auto &i : ifaces) {
        i.regs.erase(
            std::remove_if(i.regs.begin(), i.regs.end(),
                           [&](const Registration &g) { return g.port == port && g.ident == ident; }),
            i.regs.end());
        if (i.scanning && i.scanPort == port && i.scanIdent == ident) finishScan(i, true);
        if (i.scan.sched.port == port && i.scan.sched.ident == ident) schedStop(i, true);
        if (i.apSide.unexpectedPort == port && i.apSide.unexpectedIdent == ident) i.apSide.unexpectedPort = 0;
    }
    // Walks backwards so erasing an interface does not skip the next one.
    for (size_t k = ifaces.size(); k-- > 0;) {
        Iface &i = ifaces[k];
        if (i.ownerPort != port || i.ownerIdent != ident) continue;
        // The event is built before the erase because putIface reads the interface.
        Builder e = msg(NL80211_CMD_DEL_INTERFACE, nullptr, 0);
        putIface(e, i);
        if (i.tapFd >= 0 && links_.destroy) links_.destroy(i.tapFd);
        ifaces.erase(ifaces.begin() + static_cast<long>(k));
        event(GroupConfig, e);
    }
    known_.erase(port);
    if (links_.trace) links_.trace("socket " + std::to_string(port) + " closed: its registrations are gone");
}

// A port counts as gone when it is no longer open, or when its identity differs, meaning a new
// socket reuses the port.
void Sim::reapSockets() {
    if (known_.empty() || !links_.liveSockets) return;
    auto live = links_.liveSockets();
    std::vector<std::pair<uint32_t, uint64_t>> gone;
    for (const auto &[port, ident] : known_) {
        auto it = live.find(port);
        if (it == live.end() || it->second != ident) gone.emplace_back(port, ident);
    }
    // Collected first, because forget erases from known_ while the loop above reads it.
    for (const auto &[port, ident] : gone)
        forget(port, ident);
}

// Returns 0 when nothing is due; want ignores zero times and keeps the earliest nonzero one.
uint64_t Sim::tick() {
    uint64_t now = links_.nowMs();
    uint64_t next = 0;
    auto want = [&](uint64_t t) {
        if (t && (next == 0 || t < next)) next = t;
    };
    if (now >= nextReap_) {
        reapSockets();
        nextReap_ = now + ReapMs;
    }
    want(nextReap_);
    for (size_t k = 0; k < ifaces.size(); k++) {
        Iface &i = ifaces[k];
        if (i.scanning && now >= i.scanDue) finishScan(i, false);
        if (i.scanning) want(i.scanDue);
        if ((i.link == Link::Authenticating || i.link == Link::Associating) && now >= i.due) stepLink(i);
        if (i.link == Link::Authenticating || i.link == Link::Associating) want(i.due);
        if (i.link == Link::Associated) {
            Ap *ap = apByBssid(i.bssid);
            // The link stays alive while its AP is present, not silent and on the same frequency,
            // or while an AP interface beacons at that BSSID and frequency.
            if ((ap && !ap->silent && ap->freq == i.freq) || (!ap && apIface(i.bssid, i.freq))) {
                i.lostSince = 0;
            } else if (i.lostSince == 0) {
                // The first miss only starts the clock; teardown waits LostMs from here.
                i.lostSince = now;
            } else if (now >= i.lostSince + LostMs) {
                // No beacon for too long: the kernel deauthenticates locally (inactivity).
                i.air.lost = true;
                linkDown(i, 4, false, true, 0xC0);
            }
            if (i.lostSince) want(i.lostSince + LostMs);
        }
        // The other files' timers may also lower next through the reference.
        tickScan(i, now, next);
        tickAp(i, now);
        tickCsa(i, now, next);
        tickRoc(i, now, next);
    }
    tickDfs(now, next);
    return next;
}

} // namespace nlsim
