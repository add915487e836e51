// A pcap file of 802.11 frames (link type 105, no radiotap, no FCS): what nlsim puts on
// the air between its simulated radios goes to <root>/run/air.pcap, for tshark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace nlsim {

class AirCapture {
public:
    AirCapture() = default;
    AirCapture(const AirCapture &) = delete;
    AirCapture &operator=(const AirCapture &) = delete;
    ~AirCapture();

    // Creates the file with its header; false when it cannot be written.
    bool open(const std::string &path);
    // One frame, stamped now; flushed at once so a reader sees it.
    void write(const uint8_t *frame, size_t len);

private:
    FILE *f_ = nullptr;
};

} // namespace nlsim
