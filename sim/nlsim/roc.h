// Off-channel presence of an interface: a remain-on-channel with its cookie and end, and
// the wait on a channel after an off-channel FRAME; a P2P device's started flag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nlsim {

// One interface combination of a radio: limits (interface types and how many of them),
// the most interfaces in all and the number of different channels.
struct IfaceCombination {
    std::vector<std::pair<std::vector<uint32_t>, uint32_t>> limits;
    uint32_t maxNum = 0;
    uint32_t channels = 1;
};

struct OffChannel {
    uint64_t rocCookie = 0; // 0: no remain-on-channel
    uint32_t rocFreq = 0;
    uint32_t rocMs = 0;
    uint64_t rocEnd = 0;
    uint64_t waitCookie = 0; // 0: no off-channel wait
    uint32_t waitFreq = 0;
    uint64_t waitEnd = 0;
    bool p2pStarted = false; // START_P2P_DEVICE on a P2P device
    // A scan that visits its channels in turn (radio option scan-dwell): the channel
    // visited last, and the probe elements it sends on each.
    size_t visited = 0; // channels visited so far
    std::vector<uint8_t> probeIe;
    bool probeNoCck = false;
};

// A scripted P2P device: an independent peer that tests drive with `p2p` words. While it
// listens on a channel it hears frames addressed to it (or to all) there and answers
// probe requests for P2P (wildcard SSID or "DIRECT-") with its elements.
struct ScriptedP2p {
    std::string name;
    uint8_t mac[6] = {};
    uint32_t freq = 0;        // listen channel; 0: nowhere
    std::vector<uint8_t> ies; // of its probe responses (its P2P and WPS elements)
    bool answer = true;       // answers probe requests
};

} // namespace nlsim
