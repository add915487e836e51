// The request text of the AP's "DEAUTHENTICATE " and "DISASSOCIATE " commands: the
// station address and the reason, test and tx options, and what is refused; the frame a
// " test=" request hands to the driver's raw-frame operation.
#include "ap_one_bss.h"
#include "wireless/ap/ap_ctrl.h"
#include "wireless/ap/ap_sta_info.h"
#include "wireless/core/eloop.h"
#include "wireless/core/supplicant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(ApRemoveRequest, ReadsAddressAndOptions) {
    struct Case {
        const char *text;
        uint8_t addr0, addr5;
        // Without the options, reason reads 2, tx reads 1 and test reads -1, so -1 marks test as
        // not given.
        int reason, test, tx;
    } cases[] = {
        {"02:00:00:00:bb:01", 0x02, 0x01, 2, -1, 1},
        {"ff:ff:ff:ff:ff:ff reason=7", 0xff, 0xff, 7, -1, 1},
        {"02:00:00:00:bb:01 tx=0 reason=1", 0x02, 0x01, 1, -1, 0},
        {"02:00:00:00:bb:01 test=1", 0x02, 0x01, 2, 1, 1},
        {"02:00:00:00:bb:01 reason=65535 tx=1", 0x02, 0x01, 65535, -1, 1},
        {"02:00:00:00:bb:01 noreason=5", 0x02, 0x01, 2, -1, 1}, // not the reason option
    };
    for (const auto &c : cases) {
        ap_remove_request req{};
        // addr[0] and addr[5] check the first and last octets parsed from the colon-separated hex.
        ASSERT_EQ(ap_remove_parse(c.text, &req), 0) << c.text;
        EXPECT_EQ(req.addr[0], c.addr0) << c.text;
        EXPECT_EQ(req.addr[5], c.addr5) << c.text;
        EXPECT_EQ(req.reason, c.reason) << c.text;
        EXPECT_EQ(req.test, c.test) << c.text;
        EXPECT_EQ(req.tx, c.tx) << c.text;
    }
}

TEST(ApRemoveRequest, RefusesBadAddressesAndValues) {
    // reason must fit 16 bits, tx is at most 1, each value needs digits and nothing after them,
    // and the address must be six hex octets ending at a space or the text's end.
    const char *const bad[] = {
        "",                                         // nothing
        "02:00:00:00:bb",                           // short address
        "02:00:00:00:bb:zz",                        // not hex
        "02:00:00:00:bb:01x",                       // text glued to the address
        "02:00:00:00:bb:01 reason=",                // no value
        "02:00:00:00:bb:01 reason=x",               // not a number
        "02:00:00:00:bb:01 reason=65536",           // beyond 16 bits
        "02:00:00:00:bb:01 reason=-1",              // negative
        "02:00:00:00:bb:01 reason=3x",              // junk after the value
        "02:00:00:00:bb:01 tx=2",                   // flag beyond 1
        "02:00:00:00:bb:01 test=99999999999999999", // overflow
    };
    for (const char *text : bad) {
        ap_remove_request req{};
        EXPECT_EQ(ap_remove_parse(text, &req), -1) << text;
    }
    ap_remove_request req{};
    EXPECT_EQ(ap_remove_parse(nullptr, &req), -1);
}

// One captured call to the driver's raw-frame operation: a copy of the frame bytes and its encrypt
// flag.
struct RawFrame {
    std::vector<uint8_t> frame;
    int encrypt;
};
// Kept global because the callbacks get only an opaque context pointer; each case clears them
// first.
std::vector<RawFrame> raw_frames;
int raw_result = 0;
int record_frame(void *, const uint8_t *data, size_t len, int encrypt) {
    raw_frames.push_back({std::vector<uint8_t>(data, data + len), encrypt});
    // raw_result lets a case make the raw-frame operation report failure.
    return raw_result;
}
int count_deauth(void *, const uint8_t *, const uint8_t *, int) {
    // Installed as both sta_deauth and sta_disassoc; if the normal path runs, raw_result turns
    // -100 and no frame is captured, so the checks below fail.
    raw_result = -100; // the normal path must not be taken
    return 0;
}

