// Off-channel presence of an interface: a remain-on-channel with its cookie and end, and
// the wait on a channel after an off-channel FRAME; a P2P device's started flag.
#pragma once

#include <cstdint>

namespace nlsim {

struct OffChannel {
    uint64_t rocCookie = 0; // 0: no remain-on-channel
    uint32_t rocFreq = 0;
    uint32_t rocMs = 0;
    uint64_t rocEnd = 0;
    uint64_t waitCookie = 0; // 0: no off-channel wait
    uint32_t waitFreq = 0;
    uint64_t waitEnd = 0;
    bool p2pStarted = false; // START_P2P_DEVICE on a P2P device
};

} // namespace nlsim
