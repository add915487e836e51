// Interface creation with test back ends (driver selection, its messages, process-wide
// driver data) and the per-interface command processor on an interface without socket.
#include "driver_fake.h"
#include "wireless/core/connection_state.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/eapol_glue.h"
#include "wireless/core/eloop.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_credential.h"
#include "wireless/crypto/random_pool_internal.h"
#include "wireless/eap/eap_i.h"
#include "wireless/eap/eap_server_i.h"
#include "wireless/eap/eapol_supp_sm.h"
#include "wireless/rsn/wpa.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int global_inits = 0, global_deinits = 0, inits = 0, deinits = 0;
int ctx_token;

void *ok_init(void *, const char *) {
    inits++;
    return &ctx_token;
}
void *null_init(void *, const char *) {
    return nullptr;
}
void count_deinit(void *) {
    deinits++;
}
void *ok_global_init(void *) {
    global_inits++;
    return &global_inits;
}
void *bad_global_init(void *) {
    return nullptr;
}
void global_deinit(void *) {
    global_deinits++;
}
int refuse_param(void *, const char *) {
    return -1;
}
void *ok_init2(void *, const char *, void *global) {
    inits++;
    return global;
}

wpa_driver_ops make_ops(const char *name) {
    wpa_driver_ops ops{};
    ops.name = name;
    ops.desc = name;
    ops.deinit = count_deinit;
    return ops;
}

const wpa_driver_ops alpha = [] {
    auto o = make_ops("alpha");
    o.init = ok_init;
    return o;
}();
const wpa_driver_ops beta = [] {
    auto o = make_ops("beta");
    o.init = null_init;
    return o;
}();
const wpa_driver_ops gamma_ = [] {
    auto o = make_ops("gamma");
    o.global_init = bad_global_init;
    o.init = ok_init;
    return o;
}();
const wpa_driver_ops delta = [] {
    auto o = make_ops("delta");
    o.init = ok_init;
    o.set_param = refuse_param;
    return o;
}();
const wpa_driver_ops epsilon = [] {
    auto o = make_ops("epsilon");
    o.global_init = ok_global_init;
    o.global_deinit = global_deinit;
    o.init2 = ok_init2;
    return o;
}();
// A driver that makes and deletes virtual interfaces: what it was asked, in order.
std::vector<std::string> vifs;
int zeta_if_add(void *, wpa_driver_if_type type, const char *ifname, const uint8_t *, void *, void **, char *,
                uint8_t *, const char *, int, int) {
    vifs.push_back(std::string("add ") + (type == WPA_IF_AP_BSS ? "ap " : "sta ") + ifname);
    return 0;
}
int zeta_if_remove(void *, wpa_driver_if_type type, const char *ifname) {
    vifs.push_back(std::string("remove ") + (type == WPA_IF_AP_BSS ? "ap " : "sta ") + ifname);
    return 0;
}
const wpa_driver_ops zeta = [] {
    auto o = make_ops("zeta");
    o.init = ok_init;
    o.if_add = zeta_if_add;
    o.if_remove = zeta_if_remove;
    return o;
}();
// A driver with wake-on-WLAN (disconnect and magic packet) and vendor commands: what it
// was handed, and whether it refuses.
struct EtaLog {
    std::vector<wowlan_triggers> wowlan;
    int wowlan_result = 0;
    std::vector<std::string> vendor; // "VENDOR/SUBCMD/HEX"
    int vendor_result = 0;
    std::vector<uint8_t> vendor_answer;
} eta_log;
int eta_get_capa(void *, wpa_driver_capa *capa) {
    *capa = wpa_driver_capa{};
    capa->wowlan.disconnect = 1;
    capa->wowlan.magic_pkt = 1;
    return 0;
}
int eta_set_wowlan(void *, const wowlan_triggers *t) {
    eta_log.wowlan.push_back(*t);
    return eta_log.wowlan_result;
}
int eta_vendor_cmd(void *, unsigned int vendor, unsigned int subcmd, const uint8_t *data, size_t len,
                   wpa_buf *buf) {
    char head[32];
    snprintf(head, sizeof(head), "%x/%u/", vendor, subcmd);
    std::string entry = head;
    for (size_t i = 0; i < len; i++) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", data[i]);
        entry += hex;
    }
    eta_log.vendor.push_back(entry);
    if (eta_log.vendor_result == 0 && eta_log.vendor_answer.size() <= wpa_buf_tailroom(buf))
        wpa_buf_put_data(buf, eta_log.vendor_answer.data(), eta_log.vendor_answer.size());
    return eta_log.vendor_result;
}
const wpa_driver_ops eta = [] {
    auto o = make_ops("eta");
    o.init = ok_init;
    o.get_capa = eta_get_capa;
    o.set_wowlan = eta_set_wowlan;
    o.vendor_cmd = eta_vendor_cmd;
    return o;
}();
// The same radio without the operation to set the triggers.
const wpa_driver_ops theta = [] {
    auto o = make_ops("theta");
    o.init = ok_init;
    o.get_capa = eta_get_capa;
    return o;
}();
const wpa_driver_ops *const test_drivers[] = {&alpha, &beta, &gamma_, &delta, &epsilon,
                                              &zeta,  &eta,  &theta,  nullptr};

std::vector<std::string> messages;
void collect(void *, int, wpa_msg_type, const char *txt, size_t len) {
    messages.emplace_back(txt, len);
}

struct Supplicant : ::testing::Test {
    wpa_global *global = nullptr;
    int (*kept_eapol_open)(wpa_iface *, const uint8_t *) = supplicant_eapol_open;
    void SetUp() override {
        wpa_driver_list_set(test_drivers);
        // These back ends have no network device for an EAPOL socket.
        supplicant_eapol_open = driver_fake::eapol_without_socket;
        wpa_params params{};
        global = supplicant_init(&params); // no global socket
        ASSERT_NE(global, nullptr);
        messages.clear();
        wpa_msg_register_cb(collect);
        global_inits = global_deinits = inits = deinits = 0;
    }
    void TearDown() override {
        supplicant_deinit(global);
        wpa_driver_list_set(nullptr);
        supplicant_eapol_open = kept_eapol_open;
    }
    wpa_iface *add(const char *driver, const char *ifname = "test0", const char *driver_param = nullptr) {
        wpa_iface_params p{};
        p.ifname = ifname;
        p.driver = driver;
        p.driver_param = driver_param;
        return supplicant_add_iface(global, &p, nullptr);
    }
};

