// The chip driver's private text commands through the nl80211 back end: the words
// answered locally, the buffer handed to the driver, the hang report after five failures
// in a row, the answer lengths, the channel-list event after COUNTRY and SETBAND, and
// the commands the back end builds itself (WPS/P2P elements, NoA, P2P power save).
#include "nl80211_fake.h"
#include "sim/sim_platform.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/drivers/driver_nl80211.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace nlfake;

namespace {

// Each wpa_msg text delivered to collect is stored here, taking exactly len bytes of txt. SetUp
// clears it, so every count in a test covers only that test's messages.
std::vector<std::string> lines;
void collect(void *, int, wpa_msg_type, const char *txt, size_t len) {
    lines.emplace_back(txt, len);
}
// Counts exact whole-line matches. A report whose text carries anything extra does not count, so
// two identical HANGED reports give 2.
size_t count(const std::string &line) {
    size_t n = 0;
    for (const std::string &l : lines)
        n += l == line;
    return n;
}

// Fixture order matters. k.install() runs before global_init and init2, so the back end's netlink
// traffic and private commands from setup already reach k. The handles are kept so TearDown can
// release them.
class Nl80211Cmd : public ::testing::Test {
protected:
    Kernel k;
    void *global = nullptr;
    void *priv = nullptr;
    int token = 0;
    const wpa_driver_ops &ops() { return wpa_driver_nl80211_ops; }

