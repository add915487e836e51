// The argument texts of P2P_CONNECT and P2P_PROV_DISC: what each word sets, and every way
// a text is refused (a bad address, a PIN that is not four or eight digits, values out
// of range, a group SSID that is not 1 to 32 bytes of hex).
#include "wireless/p2p/p2p_conn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const uint8_t Peer[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x10};
const std::string Addr = "02:00:00:00:01:10 ";

struct ConnectCase {
    std::string args;
    int result;
    int wps_method;
    const char *pin;
    int generate_pin;
};

TEST(P2pConnectArgs, MethodWordDecidesTheWpsMethodAndThePin) {
    const ConnectCase cases[] = {
        {"pbc", 0, SUPP_P2P_WPS_PBC, "", 0},
        {"pin", 0, SUPP_P2P_WPS_DISPLAY, "", 1},
        {"pin display", 0, SUPP_P2P_WPS_DISPLAY, "", 1},
        {"p2ps", 0, SUPP_P2P_WPS_P2PS, "", 0},
        {"p2ps-default", 0, SUPP_P2P_WPS_P2PS, "", 0},
        {"12345670", 0, SUPP_P2P_WPS_KEYPAD, "12345670", 0},
        {"1234", 0, SUPP_P2P_WPS_KEYPAD, "1234", 0},
        {"12345670 display", 0, SUPP_P2P_WPS_DISPLAY, "12345670", 0},
        {"12345670 displayed", 0, SUPP_P2P_WPS_DISPLAY, "12345670", 0},
        {"12345670 join", 0, SUPP_P2P_WPS_KEYPAD, "12345670", 0},
        // PINs of the wrong length or with other characters.
        {"1234567", -2, 0, "", 0},
        {"123456789", -2, 0, "", 0},
        {"123", -2, 0, "", 0},
        {"1234567a", -2, 0, "", 0},
        {"display", -2, 0, "", 0},
        {"-1234567", -2, 0, "", 0},
    };
    for (const ConnectCase &c : cases) {
        supp_p2p_connect_args a;
        EXPECT_EQ(supp_p2p_parse_connect((Addr + c.args).c_str(), 0, 0, &a), c.result) << c.args;
        if (c.result != 0) continue;
        EXPECT_EQ(memcmp(a.peer, Peer, 6), 0) << c.args;
        EXPECT_EQ(a.wps_method, c.wps_method) << c.args;
        EXPECT_STREQ(a.pin, c.pin) << c.args;
        EXPECT_EQ(a.generate_pin, c.generate_pin) << c.args;
    }
}

