// Client discoverability on the group owner's side: Device Discoverability Requests of a
// searcher, the GO Discoverability Request that wakes the client, and the response with
// its status, each frame checked byte by byte as the Wi-Fi Direct frame formats have them.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"

#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
    unsigned int freq;
    Bytes dst, src, bssid, frame;
    unsigned int wait;
};

std::vector<Sent> sent;

int record_tx(void *, unsigned int freq, const uint8_t *dst, const uint8_t *src, const uint8_t *bssid,
              const uint8_t *buf, size_t len, unsigned int wait_time) {
    sent.push_back({freq, Bytes(dst, dst + 6), Bytes(src, src + 6), Bytes(bssid, bssid + 6),
                    Bytes(buf, buf + len), wait_time});
    return 0;
}

void drop_ies(void *, wpa_buf *a, wpa_buf *b) {
    wpa_buf_free(a);
    wpa_buf_free(b);
}

const Bytes Searcher = {0x02, 0x00, 0x00, 0x00, 0x99, 0x01};
const Bytes GroupIface = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
const Bytes OwnDev = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes ClientDev = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const Bytes ClientIface = {0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};

// A Device Discoverability Request from its dialog token on: a P2P element with Device ID
// and Group ID, or only what the case gives.
Bytes dev_disc_request(uint8_t token, bool device_id) {
    Bytes attrs;
    if (device_id) {
        attrs = {3, 6, 0};
        attrs.insert(attrs.end(), ClientDev.begin(), ClientDev.end());
    }
    Bytes gid = {15, 16, 0};
    gid.insert(gid.end(), OwnDev.begin(), OwnDev.end());
    for (char c : std::string("DIRECT-qm"))
        gid.push_back(static_cast<uint8_t>(c));
    gid.push_back('r');
    attrs.insert(attrs.end(), gid.begin(), gid.end());
    Bytes f = {token, 221, static_cast<uint8_t>(4 + attrs.size()), 0x50, 0x6f, 0x9a, 0x09};
    f.insert(f.end(), attrs.begin(), attrs.end());
    return f;
}

// The response the searcher must get: public action, P2P, Device Discoverability
// Response, the token, and a P2P element with the Status attribute.
Bytes dev_disc_response(uint8_t token, uint8_t status) {
    return {4, 9, 0x50, 0x6f, 0x9a, 0x09, 6, token, 221, 8, 0x50, 0x6f, 0x9a, 0x09, 0, 1, 0, status};
}

struct Owner {
    p2p_module *p2p;
    p2p_go_group *group;
    Owner() {
        sent.clear();
        p2p_module_config cfg = p2p_test_config();
        cfg.hooks.tx_action = record_tx;
        p2p = p2p_module_create(&cfg);
        auto *gcfg = static_cast<p2p_go_group_config *>(calloc(1, sizeof(p2p_go_group_config)));
        memcpy(gcfg->interface_addr, GroupIface.data(), 6);
        gcfg->max_clients = 4;
        gcfg->ie_update = drop_ies;
        group = p2p_go_group_new(p2p, gcfg);
    }
    ~Owner() {
        p2p_go_group_free(group);
        p2p_module_destroy(p2p);
    }
    // A client with its Capability (device capability as given) and Device Info.
    void client(uint8_t dev_capab) {
        Bytes a = {2, 2, 0, dev_capab, 0, 13, 21, 0};
        a.insert(a.end(), ClientDev.begin(), ClientDev.end());
        const Bytes rest = {0x00, 0x80, 0x00, 0x01, 0x00, 0x50, 0xf2, 0x04,
                            0x00, 0x01, 0x00, 0x10, 0x11, 0x00, 0x00};
        a.insert(a.end(), rest.begin(), rest.end());
        wpa_buf *b = wpa_buf_alloc_copy(a.data(), a.size());
        ASSERT_EQ(p2p_group_member_joined(group, ClientIface.data(), b), 0);
        wpa_buf_free(b);
    }
    void request(const Bytes &r) {
        p2p_dev_disc_request_received(p2p, Searcher.data(), r.data(), r.size(), 2437);
    }
};

} // namespace

TEST(P2pGoDiscoverability, RequestsThatCannotBeServedAreAnsweredAtOnce) {
    struct Case {
        const char *what;
        uint8_t token;
        bool device_id;
        int client_capab; // -1: no client in the group
        uint8_t status;
    } cases[] = {
        {"dialog token 0", 0, true, 0x02, 4},
        {"no Device ID", 7, false, 0x02, 4},
        {"client not in the group", 8, true, -1, 5},
        {"client without client discoverability", 9, true, 0x00, 5},
    };
    for (const Case &c : cases) {
        Owner o;
        if (c.client_capab >= 0) o.client(static_cast<uint8_t>(c.client_capab));
        o.request(dev_disc_request(c.token, c.device_id));
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].frame, dev_disc_response(c.token, c.status)) << c.what;
        EXPECT_EQ(sent[0].dst, Searcher);
        EXPECT_EQ(sent[0].src, OwnDev);
        EXPECT_EQ(sent[0].bssid, OwnDev);
        EXPECT_EQ(sent[0].freq, 2437u);
        EXPECT_EQ(sent[0].wait, 200u);
    }
}

TEST(P2pGoDiscoverability, ClientIsWokenAndTheSearcherLearnsWhetherItHeard) {
    for (int acked : {1, 0}) {
        Owner o;
        o.client(0x02);
        o.request(dev_disc_request(42, true));
        // The wake-up: P2P action frame, GO Discoverability Request, dialog token 0, from
        // the group's interface to the client's.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].frame, (Bytes{127, 0x50, 0x6f, 0x9a, 0x09, 3, 0}));
        EXPECT_EQ(sent[0].dst, ClientIface);
        EXPECT_EQ(sent[0].src, GroupIface);
        EXPECT_EQ(sent[0].bssid, GroupIface);
        EXPECT_EQ(sent[0].wait, 200u);
        p2p_go_disc_request_tx_done(o.p2p, acked);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].frame, dev_disc_response(42, acked ? 0 : 5));
        EXPECT_EQ(sent[1].dst, Searcher);
        // Answered once: a second TX status sends nothing more.
        p2p_go_disc_request_tx_done(o.p2p, 1);
        EXPECT_EQ(sent.size(), 2u);
    }
}

TEST(P2pGoDiscoverability, GarbageRequestsAreDropped) {
    Owner o;
    o.client(0x02);
    const Bytes cases[] = {{}, {5, 221, 200, 0x50}, {5, 221, 7, 0x50, 0x6f, 0x9a, 0x09, 3, 9, 0}};
    for (const Bytes &c : cases)
        p2p_dev_disc_request_received(o.p2p, Searcher.data(), c.data(), c.size(), 2437);
    // Nothing to parse, an element running past the frame, a Device ID cut short: no
    // answer, nothing sent.
    EXPECT_TRUE(sent.empty());
}