// Waits in the event loop until the entropy file shows the pool's key as complete (its
// first byte, the ready count, rises), or gives up after many passes.
struct KeyWait {
    std::string file;
    int passes = 0;
};
void check_key(void *eloop_ctx, void *) {
    auto *w = static_cast<KeyWait *>(eloop_ctx);
    int first = -1;
    if (FILE *f = fopen(w->file.c_str(), "rb")) {
        first = fgetc(f);
        fclose(f);
    }
    if (first > 0 || ++w->passes > 2000)
        eloop_terminate();
    else
        eloop_register_timeout(0, 5000, check_key, w, nullptr);
}

TEST_F(Supplicant, RandomPoolReadsItsKeyThroughTheEventLoop) {
    supplicant_deinit(global);
    global = nullptr;
    char dir[] = "/tmp/supp_pool_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/key", file = std::string(dir) + "/entropy";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing so that the reader sees "no data yet", not an end of file.
    int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    random_pool_reset();
    random_pool_set_key_device(fifo.c_str());

    wpa_params params{};
    params.entropy_file = const_cast<char *>(file.c_str());
    global = supplicant_init(&params);
    ASSERT_NE(global, nullptr);
    // Nothing to read at start: the key is incomplete and the file says so.
    KeyWait wait{file};
    check_key(&wait, nullptr);
    EXPECT_EQ(wait.passes, 1);
    eloop_cancel_timeout(check_key, &wait, nullptr);

    // The key bytes arrive while the loop runs: its reader completes the key.
    uint8_t key[20];
    memset(key, 0x5a, sizeof(key));
    ASSERT_EQ(write(writer, key, sizeof(key)), static_cast<ssize_t>(sizeof(key)));
    eloop_register_timeout(0, 0, check_key, &wait, nullptr);
    eloop_run();
    FILE *f = fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), 2);
    fclose(f);

    supplicant_deinit(global);
    close(writer);
    random_pool_set_key_device(nullptr);
    random_pool_reset();
    wpa_params plain{};
    global = supplicant_init(&plain); // for the fixture's teardown
    unlink(fifo.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(Supplicant, AccessPointServerMethodsLiveWithTheSupplicant) {
    EXPECT_STREQ(eap_server_method_name(0, 1), "Identity");
    EXPECT_STREQ(eap_server_method_name(0x372a, 1), "WSC");
    supplicant_deinit(global);
    global = nullptr;
    EXPECT_STREQ(eap_server_method_name(0x372a, 1), "unknown");
}

// A global context that fails part way undoes every step before the failure: no method
// stays registered, no socket file stays, and the next context is made at once.
TEST_F(Supplicant, AGlobalContextThatFailsPartWayLeavesNothingAndTheNextIsMade) {
    supplicant_deinit(global);
    global = nullptr;
    char dir[] = "/tmp/supp_fail_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/global";
    const wpa_driver_ops *const no_driver[] = {nullptr};
    struct Case {
        const char *what;
        std::string ctrl;
        const wpa_driver_ops *const *drivers;
    } cases[] = {
        {"no global socket: its name is too long", std::string(dir) + "/" + std::string(120, 'x'),
         test_drivers},
        {"no driver after the global socket", path, no_driver},
    };
    for (Case &c : cases) {
        wpa_driver_list_set(c.drivers);
        wpa_params failing{};
        failing.ctrl_interface = c.ctrl.data();
        EXPECT_EQ(supplicant_init(&failing), nullptr) << c.what;
        EXPECT_EQ(eap_peer_method_count(), 0u) << c.what;
        EXPECT_STREQ(eap_server_method_name(0, 1), "unknown") << c.what;
        EXPECT_NE(access(path.c_str(), F_OK), 0) << c.what;

        wpa_driver_list_set(test_drivers);
        wpa_params next{};
        next.ctrl_interface = const_cast<char *>(path.c_str());
        global = supplicant_init(&next);
        EXPECT_NE(global, nullptr) << c.what;
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << c.what;
        supplicant_deinit(global);
        global = nullptr;
    }
    wpa_params plain{};
    global = supplicant_init(&plain); // for the fixture's teardown
    rmdir(dir);
}

TEST_F(Supplicant, DriverSelectionByName) {
    struct Case {
        const char *driver;
        const char *chosen; // null: refused
        const char *message;
    } cases[] = {
        {"alpha", "alpha", nullptr},
        {"alph", nullptr, "Unsupported driver 'alph'"},
        {"unknown,alpha", "alpha", nullptr},
        {"beta", nullptr, "Failed to initialize driver interface"},
        {"beta,alpha", "alpha", nullptr},
        {"gamma,alpha", "alpha", nullptr}, // a failing global_init counts as no match
        {"gamma", nullptr, "Unsupported driver 'gamma'"},
        {nullptr, "alpha", nullptr}, // no text: the first entry
        {"epsilon", "epsilon", nullptr},
    };
    for (const Case &c : cases) {
        messages.clear();
        wpa_iface *iface = add(c.driver);
        if (c.chosen == nullptr) {
            EXPECT_EQ(iface, nullptr) << (c.driver ? c.driver : "(none)");
        } else {
            ASSERT_NE(iface, nullptr) << (c.driver ? c.driver : "(none)");
            EXPECT_STREQ(iface->driver->name, c.chosen);
            EXPECT_EQ(iface->wpa_state, WPA_DISCONNECTED);
            EXPECT_EQ(supplicant_remove_iface(global, iface, 0), 0);
        }
        if (c.message) {
            EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.driver;
        }
    }
}

TEST_F(Supplicant, DriverParamRefusalAndNameLimits) {
    EXPECT_EQ(add("delta", "test0", "mode=x"), nullptr);
    EXPECT_EQ(messages, std::vector<std::string>{"Driver interface rejected driver_param 'mode=x'"});
    EXPECT_EQ(deinits, 1); // the half-built interface is torn down
    EXPECT_EQ(add("alpha", std::string(100, 'n').c_str()), nullptr);
    wpa_iface *iface = add("alpha", std::string(99, 'n').c_str());
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(supplicant_get_iface(global, std::string(99, 'n').c_str()), iface);
}

TEST_F(Supplicant, AnInterfaceWhoseEapolSocketCannotBeOpenedIsNotAdded) {
    // The real socket step, on a network device that does not exist.
    supplicant_eapol_open = kept_eapol_open;
    EXPECT_EQ(add("alpha", "qmr-none0"), nullptr);
    EXPECT_EQ(messages, std::vector<std::string>{"Failed to get own L2 address"});
    EXPECT_EQ(deinits, 1); // the half-built interface is torn down
    EXPECT_EQ(supplicant_get_iface(global, "qmr-none0"), nullptr);
}

TEST_F(Supplicant, GlobalDriverDataIsMadeOnceAndFreedAtTheEnd) {
    ASSERT_NE(add("epsilon", "a0"), nullptr);
    ASSERT_NE(add("epsilon", "a1"), nullptr);
    EXPECT_EQ(global_inits, 1);
    supplicant_deinit(global);
    global = nullptr;
    EXPECT_EQ(global_deinits, 1);
    EXPECT_EQ(deinits, 2);
}

TEST_F(Supplicant, CommandsOnAnInterface) {
    wpa_iface *iface = add("alpha");
    ASSERT_NE(iface, nullptr);
    const std::string header = "network id / ssid / bssid / flags\n";
    struct Case {
        const char *cmd;
        std::string reply;
    } cases[] = {
        {"PING", "PONG\n"},
        {"ping", "UNKNOWN COMMAND\n"},
        {"PING ", "UNKNOWN COMMAND\n"},
        {"RELOGIN", "OK\n"},
        {"NOTE hello", "OK\n"},
        {"NOTE", "UNKNOWN COMMAND\n"},
        {"IFNAME", "test0"},
        {"STATUS",
         "wpa_state=DISCONNECTED\naddress=00:00:00:00:00:00\nuuid=427974ee-cf6c-5278-8c94-995e2261d1dc\n"},
        {"GET version", "2.6-sys-rq9_0.0.1.voskaril_rq9_Force_2.5G-dev"},
        {"GET country", "FAIL\n"},
        {"GET no_such_option", "FAIL\n"},
        {"GET tls_library",
         std::string("OpenSSL build=OpenSSL 3.0.8 7 Feb 2023 run=") + OpenSSL_version(OPENSSL_VERSION)},
        {"GET bss_max_count", "200"},
        {"LOG_LEVEL", "Current level: EXCESSIVE\nTimestamp: 0\n"},
        {"LOG_LEVEL warning", "OK\n"},
        {"LOG_LEVEL", "Current level: WARNING\nTimestamp: 0\n"},
        {"LOG_LEVEL EXCESSIVE", "OK\n"},
        {"LIST_NETWORKS", header},
        {"ADD_NETWORK", "0\n"},
        {"SET_NETWORK 0 ssid \"a b\"", "OK\n"},
        {"SET_NETWORK 0 ssid \"a b\"", "OK\n"}, // unchanged is still OK
        {"SET_NETWORK 0 ssid", "FAIL\n"},
        {"SET_NETWORK 0 no_such_field 1", "FAIL\n"},
        {"SET_NETWORK x ssid \"a\"", "FAIL\n"},
        {"GET_NETWORK 0 ssid", "\"a b\""},
        {"GET_NETWORK 0 psk", "FAIL\n"},
        {"SET_NETWORK 0 psk \"12345678\"", "OK\n"},
        {"GET_NETWORK 0 psk", "*"},
        {"GET_NETWORK 0 password", "FAIL\n"},
        {"SET_NETWORK 0 password \"\"", "OK\n"}, // an empty key is still a key
        {"GET_NETWORK 0 password", "*"},
        {"DUP_NETWORK 0 1 ssid", "FAIL\n"},
        {"ADD_NETWORK", "1\n"},
        {"DUP_NETWORK 0 1 ssid", "OK\n"},
        {"GET_NETWORK 1 ssid", "\"a b\""},
        {"ENABLE_NETWORK 0 no-connect", "OK\n"},
        {"ENABLE_NETWORK 5", "FAIL\n"},
        {"SET_NETWORK 1 disabled 2", "OK\n"},
        {"ENABLE_NETWORK 1", "FAIL\n"},
        {"LIST_NETWORKS", header + "0\ta b\tany\t\n1\ta b\tany\t[DISABLED][P2P-PERSISTENT]\n"},
        {"LIST_NETWORKS LAST_ID=0", header + "1\ta b\tany\t[DISABLED][P2P-PERSISTENT]\n"},
        {"BSSID 0 02:00:00:00:00:01", "OK\n"},
        {"GET_NETWORK 0 bssid", "02:00:00:00:00:01"},
        {"BSSID 0 00:00:00:00:00:00", "OK\n"},
        {"GET_NETWORK 0 bssid", "FAIL\n"},
        {"BSSID 0 02:00:00", "FAIL\n"},
        {"DISABLE_NETWORK all", "OK\n"},
        {"SELECT_NETWORK 0", "OK\n"},
        {"SELECT_NETWORK 1", "FAIL\n"},
        {"REMOVE_NETWORK 7", "FAIL\n"},
        {"REMOVE_NETWORK all", "OK\n"},
        {"LIST_NETWORKS", header},
        {"REMOVE_NETWORK all", "OK\n"},
        {"ADD_NETWORK", "0\n"},
        {"CTRL-RSP-IDENTITY-0:user", "OK\n"},
        {"GET_NETWORK 0 identity", "\"user\""},
        {"CTRL-RSP-IDENTITY-9:user", "FAIL\n"},
        {"CTRL-RSP-IDENTITY", "FAIL\n"},
        {"BSS_EXPIRE_AGE 9", "FAIL\n"},
        {"BSS_EXPIRE_AGE 10", "OK\n"},
        {"GET bss_expiration_age", "10"},
        {"BSS_EXPIRE_COUNT 0", "FAIL\n"},
        {"SCAN_INTERVAL -1", "FAIL\n"},
        {"SCAN_INTERVAL 7", "OK\n"},
        {"AP_SCAN 2", "OK\n"},
        {"AP_SCAN -1", "FAIL\n"},
        {"STA_AUTOCONNECT 0", "OK\n"},
        {"RECONFIGURE", "FAIL\n"},
        {"MIB",
         "dot11RSNAOptionImplemented=TRUE\ndot11RSNAPreauthenticationImplemented=TRUE\n"
         "dot11RSNAEnabled=FALSE\ndot11RSNAPreauthenticationEnabled=FALSE\ndot11RSNAConfigVersion=1\n"
         "dot11RSNAConfigPairwiseKeysSupported=5\ndot11RSNAConfigGroupCipherSize=0\n"
         "dot11RSNAConfigPMKLifetime=43200\ndot11RSNAConfigPMKReauthThreshold=70\n"
         "dot11RSNAConfigNumberOfPTKSAReplayCounters=1\ndot11RSNAConfigSATimeout=60\n"
         "dot11RSNAAuthenticationSuiteSelected=00-00-00-0\ndot11RSNAPairwiseCipherSelected=00-00-00-0\n"
         "dot11RSNAGroupCipherSelected=00-00-00-0\ndot11RSNAPMKIDUsed=\n"
         "dot11RSNAAuthenticationSuiteRequested=00-00-00-0\ndot11RSNAPairwiseCipherRequested=00-00-00-0\n"
         "dot11RSNAGroupCipherRequested=00-00-00-0\ndot11RSNAConfigNumberOfGTKSAReplayCounters=0\n"
         "dot11RSNA4WayHandshakeFailures=0\n"
         "dot1xSuppPaeState=1\ndot1xSuppHeldPeriod=60\ndot1xSuppAuthPeriod=30\ndot1xSuppStartPeriod=30\n"
         "dot1xSuppMaxStart=3\ndot1xSuppSuppControlledPortStatus=Unauthorized\ndot1xSuppBackendPaeState=1\n"
         "dot1xSuppEapolFramesRx=0\ndot1xSuppEapolFramesTx=0\ndot1xSuppEapolStartFramesTx=0\n"
         "dot1xSuppEapolLogoffFramesTx=0\ndot1xSuppEapolRespFramesTx=0\ndot1xSuppEapolReqIdFramesRx=0\n"
         "dot1xSuppEapolReqFramesRx=0\ndot1xSuppInvalidEapolFramesRx=0\ndot1xSuppEapLengthErrorFramesRx=0\n"
         "dot1xSuppLastEapolFrameVersion=0\ndot1xSuppLastEapolFrameSource=00:00:00:00:00:00\n"},
        {"PMKSA", "Index / AA / PMKID / expiration (in seconds) / opportunistic\n"},
        {"PMKSA_FLUSH", "OK\n"},
        {"PREAUTH 02:00:00:00:00:zz", "FAIL\n"},
        {"PREAUTH ", "FAIL\n"},
        {"REASSOCIATE", "OK\n"},
        {"REATTACH", "FAIL\n"}, // no current network
        {"FLUSH", "OK\n"},
        {"LIST_NETWORKS", header},
    };
    for (const Case &c : cases) {
        std::string cmd = c.cmd;
        size_t len = 0;
        char *reply = wpa_ctrl_iface_process(iface, cmd.data(), &len);
        ASSERT_NE(reply, nullptr) << c.cmd;
        EXPECT_EQ(std::string(reply, len), c.reply) << c.cmd;
        free(reply);
    }
    // The TLS library names itself, without a newline.
    std::string get_tls = "GET tls_library";
    size_t tls_len = 0;
    char *tls = wpa_ctrl_iface_process(iface, get_tls.data(), &tls_len);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(std::string(tls, tls_len).rfind("OpenSSL build=", 0), 0u) << std::string(tls, tls_len);
    EXPECT_EQ(std::string(tls, tls_len).find('\n'), std::string::npos);
    free(tls);
    EXPECT_EQ(iface->scan_interval, 7);
    EXPECT_TRUE(iface->auto_reconnect_disabled);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Invalid bss expiration age 9"), 1);

    std::string terminate = "TERMINATE";
    size_t len = 0;
    free(wpa_ctrl_iface_process(iface, terminate.data(), &len));
    EXPECT_EQ(len, 3u);
    EXPECT_TRUE(eloop_terminated());
}

// A PIN typed with separators or stray characters is read by its digits; its checksum is
// checked only when it has eight. Drawing a PIN starts nothing.
TEST_F(Supplicant, WpsPinWordsThatNeedNoRun) {
    wpa_iface *iface = add("alpha");
    ASSERT_NE(iface, nullptr);
    messages.clear();
    auto request = [&](std::string cmd) {
        size_t len = 0;
        char *reply = wpa_ctrl_iface_process(iface, cmd.data(), &len);
        std::string out = reply ? std::string(reply, len) : "(none)";
        free(reply);
        return out;
    };
    struct Case {
        std::string cmd;
        std::string reply;
    } cases[] = {
        {"WPS_CHECK_PIN 12345670", "12345670"},
        {"WPS_CHECK_PIN 1234-5670", "12345670"},
        {"WPS_CHECK_PIN  1234 5670 ", "12345670"},
        {"WPS_CHECK_PIN 0000-0000", "00000000"},
        {"WPS_CHECK_PIN 12345671", "FAIL-CHECKSUM\n"},
        {"WPS_CHECK_PIN 1234-5679", "FAIL-CHECKSUM\n"},
        {"WPS_CHECK_PIN 4492", "4492"},
        {"WPS_CHECK_PIN 44-92", "4492"},
        {"WPS_CHECK_PIN \xff"
         "1\xc3\xa9"
         "2\t3x4",
         "1234"},
        {"WPS_CHECK_PIN " + std::string(4000, '-') + "4492", "4492"},
        {"WPS_CHECK_PIN 123456700", "FAIL\n"},
        {"WPS_CHECK_PIN 1234-5670-1", "FAIL\n"},
        {"WPS_CHECK_PIN 1234567", "FAIL\n"},
        {"WPS_CHECK_PIN 12345", "FAIL\n"},
        {"WPS_CHECK_PIN 123", "FAIL\n"},
        {"WPS_CHECK_PIN abcd", "FAIL\n"},
        {"WPS_CHECK_PIN ", "FAIL\n"},
        {"WPS_CHECK_PIN", "UNKNOWN COMMAND\n"},
        // Garbage is refused (the forms that start a run: wps_station_test.cpp).
        {"WPS_PIN any 1234567", "FAIL\n"},
        {"WPS_PIN 02:00:00:00:00:0x 12345670", "FAIL\n"},
        {"WPS_PIN gets", "FAIL\n"},
        {"WPS_PIN ", "FAIL\n"},
        {"WPS_PIN", "UNKNOWN COMMAND\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(request(c.cmd), c.reply) << c.cmd;

    std::set<std::string> drawn;
    for (const char *cmd : {"WPS_PIN get", "WPS_PIN get", "WPS_PIN get 12345670"}) {
        const std::string pin = request(cmd);
        ASSERT_EQ(pin.size(), 8u) << pin;
        ASSERT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
        // What WPS_PIN get draws passes WPS_CHECK_PIN.
        EXPECT_EQ(request("WPS_CHECK_PIN " + pin), pin);
        drawn.insert(pin);
    }
    EXPECT_GT(drawn.size(), 1u);
    EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST(CommandWords, FirstMatchInTableOrder) {
    struct Case {
        const char *cmd;
        const char *word;
    } cases[] = {
        {"P2P_FIND", "P2P_FIND"},
        {"P2P_FIND 5", "P2P_FIND "},
        {"LIST_NETWORKS", "LIST_NETWORKS"},
        {"LIST_NETWORKS LAST_ID=1", "LIST_NETWORKS "},
        {"STATUS-VERBOSE", "STATUS"},
        {"WPS_PBC any", "WPS_PBC "},
        {"PMKSA_FLUSH", "PMKSA_FLUSH"},
        {"DUMP", "DUMP"},
        {"SCAN_RESULTS", "SCAN_RESULTS"},
        {"SCAN freq=2412", "SCAN "},
        {"BSS 1", "BSS "},
        {"BSS_FLUSH 0", "BSS_FLUSH "},
        {"SETX", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        const char *word = wpa_ctrl_iface_match_word(c.cmd);
        if (c.word == nullptr)
            EXPECT_EQ(word, nullptr) << c.cmd;
        else
            EXPECT_STREQ(word, c.word) << c.cmd;
    }
}

TEST(CredentialRecord, CopiesAWholeRecordAcrossThreads) {
    // A writer stores records whose bytes all equal one counter value; a reader never sees
    // a mixture of two records.
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        wps_credential_record rec;
        for (uint8_t v = 0; !stop; v++) {
            memset(&rec, v, sizeof(rec));
            supp_wps_store_received_credential(&rec);
        }
    });
    for (int i = 0; i < 2000; i++) {
        wps_credential_record got;
        ASSERT_EQ(supp_wps_copy_received_credential(&got), 0);
        const auto *b = reinterpret_cast<const uint8_t *>(&got);
        for (size_t j = 1; j < sizeof(got); j++)
            ASSERT_EQ(b[j], b[0]);
    }
    stop = true;
    writer.join();
}

} // namespace

namespace {

// The credential dialogue: the request line, and the answers with their side effects.
TEST_F(Supplicant, CredentialRequestsAndAnswers) {
    wpa_iface *iface = add("alpha");
    ASSERT_NE(iface, nullptr);
    wpa_network *net = wpa_config_add_network(iface->conf);
    wpa_config_set_network_defaults(net);
    wpa_config_set_network_field(net, "ssid", "\"home\"", 0);
    messages.clear();
    supp_send_ctrl_req(iface, net, "PASSWORD", "Password");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "CTRL-REQ-PASSWORD-0:Password needed for SSID home");

    struct Case {
        const char *field, *value;
        int result;
        bool reassociate;
    };
    iface->current_ssid = net;
    net->pending_req_password = 1;
    net->pending_req_otp = strdup("[challenge]");
    const Case cases[] = {
        {"PASSWORD", "pw", 0, true},
        {"OTP", "123456", 0, false},
        {"EXT_CERT_CHECK", "good", -1, false}, // no check pending
        {"NOSUCH", "x", -1, false},
        {"PSK_PASSPHRASE", "short", -1, false},
        {"PSK_PASSPHRASE", "\"short\"", -1, false},  // a passphrase has 8 characters or more
        {"PSK_PASSPHRASE", "passphrase", -1, false}, // not quoted: neither passphrase nor hex PSK
    };
    for (const Case &c : cases) {
        iface->reassociate = 0;
        EXPECT_EQ(supplicant_ctrl_rsp_handle(iface, net, c.field, c.value), c.result) << c.field;
        EXPECT_EQ(iface->reassociate != 0, c.reassociate) << c.field;
    }
    EXPECT_EQ(net->pending_req_password, 0);
    EXPECT_EQ(net->pending_req_otp, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(net->password.data), net->password.len), "pw");
    net->pending_ext_cert_check = 1;
    EXPECT_EQ(supplicant_ctrl_rsp_handle(iface, net, "EXT_CERT_CHECK", "maybe"), -1);
    EXPECT_EQ(supplicant_ctrl_rsp_handle(iface, net, "EXT_CERT_CHECK", "bad"), 0);
    EXPECT_EQ(net->pending_ext_cert_check, 3);
    // A SIM answer is kept as given, the next one replaces it; neither asks for a new
    // association.
    for (const char *answer : {"GSM-AUTH:1234:5678", "UMTS-AUTH:ab:cd:ef"}) {
        iface->reassociate = 0;
        EXPECT_EQ(supplicant_ctrl_rsp_handle(iface, net, "SIM", answer), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(net->sim_answer.data), net->sim_answer.len), answer);
        EXPECT_EQ(iface->reassociate, 0);
    }
    // A quoted answer is the passphrase itself, without its quotes; an answer while the
    // interface scans idle asks for a scan at once.
    iface->wpa_state = WPA_SCANNING;
    EXPECT_EQ(supplicant_ctrl_rsp_handle(iface, net, "PSK_PASSPHRASE", "\"passphrase\""), 0);
    EXPECT_STREQ(net->passphrase, "passphrase");
    EXPECT_EQ(net->mem_only_psk, 1);
    EXPECT_TRUE(supplicant_scan_pending(iface));
    supplicant_cancel_scan(iface);
    iface->wpa_state = WPA_DISCONNECTED;
    EXPECT_EQ(supplicant_ctrl_req_from_string("NEW_PASSWORD"), 3);
    const char *txt = nullptr;
    EXPECT_EQ(supplicant_ctrl_req_to_string(5, nullptr, &txt), nullptr); // OTP needs the method's text
    iface->current_ssid = nullptr;
}

