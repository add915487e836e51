// The access-point side of an nlsim interface: what START_AP and SET_BEACON gave it
// (beacon head and tail, SSID, hidden mode, intervals, channel), the BSS settings of
// SET_BSS and the TX queue parameters of SET_WIPHY, and its station table as the AP's
// software fills it with NEW_STATION, SET_STATION and DEL_STATION. The requests that act
// on them are in ap.cpp and ap_stations.cpp; the frames between interfaces in air_frames.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nlsim {

struct ApStation {
    uint8_t mac[6] = {};
    uint16_t aid = 0, capability = 0, listenInterval = 0;
    uint32_t flags = 0; // 1 << NL80211_STA_FLAG_*
    std::vector<uint8_t> rates;
    uint64_t addedMs = 0, lastMs = 0; // added; the last frame heard from it
    uint64_t rxBytes = 0, txBytes = 0, rxPackets = 0, txPackets = 0;
    uint32_t vlan = 0; // the AP VLAN interface it was moved to (ifindex; 0: the AP's own)
};

struct TxQueue {
    bool set = false;
    uint16_t txop = 0, cwMin = 0, cwMax = 0;
    uint8_t aifs = 0;
};

// The beacon parts a channel switch hands over (during it, and after it).
struct CsaBeacon {
    bool hasHead = false, hasTail = false;
    std::vector<uint8_t> head, tail, ies, probeIes, assocIes, probeResp;
};

// A channel switch under way: where to, when, and the beacon to use there.
struct CsaPending {
    bool active = false, blockTx = false;
    uint32_t freq = 0, width = 0, count = 0;
    uint64_t dueMs = 0;
    CsaBeacon during, after;
};

struct ApSide {
    bool beaconing = false;
    std::vector<uint8_t> head, tail; // the beacon as the AP built it
    std::vector<uint8_t> ies, probeIes, assocIes, probeResp;
    std::string ssid;                  // the real SSID, also when hidden
    uint32_t hidden = 0;               // NL80211_HIDDEN_SSID_*
    uint32_t interval = 100, dtim = 1; // TU, beacons
    bool privacy = false;
    uint32_t freq = 0;  // the channel of START_AP, or preset by SET_WIPHY
    uint32_t width = 0; // NL80211_CHAN_WIDTH_*
    int cts = -1, shortPreamble = -1, shortSlot = -1, isolate = -1, htOpmode = -1; // SET_BSS; -1 unset
    std::vector<uint8_t> basicRates;                                               // SET_BSS, in 500 kbit/s
    TxQueue txq[4]; // per access category (SET_WIPHY)
    std::vector<ApStation> stations;
    uint64_t startedMs = 0;
    uint32_t unexpectedPort = 0; // UNEXPECTED_FRAME: who hears of data from unknown stations
    uint64_t unexpectedIdent = 0;
    CsaPending csa; // CHANNEL_SWITCH (csa.cpp)
};

} // namespace nlsim
