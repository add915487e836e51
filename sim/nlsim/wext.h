// nlsim's wireless-extensions personality: the requests of the simulated platform's
// wireless-extension calls (sim/wext_client.cpp) answered over the same radios and air as
// nl80211. Each request becomes what the kernel's wireless-extension compatibility layer
// makes of it: nl80211 requests to the model (so that scans, links, keys and their
// traces are the model's own) under a port of its own, and the model's events for a
// radio configured with "driver wext" become wireless events, sent as RTM_NEWLINK
// messages with an IFLA_WIRELESS attribute.
#pragma once

#include "sim/nlsim/sim.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nlsim {

// The port under which the personality's requests reach the model.
constexpr uint32_t WextPort = 0xfffffff0u;

// Request numbers and stream events this personality knows (the published numbers).
enum : uint16_t {
    WeName = 0x8B01,
    WeSetFreq = 0x8B04,
    WeGetFreq = 0x8B05,
    WeSetMode = 0x8B06,
    WeGetMode = 0x8B07,
    WeGetRange = 0x8B0B,
    WeGetStats = 0x8B0F,
    WeSetAp = 0x8B14,
    WeGetAp = 0x8B15,
    WeSetMlme = 0x8B16,
    WeSetScan = 0x8B18,
    WeGetScan = 0x8B19,
    WeSetEssid = 0x8B1A,
    WeGetEssid = 0x8B1B,
    WeGetRate = 0x8B21,
    WeSetEncode = 0x8B2A,
    WeGetEncode = 0x8B2B,
    WeSetGenie = 0x8B30,
    WeSetAuth = 0x8B32,
    WeGetAuth = 0x8B33,
    WeSetEncodeExt = 0x8B34,
    WeSetPmksa = 0x8B36,
    WeEvQual = 0x8C01,
    WeEvCustom = 0x8C02,
    WeEvGenie = 0x8C05,
    WeEvMichael = 0x8C06,
    WeEvAssocReqIe = 0x8C07,
    WeEvAssocRespIe = 0x8C08,
};

// The version of wireless extensions the personality speaks.
constexpr uint8_t WeVersion = 22;

// Events of the stream: a 4-byte header (length, request number) then the data; a
// pointer event's data is its length and flags, then its bytes.
void wePut(std::vector<uint8_t> &s, uint16_t cmd, const void *data, size_t n);
void wePutPoint(std::vector<uint8_t> &s, uint16_t cmd, const void *data, size_t n, uint16_t flags);

class Wext {
public:
    // Sends one wireless event stream for an interface to the rtnetlink listeners.
    using Send = std::function<void(const Iface &i, const std::vector<uint8_t> &events)>;
    Wext(Sim &sim, Send send) : sim_(sim), send_(std::move(send)) {}

    // One request in the wire format of the simulated platform; the answer.
    std::vector<uint8_t> request(const uint8_t *p, size_t len);
    // What the model sends to the personality's port (answers to its requests).
    void answer(const std::vector<uint8_t> &msg);
    // The model's multicast events.
    void event(const std::vector<uint8_t> &msg);

    // The scan-result event stream of an interface (scan.cpp's entries).
    std::vector<uint8_t> scanStream(const Iface &i) const;

private:
    struct State {
        uint32_t mode = 2; // managed
        std::string ssid;
        bool ssidSet = false;
        uint8_t bssid[6] = {};
        uint32_t freq = 0;
        std::vector<uint8_t> genie;
        std::map<int, int32_t> auth; // authentication parameters by index
        std::vector<std::vector<uint8_t>> pmksa;
    };
    struct Answer {
        int err = 0;
        uint8_t u[16] = {};
        std::vector<uint8_t> data;
    };

    int model(uint8_t cmd, Iface &i, const std::function<void(Builder &)> &attrs);
    void connect(Iface &i, State &st);
    void leave(Iface &i, uint16_t reason);
    bool known(const Iface &i, const std::string &ssid) const;
    int key(Iface &i, State &st, uint16_t flags, const uint8_t *p, size_t n);
    int oldKey(Iface &i, uint16_t flags, const uint8_t *p, size_t n);
    void handle(uint16_t cmd, Iface &i, State &st, const uint8_t *in, size_t inLen, uint16_t capacity,
                Answer &a);
    bool wextRadio(const Iface &i) const;

    Sim &sim_;
    Send send_;
    std::map<std::string, State> states_;
    int lastErr_ = 0;
    std::vector<std::vector<uint8_t>> answers_;
};

} // namespace nlsim
