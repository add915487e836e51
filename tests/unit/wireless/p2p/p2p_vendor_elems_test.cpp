// The operator's vendor elements in the frames the P2P module builds: each frame kind
// carries the elements of its own slot, where the Wi-Fi Direct frame has room for them,
// and none of another slot; a module without a table adds nothing.
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"

#include "p2p_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// AddrA serves as the first device's address and, in own_group, as the group's interface address.
// AddrB is the second device.
const uint8_t AddrA[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t AddrB[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// The element of slot n: vendor specific, an OUI of the test's own and the slot number.
Bytes slot_elem(int n) {
    // The length 5 covers the OUI, the slot byte and 0xee, so every element is 7 bytes. Slots
    // differ only in byte 5; for example, slot 4 is {221, 5, 0x00, 0x11, 0x22, 4, 0xee}.
    return {221, 5, 0x00, 0x11, 0x22, static_cast<uint8_t>(n), 0xee};
}

// Holds one buffer per frame kind, with slot i holding slot_elem(i). Table owns every buffer and
// frees them in its destructor.
struct Table {
    wpa_buf *elem[NUM_VENDOR_ELEM_FRAMES] = {};
    Table() {
        for (int i = 0; i < NUM_VENDOR_ELEM_FRAMES; i++) {
            const Bytes e = slot_elem(i);
            elem[i] = wpa_buf_alloc_copy(e.data(), e.size());
        }
    }
    ~Table() {
        for (wpa_buf *b : elem)
            wpa_buf_free(b);
    }
};

// The slots whose element appears in the bytes.
std::vector<int> slots_in(const Bytes &b) {
    std::vector<int> out;
    for (int i = 0; i < NUM_VENDOR_ELEM_FRAMES; i++) {
        const Bytes e = slot_elem(i);
        // Matches the whole 7-byte element anywhere in the frame. Because slots are tried in
        // order, the result is ascending, so {3} means slot 3 appeared and no other slot did.
        if (std::search(b.begin(), b.end(), e.begin(), e.end()) != b.end()) out.push_back(i);
    }
    return out;
}

Bytes bytes(const wpa_buf *b) {
    // A null buffer yields no bytes, so slots_in on it finds no slot.
    return b != nullptr ? Bytes(wpa_buf_head(b), wpa_buf_head(b) + wpa_buf_len(b)) : Bytes();
}

bool starts_with(const Bytes &b, const Bytes &prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

bool ends_with(const Bytes &b, const Bytes &suffix) {
    // The size check comes first so that b.end() - suffix.size() never steps before the start.
    return b.size() >= suffix.size() && std::equal(suffix.begin(), suffix.end(), b.end() - suffix.size());
}

struct Device {
    // Declared first, the table is destroyed last: ~Device destroys the module that was given
    // table.elem before the buffers are freed.
    Table table;
    std::vector<Bytes> sent;
    std::vector<uint16_t> pd_requests;
    Bytes beacon, probe;
    p2p_module *p2p;
    explicit Device(const uint8_t *addr, bool attach = true) {
        p2p_module_config cfg = p2p_test_config();
        memcpy(cfg.dev_addr, addr, 6);
        cfg.config_methods = P2P_WPS_CONFIG_PUSHBUTTON | P2P_WPS_CONFIG_DISPLAY;
        // The hooks cast ctx back to this Device, so the Device must stay at its address while the
        // module lives.
        cfg.cb_ctx = this;
        cfg.hooks.tx_action = [](void *ctx, unsigned int, const uint8_t *, const uint8_t *, const uint8_t *,
                                 const uint8_t *buf, size_t len, unsigned int) {
            // Keeps each transmitted action frame whole and reports success with 0.
            static_cast<Device *>(ctx)->sent.emplace_back(buf, buf + len);
            return 0;
        };
        cfg.hooks.pd_request = [](void *ctx, const uint8_t *, uint16_t methods, const uint8_t *,
                                  const uint8_t *, const char *, uint16_t, uint8_t, uint8_t, const uint8_t *,
                                  size_t) { static_cast<Device *>(ctx)->pd_requests.push_back(methods); };
        p2p = p2p_module_create(&cfg);
        // Passing false leaves the module without a table, for the case where nothing may be
        // added.
        if (attach) p2p_attach_vendor_elements(p2p, table.elem);
    }
    ~Device() { p2p_module_destroy(p2p); }
};

// Takes both buffers and frees them. A null beacon leaves the earlier beacon in place, while a
// null probe response clears the stored one.
void keep_ies(void *ctx, wpa_buf *beacon, wpa_buf *probe) {
    auto *d = static_cast<Device *>(ctx);
    if (beacon) d->beacon = bytes(beacon);
    d->probe = bytes(probe);
    wpa_buf_free(beacon);
    wpa_buf_free(probe);
}

p2p_go_group *own_group(Device &d) {
    // Zeroed by calloc, so every field not set here is 0. The frequency is 2437, channel 6.
    auto *gcfg = static_cast<p2p_go_group_config *>(calloc(1, sizeof(p2p_go_group_config)));
    memcpy(gcfg->interface_addr, AddrA, 6);
    gcfg->max_clients = 4;
    memcpy(gcfg->ssid, "DIRECT-ab", 9);
    gcfg->ssid_len = 9;
    gcfg->freq = 2437;
    gcfg->cb_ctx = &d;
    // The group reports its elements through keep_ies while it is created, so d.beacon and d.probe
    // are already filled when p2p_go_group_new returns.
    gcfg->ie_update = keep_ies;
    return p2p_go_group_new(d.p2p, gcfg);
}

struct VendorElems : ::testing::Test {
    // Each test gets a fresh event loop and tears it down afterwards.
    void SetUp() override { eloop_init(); }
    void TearDown() override { eloop_destroy(); }
};

} // namespace

TEST_F(VendorElems, DiscoveryFramesCarryTheirSlotsBeforeThePeerToPeerElement) {
    Device d(AddrA);
    // Probe requests: slot 0 first, within the room the caller is told to keep.
    wpa_buf *scan = wpa_buf_alloc(p2p_scan_ie_buf_len(d.p2p));
    // The buffer is exactly the size p2p_scan_ie_buf_len reports, so slot 0 fits only if that
    // length counts it.
    p2p_scan_ie(d.p2p, scan, nullptr, 1);
    const Bytes s = bytes(scan);
    wpa_buf_free(scan);
    EXPECT_TRUE(starts_with(s, slot_elem(0)));
    EXPECT_EQ(slots_in(s), std::vector<int>{0});
    EXPECT_EQ(s[slot_elem(0).size()], 221); // the P2P element follows
    // Slot 0 takes bytes 0–6 and the P2P element header takes bytes 7–8, so bytes 9–12 are the P2P
    // OUI and type.
    EXPECT_EQ(Bytes(s.begin() + 9, s.begin() + 13), (Bytes{0x50, 0x6f, 0x9a, 0x09}));

    // Probe responses while listening: the WPS element, slot 1, then the P2P element.
    wpa_buf *resp = p2p_build_probe_resp_ies(d.p2p);
    const Bytes r = bytes(resp);
    wpa_buf_free(resp);
    EXPECT_EQ(slots_in(r), std::vector<int>{1});
    ASSERT_EQ(r[0], 221);
    EXPECT_EQ(Bytes(r.begin() + 2, r.begin() + 6), (Bytes{0x00, 0x50, 0xf2, 0x04}));
    // The WPS element header plus its length; for example, a length byte of 80 puts slot 1 at
    // offset 82.
    const size_t after_wps = 2 + r[1];
    EXPECT_TRUE(starts_with(Bytes(r.begin() + static_cast<long>(after_wps), r.end()), slot_elem(1)));

    // The association request of a P2P client: slot 11, then the P2P element.
    uint8_t assoc[300];
    // The call returns the number of bytes written, and -1 when both elements do not fit.
    const int n = p2p_assoc_req_ie(d.p2p, AddrB, assoc, sizeof(assoc), 1, nullptr);
    ASSERT_GT(n, 0);
    const Bytes a(assoc, assoc + n);
    EXPECT_TRUE(starts_with(a, slot_elem(11)));
    EXPECT_EQ(slots_in(a), std::vector<int>{11});
    // Too small a buffer for both: nothing written.
    EXPECT_EQ(p2p_assoc_req_ie(d.p2p, AddrB, assoc, 10, 1, nullptr), -1);
}

TEST_F(VendorElems, GroupOwnerFramesCarryTheirSlotsInFront) {
    Device d(AddrA);
    p2p_go_group *group = own_group(d);
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(starts_with(d.beacon, slot_elem(3)));
    EXPECT_EQ(slots_in(d.beacon), std::vector<int>{3});
    EXPECT_TRUE(starts_with(d.probe, slot_elem(2)));
    EXPECT_EQ(slots_in(d.probe), std::vector<int>{2});
    // Both a success and a failure status must carry slot 12.
    for (uint8_t status : {0, 1}) {
        wpa_buf *ar = p2p_group_make_assoc_response_ie(group, status);
        const Bytes a = bytes(ar);
        wpa_buf_free(ar);
        EXPECT_TRUE(starts_with(a, slot_elem(12)));
        EXPECT_EQ(slots_in(a), std::vector<int>{12});
    }
    p2p_go_group_free(group);
}

TEST_F(VendorElems, ProvisionDiscoveryFramesEndWithTheirSlots) {
    Device a(AddrA), b(AddrB);
    for (Device *me : {&a, &b}) {
        Device *other = me == &a ? &b : &a;
        wpa_buf *ies = p2p_build_probe_resp_ies(other->p2p);
        // Each device learns the other from its probe response elements, so a provision discovery
        // request towards AddrB has a known peer.
        p2p_peer_from_scan(me->p2p, p2p_get_config(other->p2p)->dev_addr, 2437, nullptr, -40,
                           wpa_buf_head(ies), wpa_buf_len(ies), 1);
        wpa_buf_free(ies);
    }
    ASSERT_EQ(p2p_prov_disc_request(a.p2p, AddrB, nullptr, P2P_WPS_CONFIG_PUSHBUTTON, 0, 0, 1), 0);
    ASSERT_EQ(a.sent.size(), 1u);
    const Bytes req = a.sent[0];
    EXPECT_TRUE(ends_with(req, slot_elem(4)));
    EXPECT_EQ(slots_in(req), std::vector<int>{4});
    // The peer reads the request past the operator's elements, and answers.
    p2p_rx_action(b.p2p, AddrB, AddrA, AddrB, req[0], req.data() + 1, req.size() - 1, 2437);
    ASSERT_EQ(b.pd_requests, std::vector<uint16_t>{P2P_WPS_CONFIG_PUSHBUTTON});
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_TRUE(ends_with(b.sent[0], slot_elem(5)));
    EXPECT_EQ(slots_in(b.sent[0]), std::vector<int>{5});
}

TEST_F(VendorElems, HelperAddsASlotOnlyWhereTheCallerKeptRoom) {
    Device d(AddrA);
    // A single element, 7 bytes, is the room one slot takes.
    EXPECT_EQ(p2p_vendor_elems_len(d.p2p, VENDOR_ELEM_P2P_GO_NEG_REQ), slot_elem(6).size());
    // Room for exactly slot 10's element, so the later add for another slot finds the buffer full.
    wpa_buf *room = wpa_buf_alloc(p2p_vendor_elems_len(d.p2p, VENDOR_ELEM_P2P_INV_RESP));
    p2p_buf_add_vendor_elems(d.p2p, room, VENDOR_ELEM_P2P_INV_RESP);
    EXPECT_EQ(bytes(room), slot_elem(10));
    // Full: nothing more is written.
    p2p_buf_add_vendor_elems(d.p2p, room, VENDOR_ELEM_P2P_INV_REQ);
    EXPECT_EQ(bytes(room), slot_elem(10));
    wpa_buf_free(room);
    // Frame kinds outside the table's range take no room.
    EXPECT_EQ(p2p_vendor_elems_len(d.p2p, -1), 0u);
    EXPECT_EQ(p2p_vendor_elems_len(d.p2p, NUM_VENDOR_ELEM_FRAMES), 0u);
}

TEST_F(VendorElems, WithoutATableNothingIsAdded) {
    Device d(AddrA, false);
    wpa_buf *scan = wpa_buf_alloc(p2p_scan_ie_buf_len(d.p2p));
    p2p_scan_ie(d.p2p, scan, nullptr, 1);
    EXPECT_TRUE(slots_in(bytes(scan)).empty());
    wpa_buf_free(scan);
    p2p_go_group *group = own_group(d);
    EXPECT_TRUE(slots_in(d.beacon).empty());
    EXPECT_TRUE(slots_in(d.probe).empty());
    p2p_go_group_free(group);
    // Detached again after use.
    Device e(AddrA);
    // Passing nullptr removes the table attached in the constructor, so later frames add no slot.
    p2p_attach_vendor_elements(e.p2p, nullptr);
    wpa_buf *resp = p2p_build_probe_resp_ies(e.p2p);
    EXPECT_TRUE(slots_in(bytes(resp)).empty());
    wpa_buf_free(resp);
}