std::string global_command(wpa_global *global, const char *text) {
    std::string cmd = text;
    size_t len = 0;
    char *reply = wpa_ctrl_iface_global_process(global, cmd.data(), &len);
    if (reply == nullptr) return len == 1 ? "FAIL\n" : "";
    std::string out(reply, len);
    free(reply);
    return out;
}

TEST_F(Supplicant, GlobalCommandsRouteAddRemoveAndAnswerTheSupplicantWideWords) {
    ASSERT_NE(add("alpha", "test0"), nullptr);
    struct Case {
        const char *cmd;
        std::string reply;
    } cases[] = {
        {"PING", "PONG\n"},
        {"IFNAME=test0 IFNAME", "test0"},
        {"IFNAME=test0 PING", "PONG\n"},
        {"IFNAME=test PING", "FAIL-NO-IFNAME-MATCH\n"},
        {"IFNAME=test0", "UNKNOWN COMMAND\n"}, // no command: not a routed one
        {"INTERFACE_ADD test1", "OK\n"},       // only a name: every other field unset
        {"INTERFACE_ADD test1", "FAIL\n"},     // already run
        {"INTERFACE_ADD \tconf", "FAIL\n"},    // no name
        {"INTERFACE_ADD test2\t\tbeta", "FAIL\n"},
        {"INTERFACE_ADD test2\t\talpha\t\t\t\tmake", "FAIL\n"},
        {"INTERFACES", "test1\ntest0\n"},
        {"INTERFACES ctrl", "test1 ctrl_iface=N/A\ntest0 ctrl_iface=N/A\n"},
        {"IFNAME=test1 ADD_NETWORK", "0\n"},
        {"IFNAME=test1 SET_NETWORK 0 ssid \"lab\"", "OK\n"},
        {"IFNAME=test0 ADD_NETWORK", "0\n"},
        {"DUP_NETWORK test1 test0 0 0 ssid", "OK\n"},
        {"IFNAME=test0 GET_NETWORK 0 ssid", "\"lab\""},
        {"DUP_NETWORK test1 test0 0 5 ssid", "FAIL\n"},
        {"DUP_NETWORK test1 nope 0 0 ssid", "FAIL\n"},
        {"DUP_NETWORK test1 test0 0", "FAIL\n"},
        {"STATUS", "ifname=test1\naddress=00:00:00:00:00:00\nifname=test0\naddress=00:00:00:00:00:00\n"},
        {"INTERFACE_REMOVE test1", "OK\n"},
        {"INTERFACE_REMOVE test1", "FAIL\n"},
        {"INTERFACES", "test0\n"},
        {"INTERFACE_LIST", ""},
        {"RELOG", "OK\n"},
        {"SUSPEND", "OK\n"},
        {"RESUME", "OK\n"},
        // Without an interface that runs P2P device management, the P2P words are not
        // handed on: unknown here, and SET fails.
        {"P2P_FIND", "UNKNOWN COMMAND\n"},
        {"P2P_CONNECT 02:00:00:00:00:01 pbc", "UNKNOWN COMMAND\n"},
        {"LIST_NETWORKS", "UNKNOWN COMMAND\n"},
        {"SET p2p_disabled 1", "FAIL\n"},
        {"ping", "UNKNOWN COMMAND\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(global_command(global, c.cmd), c.reply) << c.cmd;
    EXPECT_EQ(global_command(global, "TERMINATE"), "OK\n");
    EXPECT_TRUE(eloop_terminated());
}

TEST_F(Supplicant, GlobalInterfaceAddReadsTheConfigurationFileAndRefusesAFaultyOne) {
    char good[] = "/tmp/qmr-good-XXXXXX", bad[] = "/tmp/qmr-bad-XXXXXX";
    for (auto [path, text] : {std::pair<char *, const char *>{good, "network={\n\tssid=\"lab\"\n}\n"},
                              {bad, "network={\n\tssid=\"lab\"\n\tmode=5\n}\n"}}) {
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        close(fd);
    }
    messages.clear();
    EXPECT_EQ(global_command(global, (std::string("INTERFACE_ADD test1\t") + bad + "\talpha").c_str()),
              "FAIL\n");
    EXPECT_EQ(global_command(global, "INTERFACES"), ""); // nothing was added
    // The error names the line and what failed on it.
    bool named = false;
    for (const std::string &m : messages)
        named = named || m.find("Line 3: failed to set mode") != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(messages);
    EXPECT_EQ(global_command(global, (std::string("INTERFACE_ADD test1\t") + good + "\talpha").c_str()),
              "OK\n");
    EXPECT_EQ(global_command(global, "IFNAME=test1 GET_NETWORK 0 ssid"), "\"lab\"");
    unlink(good);
    unlink(bad);
}

TEST_F(Supplicant, GlobalInterfaceAddCreatesVirtualInterfacesAndNoneOutlivesAFailure) {
    vifs.clear();
    // Nothing to ask for a virtual interface yet.
    EXPECT_EQ(global_command(global, "INTERFACE_ADD v0\t\tzeta\t\t\t\tcreate"), "FAIL\n");
    ASSERT_NE(add("zeta", "z0"), nullptr);
    EXPECT_EQ(global_command(global, "INTERFACE_ADD v0\t\tzeta\t\t\t\tcreate\tap"), "OK\n");
    EXPECT_EQ(global_command(global, "INTERFACE_ADD v1\t\tzeta\t\t\t\tcreate\tmesh"), "FAIL\n");
    // Already run: nothing is made (nor removed, which would take the running one along).
    EXPECT_EQ(global_command(global, "INTERFACE_ADD z0\t\tzeta\t\t\t\tcreate\tsta"), "FAIL\n");
    // The interface cannot start: likewise.
    EXPECT_EQ(global_command(global, "INTERFACE_ADD v2\t\tbeta\t\t\t\tcreate"), "FAIL\n");
    EXPECT_EQ(global_command(global, "INTERFACE_REMOVE v0"), "OK\n");
    EXPECT_EQ(global_command(global, "INTERFACE_REMOVE z0"), "OK\n"); // not made by command
    EXPECT_EQ(vifs, (std::vector<std::string>{"add ap v0", "add sta v2", "remove sta v2", "remove sta v0"}));
}

std::string reply(wpa_iface *iface, const char *text) {
    std::string cmd = text;
    size_t len = 0;
    char *r = wpa_ctrl_iface_process(iface, cmd.data(), &len);
    std::string out = r ? std::string(r, len) : "(none)";
    free(r);
    return out;
}

TEST_F(Supplicant, VendorCommandReachesTheDriverOnlyWithWholeArguments) {
    wpa_iface *iface = add("eta");
    ASSERT_NE(iface, nullptr);
    eta_log = EtaLog{};
    eta_log.vendor_answer = {0xca, 0xfe};
    struct Case {
        const char *cmd;
        const char *reply;
        const char *driver_saw; // null: the driver was not asked
    } cases[] = {
        {"VENDOR 1374 1", "cafe", "1374/1/"},
        {"VENDOR 001374 7 0102ff", "cafe", "1374/7/0102ff"},
        {"VENDOR ffffffff 4294967295 00", "cafe", "ffffffff/4294967295/00"},
        {"VENDOR 1374 1 010", "FAIL\n", nullptr},      // half a byte
        {"VENDOR 1374 1 zz", "FAIL\n", nullptr},       // not hexadecimal
        {"VENDOR 1374 1 ", "FAIL\n", nullptr},         // a blank without data
        {"VENDOR 1374", "FAIL\n", nullptr},            // no sub-command
        {"VENDOR 1374 x", "FAIL\n", nullptr},          // not a number
        {"VENDOR 1374 1x", "FAIL\n", nullptr},         // trailing garbage
        {"VENDOR 1374  1", "FAIL\n", nullptr},         // two blanks
        {"VENDOR 100000000 1", "FAIL\n", nullptr},     // vendor id beyond 32 bits
        {"VENDOR 1374 4294967296", "FAIL\n", nullptr}, // sub-command beyond 32 bits
        {"VENDOR -1 1", "FAIL\n", nullptr},
        {"VENDOR g 1", "FAIL\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        eta_log.vendor.clear();
        EXPECT_EQ(reply(iface, c.cmd), c.reply);
        if (c.driver_saw)
            EXPECT_EQ(eta_log.vendor, std::vector<std::string>{c.driver_saw});
        else
            EXPECT_TRUE(eta_log.vendor.empty());
    }
    // A driver error, and a successful command without an answer.
    eta_log.vendor_result = -95;
    EXPECT_EQ(reply(iface, "VENDOR 1374 1"), "FAIL\n");
    eta_log.vendor_result = 0;
    eta_log.vendor_answer.clear();
    EXPECT_EQ(reply(iface, "VENDOR 1374 1"), "");
    // The largest answer the command takes (2047 bytes) comes back whole.
    eta_log.vendor_answer.assign(2047, 0xab);
    std::string hex;
    for (int i = 0; i < 2047; i++)
        hex += "ab";
    EXPECT_EQ(reply(iface, "VENDOR 1374 1"), hex);
    // A driver without vendor commands.
    wpa_iface *plain = add("alpha", "test1");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(reply(plain, "VENDOR 1374 1"), "FAIL\n");
}

TEST_F(Supplicant, WakeOnWlanTriggersGoToTheDriverAndARefusalFailsTheInterface) {
    char path[] = "/tmp/qmr-wowlan-XXXXXX";
    auto write_conf = [&](const char *triggers) {
        const std::string text = std::string("wowlan_triggers=") + triggers + "\n";
        FILE *f = fopen(path, "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    };
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto add_with_conf = [&](const char *driver, const char *ifname) {
        wpa_iface_params p{};
        p.ifname = ifname;
        p.driver = driver;
        p.confname = path;
        return supplicant_add_iface(global, &p, nullptr);
    };
    struct Case {
        const char *what, *driver, *triggers;
        int driver_result;
        bool created;
        size_t handed; // sets the driver was given
    } cases[] = {
        {"offered triggers", "eta", "disconnect magic_pkt", 0, true, 1},
        {"a refusal", "eta", "disconnect", -22, false, 1},
        {"no operation for them", "theta", "disconnect", 0, false, 0},
        {"a trigger the radio lacks: no set at all", "eta", "any", 0, true, 0},
        {"an unknown word: no set at all", "eta", "disconnect sometimes", 0, true, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        eta_log = EtaLog{};
        eta_log.wowlan_result = c.driver_result;
        write_conf(c.triggers);
        const std::string ifname = "wow" + std::to_string(n++);
        wpa_iface *iface = add_with_conf(c.driver, ifname.c_str());
        EXPECT_EQ(iface != nullptr, c.created);
        ASSERT_EQ(eta_log.wowlan.size(), c.handed);
        if (c.handed && c.created) {
            EXPECT_EQ(eta_log.wowlan[0].disconnect, 1);
            EXPECT_EQ(eta_log.wowlan[0].magic_pkt, 1);
            EXPECT_EQ(eta_log.wowlan[0].any, 0);
        }
    }
    unlink(path);
}

TEST_F(Supplicant, ExternalPasswordBackendMarkReachesTheEapPeerAndFollowsTheSetting) {
    wpa_iface *iface = add("alpha");
    ASSERT_NE(iface, nullptr);
    ASSERT_NE(iface->eapol, nullptr);
    eap_peer_sm *peer = eapol_supp_eap_peer(iface->eapol);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(iface->ext_pw, nullptr);
    EXPECT_EQ(peer->ext_pw, nullptr);
    EXPECT_EQ(reply(iface, "SET ext_password_backend test:pw0=secret"), "OK\n");
    EXPECT_NE(iface->ext_pw, nullptr);
    EXPECT_EQ(peer->ext_pw, iface->ext_pw);
    EXPECT_EQ(peer->ext_pw_buf, nullptr); // the store yields no password
    EXPECT_EQ(reply(iface, "SET ext_password_backend "), "OK\n");
    EXPECT_EQ(iface->ext_pw, nullptr);
    EXPECT_EQ(peer->ext_pw, nullptr);
}

TEST(SmartCardContext, ReachesTheEapPeerThroughTheEapolSupplicantAndIsCleared) {
    int card = 0;
    auto *cb = static_cast<eapol_supp_callbacks *>(calloc(1, sizeof(eapol_supp_callbacks)));
    cb->scard_ctx = &card;
    eloop_init();
    eapol_supp_sm *sm = eapol_supp_create(cb);
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(eapol_supp_eap_peer(sm)->scard_ctx, &card); // from the callback record
    eapol_supp_set_smartcard_ctx(sm, nullptr);
    EXPECT_EQ(eapol_supp_eap_peer(sm)->scard_ctx, nullptr);
    eapol_supp_set_smartcard_ctx(sm, &card);
    EXPECT_EQ(eapol_supp_eap_peer(sm)->scard_ctx, &card);
    int store = 0;
    eapol_supp_set_ext_password_ctx(sm, &store);
    EXPECT_EQ(eapol_supp_eap_peer(sm)->ext_pw, &store);
    // No machine: nothing happens.
    eapol_supp_set_smartcard_ctx(nullptr, &card);
    eapol_supp_set_ext_password_ctx(nullptr, &store);
    eapol_supp_destroy(sm);
    eloop_destroy();
}

} // namespace

// A client datagram socket bound to its own path: sends a text to the server path and
// returns the answer.
struct CtrlClient {
    int sock = -1;
    std::string path;
    explicit CtrlClient(const std::string &dir, const std::string &name = "client") {
        path = dir + "/" + name;
        sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~CtrlClient() {
        close(sock);
        unlink(path.c_str());
    }
    std::string ask(const std::string &server, const char *text) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", server.c_str());
        sendto(sock, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        char buf[64];
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
    }
};

TEST_F(Supplicant, StartWaitsForAMonitorAndAnswersOtherRequestsWithFail) {
    char dir[] = "/tmp/qmr-wait-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string conf = std::string(dir) + "/conf", sockdir = std::string(dir) + "/ctrl";
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "ctrl_interface=%s\n", sockdir.c_str());
    fclose(f);
    wpa_iface_params p{};
    p.ifname = "wait0";
    p.driver = "alpha";
    p.confname = conf.c_str();
    wpa_iface *iface = supplicant_add_iface(global, &p, nullptr);
    ASSERT_NE(iface, nullptr);
    ASSERT_GE(wpa_ctrl_iface_sock(iface->ctrl_iface), 0);

    // Commands are refused until the monitor attaches; then the wait ends.
    std::vector<std::string> answers;
    std::thread client([&] {
        CtrlClient c(dir);
        for (const char *text : {"PING", "STATUS", "ATTACHED", "ATTACH"})
            answers.push_back(c.ask(sockdir + "/wait0", text));
    });
    EXPECT_EQ(wpa_ctrl_iface_wait_attach(iface, -1), 0);
    client.join();
    EXPECT_EQ(answers, (std::vector<std::string>{"FAIL\n", "FAIL\n", "FAIL\n", "OK\n"}));
    EXPECT_EQ(wpa_ctrl_iface_monitor_count(iface->ctrl_iface), 1u);

    // A stop asked for while waiting ends the wait and is left for the loop to read.
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(write(stop[1], "x", 1), 1);
    EXPECT_EQ(wpa_ctrl_iface_wait_attach(iface, stop[0]), -1);
    char c;
    EXPECT_EQ(read(stop[0], &c, 1), 1);
    close(stop[0]);
    close(stop[1]);

    supplicant_remove_iface(global, iface, 0);
    unlink(conf.c_str());
    rmdir(sockdir.c_str());
    rmdir(dir);
}

TEST_F(Supplicant, MonitorsWhoseClientsAreGoneMakeRoomForANewOne) {
    char dir[] = "/tmp/qmr-gone-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string conf = std::string(dir) + "/conf", sockdir = std::string(dir) + "/ctrl";
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "ctrl_interface=%s\n", sockdir.c_str());
    fclose(f);
    wpa_iface_params p{};
    p.ifname = "gone0";
    p.driver = "alpha";
    p.confname = conf.c_str();
    wpa_iface *iface = supplicant_add_iface(global, &p, nullptr);
    ASSERT_NE(iface, nullptr);
    const std::string server = sockdir + "/gone0";

    // One attach through the start-up wait; the client answers into its own list.
    auto attach = [&](CtrlClient &c, std::vector<std::string> &answers) {
        int stop[2];
        ASSERT_EQ(pipe(stop), 0);
        std::thread client([&] {
            answers.push_back(c.ask(server, "ATTACH"));
            // A refused attach leaves the wait going: end it.
            if (answers.back() != "OK\n") EXPECT_EQ(write(stop[1], "x", 1), 1);
        });
        wpa_ctrl_iface_wait_attach(iface, stop[0]);
        client.join();
        close(stop[0]);
        close(stop[1]);
    };

    // 16 clients stay, one of them connected to the socket as the Wi-Fi manager is; 16
    // attach and close their sockets, half of them leaving the socket file behind.
    std::vector<std::unique_ptr<CtrlClient>> live;
    std::vector<std::string> answers;
    for (int i = 0; i < 32; i++) {
        auto c = std::make_unique<CtrlClient>(dir, "c" + std::to_string(i));
        if (i == 0) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", server.c_str());
            ASSERT_EQ(connect(c->sock, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        }
        attach(*c, answers);
        if (i % 2 == 0) {
            live.push_back(std::move(c));
        } else if (i % 4 == 1) {
            close(c->sock);
            c->sock = socket(AF_UNIX, SOCK_DGRAM, 0);
            c->path = dir + std::string("/left-behind"); // the file stays, nobody bound to it
        }
    }
    EXPECT_EQ(answers, std::vector<std::string>(32, "OK\n"));
    EXPECT_EQ(wpa_ctrl_iface_monitor_count(iface->ctrl_iface), 32u);

    // A new client takes the place of one that is gone; the live ones keep theirs.
    answers.clear();
    for (int i = 0; i < 16; i++) {
        live.push_back(std::make_unique<CtrlClient>(dir, "n" + std::to_string(i)));
        attach(*live.back(), answers);
    }
    EXPECT_EQ(answers, std::vector<std::string>(16, "OK\n"));
    EXPECT_EQ(wpa_ctrl_iface_monitor_count(iface->ctrl_iface), 32u);
    // With every place held by a live client, the next is refused.
    CtrlClient late(dir, "late");
    answers.clear();
    attach(late, answers);
    EXPECT_EQ(answers, std::vector<std::string>{"FAIL\n"});
    EXPECT_EQ(wpa_ctrl_iface_monitor_count(iface->ctrl_iface), 32u);

    live.clear();
    supplicant_remove_iface(global, iface, 0);
    for (int i = 0; i < 32; i++)
        unlink((std::string(dir) + "/c" + std::to_string(i)).c_str());
    unlink(conf.c_str());
    rmdir(sockdir.c_str());
    rmdir(dir);
}