TEST(ApRemoveTestFrame, GoesThroughTheRawFrameOperationAndLeavesTheStation) {
    // The event loop is set up before the interface and station and destroyed after they are
    // freed.
    eloop_init();
    wpa_driver_ops ops{};
    ops.name = "raw";
    ops.send_frame = record_frame;
    ops.sta_deauth = count_deauth;
    ops.sta_disassoc = count_deauth;
    int token = 0;
    ap_config *conf = apd_config_new_default();
    ap_interface *ap = ap_one_bss_iface(conf, &ops, &token);
    ap_bss *bss = ap->bss[0];
    const uint8_t own[6] = {0x02, 0, 0, 0, 0x01, 0x00};
    memcpy(bss->own_addr, own, 6);
    const uint8_t sta_addr[6] = {0x02, 0, 0, 0, 0xbb, 0x01};
    ap_station *sta = ap_station_add(bss, sta_addr);
    sta->flags |= AP_STA_AUTH | AP_STA_ASSOC;
    // calloc leaves every other wpa_iface field zero; only ap_iface is needed for the commands to
    // reach the BSS.
    auto *w = static_cast<wpa_iface *>(calloc(1, sizeof(wpa_iface)));
    w->ap_iface = ap;

    struct Case {
        bool deauth;
        const char *text;
        uint8_t fc;
        uint16_t reason;
        int encrypt;
    } cases[] = {
        {true, "02:00:00:00:bb:01 test=0", 0xc0, 2, 0},
        {true, "02:00:00:00:bb:01 reason=7 test=1", 0xc0, 7, 1},
        {false, "02:00:00:00:bb:01 test=1 reason=300", 0xa0, 300, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        raw_frames.clear();
        raw_result = 0;
        // The commands take a mutable char buffer, so the literal is copied into a std::string
        // first.
        std::string text = c.text;
        EXPECT_EQ(
            c.deauth ? supp_ap_deauth_command(w, text.data()) : supp_ap_disassoc_command(w, text.data()), 0);
        ASSERT_EQ(raw_frames.size(), 1u);
        const std::vector<uint8_t> &f = raw_frames[0].frame;
        // 26 bytes: a 24-byte management header plus the 2-byte reason; frame control 0xc0 is
        // deauthentication and 0xa0 disassociation.
        ASSERT_EQ(f.size(), 26u);
        EXPECT_EQ(f[0], c.fc);
        EXPECT_EQ(f[1], 0);
        // Address 1 at offset 4 is the station; addresses 2 and 3 at offsets 10 and 16 are the
        // AP's own address.
        EXPECT_EQ(memcmp(f.data() + 4, sta_addr, 6), 0);
        EXPECT_EQ(memcmp(f.data() + 10, own, 6), 0);
        EXPECT_EQ(memcmp(f.data() + 16, own, 6), 0);
        // The reason is little-endian: reason=300 (0x012c) gives bytes 0x2c then 0x01.
        EXPECT_EQ(f[24] | f[25] << 8, c.reason);
        // The encrypt flag follows the test= value: test=0 gives 0, test=1 gives 1.
        EXPECT_EQ(raw_frames[0].encrypt, c.encrypt);
        // The station's record is not touched.
        EXPECT_EQ(ap_station_find(bss, sta_addr), sta);
        EXPECT_EQ(sta->flags & (AP_STA_AUTH | AP_STA_ASSOC), AP_STA_AUTH | AP_STA_ASSOC);
    }
    // The driver's refusal fails the command; so does a driver without the operation.
    std::string text = "02:00:00:00:bb:01 test=0";
    // A negative result from the raw-frame operation makes the command return -1.
    raw_result = -1;
    EXPECT_EQ(supp_ap_deauth_command(w, text.data()), -1);
    // With no raw-frame operation the command fails too, and nothing is captured.
    ops.send_frame = nullptr;
    raw_frames.clear();
    EXPECT_EQ(supp_ap_deauth_command(w, text.data()), -1);
    EXPECT_TRUE(raw_frames.empty());

    // w was calloc'd here, so it is freed by hand; the stations are freed before the interface
    // that holds their BSS.
    free(w);
    ap_station_free_all(bss);
    ap_iface_free(ap);
    eloop_destroy();
}

} // namespace