    // observe() empties the event list and registers the observer, so of_type later sees only
    // events raised from here on. If an ASSERT_NE fails, setup stops, and TearDown skips whichever
    // handle stayed null.
    void SetUp() override {
        eloop_init();
        k.install();
        observe();
        lines.clear();
        wpa_msg_register_cb(collect);
        global = ops().global_init(&token);
        ASSERT_NE(global, nullptr);
        priv = ops().init2(&token, "wlan0", global);
        ASSERT_NE(priv, nullptr);
    }
    // The interface is released before the global state. The message callback and event observer
    // are then unregistered while eloop still exists. Kernel's own destructor runs afterwards and
    // also resets the io seam.
    void TearDown() override {
        if (priv) ops().deinit(priv);
        if (global) ops().global_deinit(global);
        wpa_msg_register_cb(nullptr);
        supplicant_event_set_observer(nullptr);
        eloop_destroy();
    }
    // Treats the handle returned by init2 as the interface the command entry point expects.
    nl80211_iface *bss() { return static_cast<nl80211_iface *>(priv); }
    // Uses a 256-byte scratch buffer and throws away any answer text. Only the back end's return
    // value reaches the test.
    int cmd(const char *text) {
        char buf[256];
        return nl80211_driver_cmd(bss(), text, buf, sizeof(buf));
    }
};

// k.private_results is consumed front first, one entry per private command, and an empty queue
// means success. The first batch shows a success resetting the run: four failures and then a 0
// give no report. Then ten failures in a row give a report at the fifth and another at the tenth,
// so one is expected for each five consecutive failures.
TEST_F(Nl80211Cmd, FiveFailuresInARowReportTheDriverHangedOnce) {
    // Four failures and a success: no report; the count starts again.
    for (int i = 0; i < 4; i++)
        k.private_results.push_back(-1);
    k.private_results.push_back(0);
    for (int i = 0; i < 5; i++)
        cmd("SOMETHING");
    EXPECT_EQ(count("CTRL-EVENT-DRIVER-STATE HANGED"), 0u);
    for (int i = 0; i < 10; i++)
        k.private_results.push_back(-1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(cmd("SOMETHING"), -1);
    EXPECT_EQ(count("CTRL-EVENT-DRIVER-STATE HANGED"), 0u);
    cmd("SOMETHING");
    EXPECT_EQ(count("CTRL-EVENT-DRIVER-STATE HANGED"), 1u);
    for (int i = 0; i < 4; i++)
        cmd("SOMETHING");
    EXPECT_EQ(count("CTRL-EVENT-DRIVER-STATE HANGED"), 1u);
    cmd("SOMETHING");
    EXPECT_EQ(count("CTRL-EVENT-DRIVER-STATE HANGED"), 2u);
}

TEST_F(Nl80211Cmd, LocalWordsNeverReachTheDriver) {
    // The Kernel constructor starts wlan0 down. It is set up here so that "stop" visibly changes
    // it.
    k.up["wlan0"] = true;
    EXPECT_EQ(cmd("stop"), 0);
    EXPECT_FALSE(k.up["wlan0"]);
    EXPECT_EQ(count("CTRL-EVENT-DRIVER-STATE STOPPED"), 1u);
    EXPECT_EQ(cmd("Start"), 0);
    EXPECT_TRUE(k.up["wlan0"]);
    EXPECT_EQ(count("CTRL-EVENT-DRIVER-STATE STARTED"), 1u);
    // "lib_version" answers through a wpa_msg line rather than the buffer. That is why the answer
    // is counted in lines.
    EXPECT_EQ(cmd("lib_version"), 0);
    EXPECT_EQ(count("KVX.1"), 1u);
    char buf[64] = {};
    EXPECT_EQ(nl80211_driver_cmd(bss(), "p2p_disable", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "P2P_DISABLE");
    // The answer is "Macaddr = " (10 chars), 17 address chars and a newline: 28 bytes. The return
    // value must equal that length.
    const int n = nl80211_driver_cmd(bss(), "MACADDR", buf, sizeof(buf));
    EXPECT_STREQ(buf, "Macaddr = 02:00:00:00:01:00\n");
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));
    // Every word above was handled locally, so the fake never saw a private command.
    EXPECT_TRUE(k.private_cmds.empty());
}

TEST_F(Nl80211Cmd, DriverGetsTheTextWithItsNulInTheWholeBuffer) {
    char buf[64];
    // Filling with 'x' makes any unset byte visible. The recorded bytes must span all 64 bytes,
    // with the text and its NUL at the front.
    memset(buf, 'x', sizeof(buf));
    ASSERT_EQ(nl80211_driver_cmd(bss(), "SETSUSPENDMODE 1", buf, sizeof(buf)), 0);
    ASSERT_EQ(k.private_cmds.size(), 1u);
    EXPECT_EQ(k.private_cmds[0].ifname, "wlan0");
    ASSERT_EQ(k.private_cmds[0].bytes.size(), sizeof(buf));
    EXPECT_STREQ(reinterpret_cast<const char *>(k.private_cmds[0].bytes.data()), "SETSUSPENDMODE 1");
}

// "LONGER THAN EIGHT" needs 18 bytes with its NUL, which exceeds the 8-byte buffer. The back end
// must return -EINVAL before anything is recorded.
TEST_F(Nl80211Cmd, TextThatDoesNotFitIsRefusedBeforeSending) {
    char buf[8];
    EXPECT_EQ(nl80211_driver_cmd(bss(), "LONGER THAN EIGHT", buf, sizeof(buf)), -EINVAL);
    EXPECT_TRUE(k.private_cmds.empty());
}

TEST_F(Nl80211Cmd, AnsweringWordsReturnTheAnswerLength) {
    // This 14-character text is copied into the 256-byte buffer on each scripted success. The
    // answering words then return its length, 14, while RSSI-APPROX is expected to return 0
    // despite the same copy.
    k.private_answer = "wlan0 rssi -47";
    struct Case {
        const char *cmd;
        int want;
    } cases[] = {
        {"RSSI", 14}, {"linkspeed", 14}, {"GETBAND", 14}, {"WLS_BATCHING GET", 14}, {"RSSI-APPROX", 0}};
    for (const Case &c : cases) {
        // A queued 0 is needed because k_private_cmd only copies private_answer when it takes a
        // scripted result. With an empty queue it returns 0 and leaves the buffer alone.
        k.private_results.push_back(0);
        EXPECT_EQ(cmd(c.cmd), c.want) << c.cmd;
    }
}

// The three successful commands each raise one event. "COUNTRY FR" fails through the scripted -1
// and must add none, so exactly three are expected. A bare "COUNTRY" yields an empty alpha2, and
// SETBAND gives type 0 where the first COUNTRY gave type 1.
TEST_F(Nl80211Cmd, CountryAndSetbandAnnounceAChannelListChange) {
    EXPECT_EQ(cmd("COUNTRY DE"), 0);
    EXPECT_EQ(cmd("COUNTRY"), 0);
    EXPECT_EQ(cmd("SETBAND 1"), 0);
    k.private_results.push_back(-1);
    cmd("COUNTRY FR");
    auto ev = of_type(EVENT_CHANNEL_LIST_CHANGED);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].data.channel_list_changed.initiator, 1);
    EXPECT_EQ(ev[0].data.channel_list_changed.type, 1);
    EXPECT_STREQ(ev[0].data.channel_list_changed.alpha2, "DE");
    EXPECT_STREQ(ev[1].data.channel_list_changed.alpha2, "");
    EXPECT_EQ(ev[2].data.channel_list_changed.type, 0);
}

