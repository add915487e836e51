// P2P presence between a client and its group owner: the P2P Presence Request with the
// client's preferred and acceptable absence schedules, the owner's answer with its status
// and the Notice of Absence it advertises, and the client's report of that answer. Frames
// are written out byte by byte as the Wi-Fi Direct action frame and attribute formats
// have them.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_rx.h"

#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes GoIface = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
const Bytes ClientIface = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
const Bytes LegacyIface = {0x02, 0xbb, 0x00, 0x00, 0x00, 0x02};
const Bytes ClientDev = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};

struct Sent {
    unsigned int freq;
    Bytes dst, src, bssid, frame;
    unsigned int wait;
};

// What one module sends, the NoA its group_noa hook reports, and the answers it hears.
struct Air {
    std::vector<Sent> sent;
    int noa_result = 0; // what group_noa returns; > 0: that many bytes of noa
    Bytes noa;
    Bytes noa_asked_for; // the interface address group_noa was asked about
    struct Answer {
        Bytes src;
        uint8_t status;
        Bytes noa;
    };
    std::vector<Answer> answers;
};

Air *of(void *ctx) {
    return static_cast<Air *>(ctx);
}

int record_tx(void *ctx, unsigned int freq, const uint8_t *dst, const uint8_t *src, const uint8_t *bssid,
              const uint8_t *buf, size_t len, unsigned int wait) {
    of(ctx)->sent.push_back({freq, Bytes(dst, dst + 6), Bytes(src, src + 6), Bytes(bssid, bssid + 6),
                             Bytes(buf, buf + len), wait});
    return 0;
}

int group_noa(void *ctx, const uint8_t *iface_addr, uint8_t *buf, size_t len) {
    Air *a = of(ctx);
    a->noa_asked_for.assign(iface_addr, iface_addr + 6);
    if (a->noa_result > 0) {
        EXPECT_LE(a->noa.size(), len);
        memcpy(buf, a->noa.data(), a->noa.size());
        return static_cast<int>(a->noa.size());
    }
    return a->noa_result;
}

void presence_response(void *ctx, const uint8_t *src, uint8_t status, const uint8_t *noa, size_t len) {
    of(ctx)->answers.push_back({Bytes(src, src + 6), status, Bytes(noa, noa + len)});
}

void drop_ies(void *, wpa_buf *a, wpa_buf *b) {
    wpa_buf_free(a);
    wpa_buf_free(b);
}

// A module on the test's air; as owner it runs a group with one P2P client and one
// station without P2P.
struct Device {
    Air air;
    p2p_module *p2p = nullptr;
    p2p_go_group *group = nullptr;
    explicit Device(bool owner, bool noa_hook = true) {
        p2p_module_config cfg = p2p_test_config();
        cfg.cb_ctx = &air;
        cfg.hooks.tx_action = record_tx;
        if (noa_hook) cfg.hooks.group_noa = group_noa;
        cfg.hooks.presence_response = presence_response;
        p2p = p2p_module_create(&cfg);
        if (!owner) return;
        auto *gcfg = static_cast<p2p_go_group_config *>(calloc(1, sizeof(p2p_go_group_config)));
        memcpy(gcfg->interface_addr, GoIface.data(), 6);
        gcfg->max_clients = 4;
        gcfg->ie_update = drop_ies;
        group = p2p_go_group_new(p2p, gcfg);
        // Capability and Device Info of the client's association request.
        Bytes a = {2, 2, 0, 0x20, 0, 13, 21, 0};
        a.insert(a.end(), ClientDev.begin(), ClientDev.end());
        const Bytes rest = {0x00, 0x80, 0x00, 0x01, 0x00, 0x50, 0xf2, 0x04,
                            0x00, 0x01, 0x00, 0x10, 0x11, 0x00, 0x00};
        a.insert(a.end(), rest.begin(), rest.end());
        wpa_buf *b = wpa_buf_alloc_copy(a.data(), a.size());
        EXPECT_EQ(p2p_group_member_joined(group, ClientIface.data(), b), 0);
        wpa_buf_free(b);
        EXPECT_EQ(p2p_group_member_joined(group, LegacyIface.data(), nullptr), 0);
    }
    ~Device() {
        p2p_go_group_free(group);
        p2p_module_destroy(p2p);
    }
    // A P2P action frame from the category on, as the air delivers it.
    void receive(const Bytes &da, const Bytes &sa, const Bytes &frame) {
        ASSERT_FALSE(frame.empty());
        p2p_rx_action(p2p, da.data(), sa.data(), da.data(), frame[0], frame.data() + 1, frame.size() - 1,
                      2437);
    }
};

Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A Notice of Absence descriptor: count/type, duration, interval, start time (all 0 here).
Bytes descriptor(uint8_t count, uint32_t duration, uint32_t interval) {
    Bytes d = {count};
    for (const Bytes &v : {le32(duration), le32(interval), le32(0)})
        d.insert(d.end(), v.begin(), v.end());
    return d;
}

