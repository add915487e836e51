// The radios: the wiphy messages (dumped whole or split) and the regulatory domain.
#include "sim/nlsim/sim.h"
#include "sim/nlsim/sim_internal.h"
#include "sim/nlsim/util.h"

#include <cctype>
#include <cerrno>
#include <linux/netlink.h>
#include <linux/nl80211.h>

namespace nlsim {

// Appends the radio's wiphy description to out: one message when split is false, otherwise a first
// message with the basics, one or two messages per band, and a last message with the tail. The
// flags go to every message: NLM_F_MULTI in dumps, 0 for a single GET_WIPHY.
void Sim::wiphyMessages(Radio &rad, const Request *req, uint32_t port, bool split, std::vector<Builder> &out,
                        uint16_t flags) {
    // Every message of the radio, whether split or not, starts with the same three attributes:
    // index, name and generation.
    auto head = [&]() {
        Builder b = msg(NL80211_CMD_NEW_WIPHY, req, port, flags);
        b.u32(NL80211_ATTR_WIPHY, rad.index);
        b.str(NL80211_ATTR_WIPHY_NAME, rad.name);
        b.u32(NL80211_ATTR_GENERATION, rad.generation);
        return b;
    };
    auto basics = [&](Builder &b) {
        b.u8(NL80211_ATTR_MAX_NUM_SCAN_SSIDS, rad.maxScanSsids);
        b.u16(NL80211_ATTR_MAX_SCAN_IE_LEN, 2048);
        putSchedLimits(b, rad);
        if (rad.maxCsaCounters) b.u8(NL80211_ATTR_MAX_CSA_COUNTERS, rad.maxCsaCounters);
        b.u32(NL80211_ATTR_MAX_REMAIN_ON_CHANNEL_DURATION, rad.maxRocMs);
        if (rad.offchanTx) b.flag(NL80211_ATTR_OFFCHANNEL_TX_OK);
        putCombinations(b, rad);
        // Each interface type becomes a flag attribute whose attribute type is the iftype number
        // itself.
        size_t t = b.nest(NL80211_ATTR_SUPPORTED_IFTYPES);
        for (uint32_t x : rad.iftypes)
            b.flag(static_cast<uint16_t>(x));
        b.end(t);
        // Each cipher suite takes 4 bytes, so the vector is written as one raw attribute of
        // size()*4 bytes.
        b.put(NL80211_ATTR_CIPHER_SUITES, rad.ciphers.data(), rad.ciphers.size() * 4);
    };
    auto channelEntry = [&](Builder &b, const Channel &ch, uint16_t n) {
        size_t e = b.nest(n);
        b.u32(NL80211_FREQUENCY_ATTR_FREQ, ch.freq);
        if (ch.disabled || ch.regDisabled) b.flag(NL80211_FREQUENCY_ATTR_DISABLED);
        // NO_IR is also set on any radar channel, whether the radio or the regulatory domain marks
        // it.
        if (ch.noIr || ch.regNoIr || ch.radar || ch.regRadar) b.flag(NL80211_FREQUENCY_ATTR_NO_IR);
        if (ch.radar || ch.regRadar) {
            b.flag(NL80211_FREQUENCY_ATTR_RADAR);
            b.u32(NL80211_FREQUENCY_ATTR_DFS_STATE, ch.dfsState);
            // Time in the state since it last changed (0 while it never did).
            const uint64_t now = links_.nowMs && ch.dfsSince ? links_.nowMs() : 0;
            b.u32(NL80211_FREQUENCY_ATTR_DFS_TIME,
                  static_cast<uint32_t>(now > ch.dfsSince ? now - ch.dfsSince : 0));
            b.u32(NL80211_FREQUENCY_ATTR_DFS_CAC_TIME, rad.cacMs);
        }
        b.u32(NL80211_FREQUENCY_ATTR_MAX_TX_POWER, ch.regPower);
        b.end(e);
    };
    auto rates = [&](Builder &b, const Band &band) {
        size_t rs = b.nest(NL80211_BAND_ATTR_RATES);
        for (size_t k = 0; k < band.rates.size(); k++) {
            // Each rate is nested under its position k in band.rates, counting from 0.
            size_t e = b.nest(static_cast<uint16_t>(k));
            b.u32(NL80211_BITRATE_ATTR_RATE, band.rates[k]);
            // The short-preamble flag goes only on the 2 GHz band, and only on the rate values 20,
            // 55 and 110.
            if (band.id == NL80211_BAND_2GHZ &&
                (band.rates[k] == 20 || band.rates[k] == 55 || band.rates[k] == 110))
                b.flag(NL80211_BITRATE_ATTR_2GHZ_SHORTPREAMBLE);
            b.end(e);
        }
        b.end(rs);
    };
    auto capabilities = [&](Builder &b, const Band &band) {
        // The HT attributes, including the fixed MCS table and the A-MPDU values, appear only for
        // bands with ht set. The VHT attributes likewise need vht.
        if (band.ht) {
            const uint8_t mcs[16] = {0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
            b.put(NL80211_BAND_ATTR_HT_MCS_SET, mcs, sizeof mcs);
            b.u16(NL80211_BAND_ATTR_HT_CAPA, band.htCapa);
            b.u8(NL80211_BAND_ATTR_HT_AMPDU_FACTOR, 3);
            b.u8(NL80211_BAND_ATTR_HT_AMPDU_DENSITY, 6);
        }
        if (band.vht) {
            const uint8_t mcs[8] = {0xfe, 0xff, 0, 0, 0xfe, 0xff, 0, 0};
            b.put(NL80211_BAND_ATTR_VHT_MCS_SET, mcs, sizeof mcs);
            b.u32(NL80211_BAND_ATTR_VHT_CAPA, band.vhtCapa);
        }
    };
    // One band's channels [from, to) as a WIPHY_BANDS nest; rates with the first part.
    auto bandPart = [&](Builder &b, const Band &band, size_t from, size_t to, bool withRates) {
        // Each part opens its own WIPHY_BANDS nest with the band's id. A second part therefore
        // reads as the same band, and its channel nests keep their indexes from `from` on.
        size_t bands = b.nest(NL80211_ATTR_WIPHY_BANDS);
        size_t bn = b.nest(static_cast<uint16_t>(band.id));
        size_t fs = b.nest(NL80211_BAND_ATTR_FREQS);
        for (size_t k = from; k < to; k++)
            channelEntry(b, band.channels[k], static_cast<uint16_t>(k));
        b.end(fs);
        if (withRates) {
            rates(b, band);
            capabilities(b, band);
        }
        b.end(bn);
        b.end(bands);
    };
    auto tail = [&](Builder &b) {
        size_t c = b.nest(NL80211_ATTR_SUPPORTED_COMMANDS);
        // Supported commands are nested under 1-based indexes.
        for (size_t k = 0; k < rad.commands.size(); k++)
            b.u32(static_cast<uint16_t>(k + 1), rad.commands[k]);
        b.end(c);
        b.u32(NL80211_ATTR_FEATURE_FLAGS, rad.features);
        if (!rad.extFeatures.empty())
            b.put(NL80211_ATTR_EXT_FEATURES, rad.extFeatures.data(), rad.extFeatures.size());
        if (!rad.extCapa.empty()) {
            b.put(NL80211_ATTR_EXT_CAPA, rad.extCapa.data(), rad.extCapa.size());
            b.put(NL80211_ATTR_EXT_CAPA_MASK, rad.extCapaMask.data(), rad.extCapaMask.size());
        }
        putVendorWowlan(b, rad);
    };
    // In the unsplit form, all bands and all channels go into one WIPHY_BANDS nest, each band with
    // its rates and capabilities.
    if (!split) {
        Builder b = head();
        basics(b);
        size_t bands = b.nest(NL80211_ATTR_WIPHY_BANDS);
        for (const auto &band : rad.bands) {
            size_t bn = b.nest(static_cast<uint16_t>(band.id));
            size_t fs = b.nest(NL80211_BAND_ATTR_FREQS);
            for (size_t k = 0; k < band.channels.size(); k++)
                channelEntry(b, band.channels[k], static_cast<uint16_t>(k));
            b.end(fs);
            rates(b, band);
            capabilities(b, band);
            b.end(bn);
        }
        b.end(bands);
        tail(b);
        out.push_back(std::move(b));
        return;
    }
    Builder first = head();
    basics(first);
    out.push_back(std::move(first));
    for (const auto &band : rad.bands) {
        size_t n = band.channels.size();
        // A band of many channels (5 GHz) goes over two messages, as the kernel's does.
        size_t cut = n > 16 ? n / 2 : n;
        Builder b = head();
        bandPart(b, band, 0, cut, true);
        out.push_back(std::move(b));
        if (cut < n) {
            Builder c = head();
            bandPart(c, band, cut, n, false);
            out.push_back(std::move(c));
        }
    }
    // The tail always comes last, after every band part.
    Builder last = head();
    tail(last);
    out.push_back(std::move(last));
}

void Sim::putReg(Builder &b) {
    // A country with no entry in domains falls back to the "00" entry.
    const RegDomain &d = domains.count(country) ? domains[country] : domains["00"];
    b.str(NL80211_ATTR_REG_ALPHA2, d.alpha2);
    b.u8(NL80211_ATTR_DFS_REGION, d.dfsRegion);
    size_t rules = b.nest(NL80211_ATTR_REG_RULES);
    for (size_t k = 0; k < d.rules.size(); k++) {
        const RegRule &x = d.rules[k];
        // Rules are nested under 1-based indexes, in the order of d.rules.
        size_t e = b.nest(static_cast<uint16_t>(k + 1));
        b.u32(NL80211_ATTR_REG_RULE_FLAGS, x.flags);
        b.u32(NL80211_ATTR_FREQ_RANGE_START, x.startKhz);
        b.u32(NL80211_ATTR_FREQ_RANGE_END, x.endKhz);
        b.u32(NL80211_ATTR_FREQ_RANGE_MAX_BW, x.bwKhz);
        // The maximum antenna gain is always reported as 0. Only the EIRP comes from the rule.
        b.u32(NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN, 0);
        b.u32(NL80211_ATTR_POWER_RULE_MAX_EIRP, x.eirp);
        // Only rules flagged NL80211_RRF_DFS carry a CAC time, and it is always 60000.
        if (x.flags & NL80211_RRF_DFS) b.u32(NL80211_ATTR_DFS_CAC_TIME, 60000);
        b.end(e);
    }
    b.end(rules);
}

// GET_REG answers with a single message from putReg. Any other command reaching here is treated as
// a set: it validates the alpha2, switches country, reapplies the rules and multicasts REG_CHANGE.
// Returns 0 or a negative errno.
int Sim::cmdReg(const Request &r, uint32_t port, uint8_t cmd, std::vector<Builder> &out) {
    if (cmd == NL80211_CMD_GET_REG) {
        // A dump lists the global domain only: no radio here has its own.
        bool dump = (r.flags & NLM_F_DUMP) == NLM_F_DUMP;
        Builder b = msg(NL80211_CMD_GET_REG, &r, port, dump ? NLM_F_MULTI : 0);
        putReg(b);
        out.push_back(std::move(b));
        return 0;
    }
    const Attr *a = r.attrs.get(NL80211_ATTR_REG_ALPHA2);
    if (!a) return -EINVAL;
    std::string cc = a->str();
    // Two upper-case ASCII letters pass this check, and so does "00". For example "de" and "D"
    // give -EINVAL, while "DE" goes on to the next check.
    if (cc.size() != 2 || !std::isupper(static_cast<unsigned char>(cc[0])) ||
        !std::isupper(static_cast<unsigned char>(cc[1])))
        if (cc != "00") return -EINVAL;
    // A well-formed code still fails unless domains holds an entry for it.
    if (!domains.count(cc)) return -EINVAL;
    country = cc;
    applyReg();
    // Every radio's generation goes up, so the wiphy messages built later carry a new generation.
    for (auto &rad : radios)
        rad.generation++;
    // This is an unsolicited event with no request and port 0, sent to the regulatory multicast
    // group. For "00" it has type WORLD and no alpha2.
    Builder e = msg(NL80211_CMD_REG_CHANGE, nullptr, 0);
    e.u8(NL80211_ATTR_REG_INITIATOR, NL80211_REGDOM_SET_BY_USER);
    e.u8(NL80211_ATTR_REG_TYPE, cc == "00" ? NL80211_REGDOM_TYPE_WORLD : NL80211_REGDOM_TYPE_COUNTRY);
    if (cc != "00") e.str(NL80211_ATTR_REG_ALPHA2, cc);
    event(GroupRegulatory, e);
    return 0;
}

} // namespace nlsim