TEST(P2pConnectArgs, OptionWordsSetTheirValuesAndBadValuesAreRefused) {
    supp_p2p_connect_args a;
    ASSERT_EQ(
        supp_p2p_parse_connect(
            (Addr +
             "pbc join auth auto provdisc go_intent=15 freq=2437 persistent ht40 ssid=4449524543542d6162")
                .c_str(),
            0, 0, &a),
        0);
    EXPECT_TRUE(a.join && a.auth && a.auto_join && a.provdisc && a.persistent && a.ht40);
    EXPECT_EQ(a.vht, 0);
    EXPECT_EQ(a.go_intent, 15);
    EXPECT_EQ(a.freq, 2437);
    EXPECT_EQ(a.persistent_id, -1);
    ASSERT_EQ(a.ssid_len, 9u);
    EXPECT_EQ(memcmp(a.ssid, "DIRECT-ab", 9), 0);

    // Defaults: no intent of its own, no frequency; the configured HT40 and VHT apply,
    // and VHT brings HT40 with it.
    ASSERT_EQ(supp_p2p_parse_connect((Addr + "pbc").c_str(), 0, 1, &a), 0);
    EXPECT_EQ(a.go_intent, -1);
    EXPECT_EQ(a.freq, 0);
    EXPECT_EQ(a.vht, 1);
    EXPECT_EQ(a.ht40, 1);
    ASSERT_EQ(supp_p2p_parse_connect((Addr + "pbc vht").c_str(), 0, 0, &a), 0);
    EXPECT_EQ(a.ht40, 1);

    // A stored group named by its id makes the group persistent.
    ASSERT_EQ(supp_p2p_parse_connect((Addr + "pbc persistent=3").c_str(), 0, 0, &a), 0);
    EXPECT_EQ(a.persistent_id, 3);
    EXPECT_EQ(a.persistent, 1);

    // Width codes: 80+80 from a second centre frequency, else from the channel width.
    struct Width {
        const char *words;
        int result, code;
    } widths[] = {
        {"", 0, 0},
        {"max_oper_chwidth=20", 0, 0},
        {"max_oper_chwidth=40", 0, 0},
        {"max_oper_chwidth=80", 0, 1},
        {"max_oper_chwidth=160", 0, 2},
        {"freq2=5775 max_oper_chwidth=80", 0, 3},
        {"max_oper_chwidth=30", -1, 0},
        {"freq2=-1", -1, 0},
    };
    for (const Width &w : widths) {
        EXPECT_EQ(supp_p2p_parse_connect((Addr + "pbc " + w.words).c_str(), 0, 0, &a), w.result) << w.words;
        if (w.result == 0) {
            EXPECT_EQ(a.chwidth, w.code) << w.words;
        }
    }

    const char *bad[] = {
        "pbc go_intent=16",
        "pbc go_intent=-1",
        "pbc go_intent=",
        "pbc go_intent=7x",
        "pbc freq=0",
        "pbc freq=-2412",
        "pbc freq=abc",
        "pbc freq=99999999999",
        "pbc persistent=-1",
        "pbc persistent=x",
        "pbc ssid=",
        "pbc ssid=444",
        "pbc ssid=zz",
        "pbc freq2=5x",
        "pbc max_oper_chwidth=",
        ("pbc ssid=" // 33 bytes
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"),
    };
    for (const char *b : bad)
        EXPECT_EQ(supp_p2p_parse_connect((Addr + b).c_str(), 0, 0, &a), -1) << b;
    // Unknown words belong to other features and are left alone.
    EXPECT_EQ(supp_p2p_parse_connect((Addr + "pbc iface=wlan5 whatever").c_str(), 0, 0, &a), 0);
}

TEST(P2pConnectArgs, AddressMustBeSeventeenCharactersAndAMethodMustFollow) {
    supp_p2p_connect_args a;
    const char *bad[] = {
        "",
        "02:00:00:00:01:10",
        "02:00:00:00:01:10 ",
        "02:00:00:00:01:10    ",
        "02:00:00:00:01:1 pbc",
        "02:00:00:00:01:100 pbc",
        "02-00-00-00-01-10 pbc",
        "zz:00:00:00:01:10 pbc",
    };
    for (const char *b : bad)
        EXPECT_EQ(supp_p2p_parse_connect(b, 0, 0, &a), -1) << b;
    EXPECT_EQ(supp_p2p_parse_connect(nullptr, 0, 0, &a), -1);
    // A text longer than any control datagram is refused as a whole.
    EXPECT_EQ(supp_p2p_parse_connect((Addr + "pbc " + std::string(600, 'x')).c_str(), 0, 0, &a), -1);
}

TEST(P2pProvDiscArgs, MethodAndPurposeAreReadAndAnythingElseRefused) {
    struct Case {
        std::string args;
        int result;
        const char *method;
        int type;
    } cases[] = {
        {Addr + "display", 0, "display", 0},
        {Addr + "keypad join", 0, "keypad", 1},
        {Addr + "pbc auto", 0, "pbc", 2},
        {Addr + "pushbutton", 0, "pushbutton", 0},
        {Addr + "pbc join auto", -1, "", 0},
        {Addr + "pbc later", -1, "", 0},
        {Addr + " pbc", -1, "", 0},
        {Addr + "", -1, "", 0},
        {Addr + "averyveryverylongmethodname", -1, "", 0},
        {"02:00:00:00:01:10", -1, "", 0},
        {"02:00:00:00:01:1x pbc", -1, "", 0},
    };
    for (const Case &c : cases) {
        supp_p2p_prov_disc_args a;
        EXPECT_EQ(supp_p2p_parse_prov_disc(c.args.c_str(), &a), c.result) << c.args;
        if (c.result != 0) continue;
        EXPECT_EQ(memcmp(a.peer, Peer, 6), 0);
        EXPECT_STREQ(a.method, c.method) << c.args;
        EXPECT_EQ(a.type, c.type) << c.args;
    }
}

} // namespace