// A P2P action frame (category 127, OUI 50-6F-9A, type 9) with its subtype, dialog token
// and one P2P element holding the attributes.
Bytes p2p_action(uint8_t subtype, uint8_t token, const Bytes &attrs) {
    Bytes f = {127,  0x50, 0x6f, 0x9a, 0x09, subtype, token, 221, static_cast<uint8_t>(4 + attrs.size()),
               0x50, 0x6f, 0x9a, 0x09};
    f.insert(f.end(), attrs.begin(), attrs.end());
    return f;
}

// A Notice of Absence attribute: index 0, CTWindow and OppPS 0, then the descriptors.
Bytes noa_attr(const Bytes &descriptors) {
    Bytes a = {12, static_cast<uint8_t>(2 + descriptors.size()), 0, 0, 0};
    a.insert(a.end(), descriptors.begin(), descriptors.end());
    return a;
}

Bytes presence_response_frame(uint8_t token, uint8_t status, const Bytes &noa_body) {
    Bytes attrs = {0, 1, 0, status, 12, static_cast<uint8_t>(noa_body.size()), 0};
    attrs.insert(attrs.end(), noa_body.begin(), noa_body.end());
    return p2p_action(2, token, attrs);
}

} // namespace

TEST(P2pPresence, ClientRequestCarriesTheSchedulesItWasGiven) {
    struct Case {
        const char *what;
        uint32_t d1, i1, d2, i2;
        Bytes descriptors;
    } cases[] = {
        {"no schedule", 0, 0, 0, 0, {}},
        {"preferred only", 10000, 100000, 0, 0, descriptor(1, 10000, 100000)},
        {"acceptable only", 0, 0, 20000, 200000, descriptor(2, 20000, 200000)},
    };
    for (const Case &c : cases) {
        Device client(false);
        EXPECT_EQ(p2p_send_presence_request(client.p2p, GoIface.data(), ClientIface.data(), 2437, c.d1, c.i1,
                                            c.d2, c.i2),
                  0)
            << c.what;
        ASSERT_EQ(client.air.sent.size(), 1u) << c.what;
        const Sent &s = client.air.sent[0];
        EXPECT_EQ(s.frame, p2p_action(1, 1, noa_attr(c.descriptors))) << c.what;
        EXPECT_EQ(s.dst, GoIface);
        EXPECT_EQ(s.bssid, GoIface);
        EXPECT_EQ(s.src, ClientIface);
        EXPECT_EQ(s.freq, 2437u);
        EXPECT_EQ(s.wait, 200u);
    }
    // Both schedules: the preferred one first.
    Device client(false);
    p2p_send_presence_request(client.p2p, GoIface.data(), ClientIface.data(), 2412, 1, 2, 3, 4);
    Bytes both = descriptor(1, 1, 2);
    const Bytes second = descriptor(2, 3, 4);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_EQ(client.air.sent.size(), 1u);
    EXPECT_EQ(client.air.sent[0].frame, p2p_action(1, 1, noa_attr(both)));
}

