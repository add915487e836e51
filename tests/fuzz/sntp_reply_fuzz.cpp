// A received SNTP reply and a pinged IPv4 packet: both are read within their length.
#include "net/arpping.h"
#include "net/ntp_message.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> packet(data, data + size);
    // A request whose mark is the input's originate time: the checks after the
    // originate time are reached too.
    uint8_t request[NtpMessageSize] = {};
    if (size >= NtpMessageSize) std::memcpy(request + 40, data + 24, 8);
    timeval time{};
    if (parseNtpReply(packet.data(), packet.size(), request, time) &&
        (size < NtpMessageSize || size > NtpReplyMaxSize || size % 4 != 0))
        __builtin_trap();
    arpPingTarget(packet.data(), packet.size());
    return 0;
}