// Each supplied buffer becomes one private command: a 20-byte text region followed by the element
// bytes. The beacon gives 3 + 20 = 23 bytes with text "… 1", and the association one gives 4 + 20
// with "… 4". The null middle argument sends nothing.
TEST_F(Nl80211Cmd, ApWpsElementsGoOutOnePerFrameKind) {
    wpa_buf *beacon = wpa_buf_alloc_copy("\xdd\x01\x01", 3);
    wpa_buf *assoc = wpa_buf_alloc_copy("\xdd\x02\x02\x02", 4);
    ASSERT_EQ(ops().set_ap_wps_ie(priv, beacon, nullptr, assoc), 0);
    ASSERT_EQ(k.private_cmds.size(), 2u);
    const auto &b = k.private_cmds[0].bytes;
    ASSERT_EQ(b.size(), 3u + 20u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data())), "SET_AP_WPS_P2P_IE 1");
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 20, b.end()), (std::vector<uint8_t>{0xdd, 0x01, 0x01}));
    const auto &a = k.private_cmds[1].bytes;
    ASSERT_EQ(a.size(), 4u + 20u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data())), "SET_AP_WPS_P2P_IE 4");
    // The first failure ends the sequence.
    k.private_cmds.clear();
    k.private_results.push_back(-1);
    EXPECT_LT(ops().set_ap_wps_ie(priv, beacon, beacon, assoc), 0);
    EXPECT_EQ(k.private_cmds.size(), 1u);
    wpa_buf_free(beacon);
    wpa_buf_free(assoc);
}

TEST_F(Nl80211Cmd, NoticeOfAbsenceAndPowerSave) {
    // The NoA text travels in a 248-byte buffer, the whole of which is recorded.
    EXPECT_EQ(ops().set_noa(priv, 1, 20, 30), 0);
    ASSERT_EQ(k.private_cmds.size(), 1u);
    EXPECT_EQ(k.private_cmds[0].bytes.size(), 248u);
    EXPECT_STREQ(reinterpret_cast<const char *>(k.private_cmds[0].bytes.data()), "P2P_SET_NOA 1 20 30");
    k.clear();
    EXPECT_EQ(ops().set_p2p_powersave(priv, 1, 1, 10), 0);
    // The test reads index 1 after k.clear(), so the NoA command is expected to remain at index 0.
    // The same call must also send SET_POWER_SAVE with the enabled state.
    EXPECT_STREQ(reinterpret_cast<const char *>(k.private_cmds[1].bytes.data()), "P2P_SET_PS 1 1 10");
    EXPECT_EQ(k.last(NL80211_CMD_SET_POWER_SAVE)->u32(NL80211_ATTR_PS_STATE),
              static_cast<uint32_t>(NL80211_PS_ENABLED));
    // Only legacy power save: no private command; above 1 is refused.
    k.clear();
    // All -1 sends no new private command, leaving the count at 2, but still sends SET_POWER_SAVE
    // with the disabled state. A first argument of 2 is refused with -1.
    EXPECT_EQ(ops().set_p2p_powersave(priv, -1, -1, -1), 0);
    EXPECT_EQ(k.private_cmds.size(), 2u);
    EXPECT_EQ(k.last(NL80211_CMD_SET_POWER_SAVE)->u32(NL80211_ATTR_PS_STATE),
              static_cast<uint32_t>(NL80211_PS_DISABLED));
    EXPECT_EQ(ops().set_p2p_powersave(priv, 2, -1, -1), -1);
}

// The simulated platform records the whole 32-byte buffer, not just the text. The recorder is
// cleared before and after so no other test sees these entries.
TEST(SimPlatform, WifiPrivateCommandsAreRecorded) {
    sim::wifiCommandsClear();
    char buf[32] = "P2P_SET_NOA 1 2 3";
    EXPECT_EQ(simPlatform().wifiPrivateCommand("wlan0", buf, sizeof(buf)), 0);
    auto cmds = sim::wifiCommands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].ifname, "wlan0");
    EXPECT_EQ(cmds[0].bytes.size(), sizeof(buf));
    EXPECT_STREQ(reinterpret_cast<const char *>(cmds[0].bytes.data()), "P2P_SET_NOA 1 2 3");
    sim::wifiCommandsClear();
}

} // namespace