TEST(P2pPresence, OwnerAnswersWithItsStatusAndTheAdvertisedAbsence) {
    const Bytes request = p2p_action(1, 77, noa_attr(descriptor(1, 10000, 100000)));
    const Bytes advertised = {3, 0x8a, 255, 0x10, 0x27, 0, 0, 0xa0, 0x86, 1, 0, 0, 0, 0, 0};
    struct Case {
        const char *what;
        Bytes from, frame;
        int noa_result;
        bool noa_hook;
        uint8_t status;
        Bytes answered_noa; // the NoA attribute body of the answer
    } cases[] = {
        {"member, no absence advertised", ClientIface, request, 0, true, 0, {0, 0}},
        {"member, an absence advertised", ClientIface, request, 1, true, 5, advertised},
        {"member, absence cannot be read", ClientIface, request, -1, true, 5, {0, 0}},
        {"member, no way to read it", ClientIface, request, 0, false, 5, {0, 0}},
        {"station without P2P", LegacyIface, request, 0, true, 5, {0, 0}},
        {"no member", Bytes{0x02, 0xcc, 0, 0, 0, 9}, request, 0, true, 5, {0, 0}},
        {"no NoA attribute", ClientIface, p2p_action(1, 78, {0, 1, 0, 0}), 0, true, 4, {0, 0}},
        {"element running past the frame",
         ClientIface,
         Bytes{127, 0x50, 0x6f, 0x9a, 0x09, 1, 79, 221, 40, 0x50},
         0,
         true,
         4,
         {0, 0}},
    };
    for (const Case &c : cases) {
        Device owner(true, c.noa_hook);
        owner.air.noa_result = c.noa_result;
        owner.air.noa = advertised;
        owner.receive(GoIface, c.from, c.frame);
        ASSERT_EQ(owner.air.sent.size(), 1u) << c.what;
        const Sent &s = owner.air.sent[0];
        EXPECT_EQ(s.frame, presence_response_frame(c.frame[6], c.status, c.answered_noa)) << c.what;
        EXPECT_EQ(s.dst, c.from) << c.what;
        EXPECT_EQ(s.src, GoIface);
        EXPECT_EQ(s.bssid, GoIface);
        EXPECT_EQ(s.freq, 2437u);
        EXPECT_EQ(s.wait, 200u);
        if (c.noa_hook) {
            EXPECT_EQ(owner.air.noa_asked_for, GoIface) << c.what;
        }
    }
}

TEST(P2pPresence, RequestForAnotherGroupOrTooShortIsNotAnswered) {
    Device owner(true);
    const Bytes request = p2p_action(1, 5, noa_attr({}));
    owner.receive(Bytes{0x02, 0, 0, 0, 0x07, 0x07}, ClientIface, request);
    owner.receive(GoIface, ClientIface, Bytes{127, 0x50, 0x6f, 0x9a, 0x09});
    owner.receive(GoIface, ClientIface, Bytes{127, 0x50, 0x6f, 0x9a});
    EXPECT_TRUE(owner.air.sent.empty());
    // A device that owns no group answers nobody.
    Device client(false);
    client.receive(GoIface, ClientIface, request);
    EXPECT_TRUE(client.air.sent.empty());
}

TEST(P2pPresence, ClientReportsAWellFormedAnswerOnly) {
    Device client(false);
    const Bytes noa = {1, 0x85, 1, 0x10, 0x27, 0, 0, 0xa0, 0x86, 1, 0, 0, 0, 0, 0};
    client.receive(ClientIface, GoIface, presence_response_frame(1, 0, noa));
    client.receive(ClientIface, GoIface, presence_response_frame(1, 5, {0, 0}));
    // Without the NoA or the Status attribute, or cut short: nothing to report.
    client.receive(ClientIface, GoIface, p2p_action(2, 1, {0, 1, 0, 0}));
    client.receive(ClientIface, GoIface, p2p_action(2, 1, noa_attr({})));
    client.receive(ClientIface, GoIface,
                   Bytes{127, 0x50, 0x6f, 0x9a, 0x09, 2, 1, 221, 9, 0x50, 0x6f, 0x9a, 0x09, 0});
    ASSERT_EQ(client.air.answers.size(), 2u);
    EXPECT_EQ(client.air.answers[0].src, GoIface);
    EXPECT_EQ(client.air.answers[0].status, 0);
    EXPECT_EQ(client.air.answers[0].noa, noa);
    EXPECT_EQ(client.air.answers[1].status, 5);
    EXPECT_EQ(client.air.answers[1].noa, (Bytes{0, 0}));
    EXPECT_TRUE(client.air.sent.empty());
}

TEST(P2pPresence, ExchangeBetweenAClientAndItsOwner) {
    Device owner(true), client(false);
    ASSERT_EQ(
        p2p_send_presence_request(client.p2p, GoIface.data(), ClientIface.data(), 2437, 0, 0, 50000, 100000),
        0);
    ASSERT_EQ(client.air.sent.size(), 1u);
    owner.receive(client.air.sent[0].dst, client.air.sent[0].src, client.air.sent[0].frame);
    ASSERT_EQ(owner.air.sent.size(), 1u);
    client.receive(owner.air.sent[0].dst, owner.air.sent[0].src, owner.air.sent[0].frame);
    ASSERT_EQ(client.air.answers.size(), 1u);
    EXPECT_EQ(client.air.answers[0].src, GoIface);
    EXPECT_EQ(client.air.answers[0].status, 0);
}
