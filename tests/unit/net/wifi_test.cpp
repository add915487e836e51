// The Wi-Fi manager against a scripted supplicant behind the socket seam: the network
// block command for command, its stop at the first refused field, the events and the
// scan list, the BSS replies, the status values and the credential take-over.
#include "core/gpio.h"
#include "core/task.h"
#include "core/ticks.h"
#include "net/supplicant_task.h"
#include "net/wifi.h"
#include "param_catalogue.h"
#include "wireless/core/wps_credential.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The supplicant's side of every control connection the manager opens.
struct FakeSupplicant {
    // Filled in fakeOpen before the open can fail, so refused opens appear here too; the first
    // test checks the last entry and compares the entry count with the close count.
    std::vector<std::string> paths;             // every connection opened, by path
    // Recorded in fakeSend before the reply is chosen, so a refused command is the last entry; the
    // builder tests compare this list, or prefixes of it, to whole expected sequences.
    std::vector<std::string> sent;              // every command, in order
    // Matched as the start of the text after "SET_NETWORK 0 ", so it only refuses fields of
    // network 0; e.g. "mode 0" refuses "SET_NETWORK 0 mode 0". Empty refuses nothing.
    std::string failField;                      // SET_NETWORK field answered "FAIL\n"
    // Looked up before any other rule in replyTo, so it also overrides the ADD_NETWORK default and
    // failField; an empty reply queues nothing, and the next read finds the inbox empty.
    std::map<std::string, std::string> replies; // command -> reply ("" drops it)
    // Queued on the connection that gets the next command, ahead of that command's reply, then
    // cleared, so each list is delivered once.
    std::vector<std::string> eventsBeforeReply; // delivered ahead of the next reply
    // Checked only after openFailures has run out; while true every later open returns null.
    bool openFails = false;
    // Each fakeClose adds one; equal to paths.size() only when every opened connection was closed
    // again.
    int closed = 0;
    // For a manager run as its own task: opens that fail before one gets through, the
    // opens tried, whether it attached, and a read with nothing waiting answered as an
    // error (the manager then waits on its task, where it sees its exit message).
    std::atomic<int> openFailures{0};
    // Atomic because a manager started as its own task opens connections on its thread while the
    // test thread reads the count.
    std::atomic<int> opens{0};
    // Set by fakeSend when the command is "ATTACH"; the test thread polls it while the manager's
    // task sends.
    std::atomic<bool> attached{false};
    // Switches fakeRecv's empty-inbox result from -2 to -1.
    bool idleIsError = false;
};

// The handle fakeOpen hands out; each read takes one queued string, replies and events in the
// order fakeSend queued them.
struct FakeConn {
    std::deque<std::string> inbox;
};

// Set in SetUp to the fixture's supplicant and cleared in TearDown; the seam functions take only a
// path or a handle, so they reach the scripted state through this pointer.
FakeSupplicant *fake = nullptr;

// With openFailures 3 the first three opens return null and the fourth gets a FakeConn, unless
// openFails is set; path and open count are recorded before either check.
void *fakeOpen(const char *path) {
    fake->paths.push_back(path);
    ++fake->opens;
    if (fake->openFailures > 0) {
        --fake->openFailures;
        return nullptr;
    }
    return fake->openFails ? nullptr : new FakeConn;
}

// Counts first, then frees the FakeConn that fakeOpen made for this handle.
void fakeClose(void *handle) {
    ++fake->closed;
    delete static_cast<FakeConn *>(handle);
}

// Order of rules: an explicit reply, then "0\n" for ADD_NETWORK (network id 0), then "FAIL\n" for
// the refused field, else "OK\n".
std::string replyTo(const std::string &cmd) {
    auto it = fake->replies.find(cmd);
    if (it != fake->replies.end()) return it->second;
    if (cmd == "ADD_NETWORK") return "0\n";
    const std::string set = "SET_NETWORK 0 ";
    // rfind with position 0 is a starts-with test: failField "psk" refuses "SET_NETWORK 0 psk
    // \"secret phrase\"" but nothing that merely contains "psk".
    if (!fake->failField.empty() && cmd.rfind(set + fake->failField, 0) == 0) return "FAIL\n";
    return "OK\n";
}

// Always reports success and ignores the timeout; whether the command worked shows only in the
// reply queued on the connection.
int fakeSend(void *handle, const char *data, size_t length, int64_t) {
    auto *conn = static_cast<FakeConn *>(handle);
    std::string cmd(data, length);
    fake->sent.push_back(cmd);
    if (cmd == "ATTACH") fake->attached = true;
    // Events go in before the reply, so the manager meets them while it waits for its answer;
    // EventLinesWhileWaitingAreNoReplyAndAreKept relies on this.
    for (auto &event : fake->eventsBeforeReply)
        conn->inbox.push_back(event);
    fake->eventsBeforeReply.clear();
    std::string reply = replyTo(cmd);
    // An empty scripted reply leaves the inbox as it was, which is how a command that gets no
    // answer is played.
    if (!reply.empty()) conn->inbox.push_back(reply);
    return 0;
}

// Returns one queued string per call, cut to the buffer size, with the cut part dropped; the copy
// is not terminated, the length is the result.
int fakeRecv(void *handle, char *buffer, size_t size, int64_t) {
    auto *conn = static_cast<FakeConn *>(handle);
    // Nothing queued: -1 when idleIsError is set, else -2.
    if (conn->inbox.empty()) return fake->idleIsError ? -1 : -2;
    std::string d = std::move(conn->inbox.front());
    conn->inbox.pop_front();
    size_t n = d.size() < size ? d.size() : size;
    memcpy(buffer, d.data(), n);
    return static_cast<int>(n);
}

// Overload for pointers already typed as StringParam; the text comes straight from getText.
std::string textOf(StringParam *p) {
    return p->getText();
}

// Taken for the generic Param pointers of params(); string parameters still go through getText,
// the others through toText into a zeroed buffer, so the result is terminated even when toText
// writes nothing.
std::string textOf(Param *p) {
    if (auto *s = dynamic_cast<StringParam *>(p)) return s->getText();
    char text[320] = {};
    p->toText(text, sizeof text, false);
    return text;
}

// Every LED state passed to the LED hook, in call order; cleared in SetUp and per table row.
std::vector<int> leds;
// Calls of the association hook since SetUp.
int associations = 0;
// Calls of the restart hook since SetUp.
int restarts = 0;
// What the product hook answers; the EAP table sets it per row.
bool wifiProduct = true;

// Replaces the control-socket seam and the hooks with the fakes above and gives every parameter
// the builder reads a known value, restoring all of it afterwards.
class WifiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pointed at this test's supplicant before any seam call can happen.
        fake = &supplicant;
        // Kept so TearDown can put the real seam and hooks back for the tests after this one.
        savedIo = wlanIo();
        savedHooks = wlanHooks();
        // From here every control connection the code under test opens is a FakeConn.
        wlanIo() = WlanIo{fakeOpen, fakeClose, fakeSend, fakeRecv};
        // No supplicant is started unless a test asks for it.
        wlanHooks() = WlanHooks{[](int s) { leds.push_back(s); }, [] { ++associations; }, [] { ++restarts; },
                                [] { return wifiProduct; }, nullptr};
        // These are file-scope and outlive each test, so they are reset here rather than by the
        // fixture.
        leds.clear();
        associations = restarts = 0;
        wifiProduct = true;
        // Snapshots the text of every parameter before set changes it; TearDown writes these texts
        // back.
        for (Param *p : params()) {
            saved.emplace_back(p, textOf(p));
        }
        set({{p_wifi, "on"},
             {p_wifi_mode, "infra"},
             {p_wifi_name, "Home"},
             {p_wifi_encrypt, "---"},
             {p_wifi_psk, ""},
             {p_wifi_keyid, "0"},
             {p_wifi_wkey1, ""},
             {p_wifi_wkey2, ""},
             {p_wifi_wkey3, ""},
             {p_wifi_wkey4, ""},
             {p_wifi_roaming, "off"},
             {p_auth_typ, "---"},
             {p_auth_opt, "---"},
             {p_auth_inner, "---"},
             {p_auth_name, "user"},
             {p_auth_pwd, ""},
             {p_auth_ano_name, ""},
             {p_auth_wpa_addon, ""}});
        // The scan list is cleared under the same lock that the list's other users take, as
        // BssAddedWhileTheListIsBusyLeavesListAndLockAlone shows.
        std::lock_guard lock(wlanListLock);
        wlanBssList.clear();
        wlanBssCount = 0;
        // Scan time and WPS flag start from a known state; the scan and event tests depend on
        // both.
        wlanLastScan = 0;
        wpsActive = false;
    }
    // Restores parameters, seam and hooks, and empties the scan list that some tests fill.
    void TearDown() override {
        for (auto &[p, text] : saved)
            p->setText(text.c_str(), -1);
        wlanIo() = savedIo;
        wlanHooks() = savedHooks;
        std::lock_guard lock(wlanListLock);
        wlanBssList.clear();
        wlanBssCount = 0;
        fake = nullptr;
    }
    // The eighteen parameters that SetUp sets and TearDown restores.
    static std::vector<Param *> params() {
        return {p_wifi,       p_wifi_mode,  p_wifi_name,  p_wifi_encrypt, p_wifi_psk,      p_wifi_keyid,
                p_wifi_wkey1, p_wifi_wkey2, p_wifi_wkey3, p_wifi_wkey4,   p_wifi_roaming,  p_auth_typ,
                p_auth_opt,   p_auth_inner, p_auth_name,  p_auth_pwd,     p_auth_ano_name, p_auth_wpa_addon};
    }
    // Each refused value fails the test with its parameter name and text; the remaining values are
    // still set.
    static void set(std::initializer_list<std::pair<Param *, const char *>> values) {
        for (auto &[p, text] : values)
            EXPECT_TRUE(p->setText(text, -1)) << p->name() << "=" << text;
    }
    // Returns every command sent since sent was last cleared, not only those of this build, so
    // callers clear it first; the id buffer receives the network id and is not checked.
    std::vector<std::string> build(bool wireless = true, bool *ok = nullptr) {
        char id[16];
        bool result = wlan_configure_network(wireless, id);
        if (ok) *ok = result;
        return supplicant.sent;
    }

    // The scripted state that fake points at for the length of one test.
    FakeSupplicant supplicant;
    WlanIo savedIo;
    WlanHooks savedHooks;
    // Parameter and text pairs from SetUp, written back in TearDown.
    std::vector<std::pair<Param *, std::string>> saved;
};

using Commands = std::vector<std::string>;

// Expected commands for network 0; e.g. withHead({"priority 10"}, WifiTail) gives ADD_NETWORK,
// "SET_NETWORK 0 priority 10", "ENABLE_NETWORK 0", "AP_SCAN 1".
Commands withHead(Commands fields, Commands tail) {
    Commands out{"ADD_NETWORK"};
    for (auto &f : fields)
        out.push_back("SET_NETWORK 0 " + f);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// The last two commands of every successful build in these tests with the wireless argument true.
const Commands WifiTail{"ENABLE_NETWORK 0", "AP_SCAN 1"};

TEST_F(WifiTest, InfraEncryptionsGiveTheirExactFields) {
    struct Row {
        const char *encrypt;
        Commands fields;
    };
    // "priority 10" is the first field of every row and is prepended to its fields.
    const Commands head{"priority 10"};
    const Row rows[] = {
        {"---", {"key_mgmt NONE", "ssid \"Home\"", "scan_ssid 1", "mode 0"}},
        {"AES2",
         {"key_mgmt WPA-PSK", "ssid \"Home\"", "scan_ssid 1", "mode 0", "group CCMP", "pairwise CCMP",
          "proto RSN", "psk \"secret phrase\""}},
        {"AES",
         {"key_mgmt WPA-PSK", "ssid \"Home\"", "scan_ssid 1", "mode 0", "group CCMP", "pairwise CCMP",
          "proto WPA", "psk \"secret phrase\""}},
        {"TKIP",
         {"key_mgmt WPA-PSK", "ssid \"Home\"", "scan_ssid 1", "mode 0", "group TKIP", "pairwise TKIP",
          "proto WPA", "psk \"secret phrase\""}},
        {"TKIP2",
         {"key_mgmt WPA-PSK", "ssid \"Home\"", "scan_ssid 1", "mode 0", "group TKIP", "pairwise TKIP",
          "proto RSN", "psk \"secret phrase\""}},
        {"AESTKIP",
         {"key_mgmt WPA-PSK", "ssid \"Home\"", "scan_ssid 1", "mode 0", "group CCMP TKIP",
          "pairwise CCMP TKIP", "proto WPA", "psk \"secret phrase\""}},
        {"AESTKIP2",
         {"key_mgmt WPA-PSK", "ssid \"Home\"", "scan_ssid 1", "mode 0", "group CCMP TKIP",
          "pairwise CCMP TKIP", "proto RSN", "psk \"secret phrase\""}},
        {"Auto",
         {"key_mgmt WPA-PSK", "ssid \"Home\"", "scan_ssid 1", "mode 0", "group CCMP TKIP",
          "pairwise CCMP TKIP", "proto RSN WPA", "psk \"secret phrase\""}},
        {"WepOpen",
         {"key_mgmt NONE", "ssid \"Home\"", "scan_ssid 1", "mode 0", "wep_key0 0123456789", "wep_tx_keyidx 0",
          "priority 5", "group WEP104 WEP40"}},
        {"WepShared",
         {"key_mgmt NONE", "ssid \"Home\"", "scan_ssid 1", "mode 0", "wep_key0 0123456789", "wep_tx_keyidx 0",
          "priority 5", "auth_alg SHARED", "auth_alg SHARED"}},
    };
    // Every row sets the same passphrase and first WEP key, so the rows show which encryptions use
    // which of them.
    for (const Row &row : rows) {
        supplicant.sent.clear();
        set({{p_wifi_encrypt, row.encrypt}, {p_wifi_psk, "secret phrase"}, {p_wifi_wkey1, "0123456789"}});
        Commands fields = head;
        fields.insert(fields.end(), row.fields.begin(), row.fields.end());
        bool ok = false;
        // The whole sequence is compared, so a field that is extra, missing or out of order fails
        // the row.
        EXPECT_EQ(build(true, &ok), withHead(fields, WifiTail)) << row.encrypt;
        EXPECT_TRUE(ok) << row.encrypt;
    }
    // The last connection opened is the wlan0 control socket.
    EXPECT_EQ(supplicant.paths.back(), "/var/wifi/wlan0");
    // Every connection that was opened was also closed again.
    EXPECT_EQ(supplicant.closed, static_cast<int>(supplicant.paths.size()));
}

TEST_F(WifiTest, WepKeysAndPreSharedKeyForms) {
    struct Row {
        const char *encrypt, *keyid, *key1, *key2, *key3, *key4, *psk;
        // Only the part between "mode 0" and the two tail commands is compared.
        Commands expected; // the fields after "mode 0"
    };
    // Sixty-four characters go out bare and sixty-three quoted, as the two AES2 rows show.
    const std::string psk64(64, 'a'), psk63(63, 'a');
    const Row rows[] = {
        // Keys 1 and 3 set: key numbers count from 0; the transmit key is the number - 1.
        {"WepShared",
         "3",
         "0123456789",
         "",
         "0123456789abcdef0123456789",
         "",
         "",
         {"wep_key0 0123456789", "wep_key2 0123456789abcdef0123456789", "wep_tx_keyidx 2", "priority 5",
          "auth_alg SHARED", "auth_alg SHARED"}},
        // Texts of other lengths go quoted.
        {"WepOpen",
         "4",
         "",
         "abcde",
         "",
         "a b c d e f g",
         "",
         {"wep_key1 \"abcde\"", "wep_key3 \"a b c d e f g\"", "wep_tx_keyidx 3", "priority 5",
          "group WEP104 WEP40"}},
        // The key number's default 0 sends index 0, never -1.
        {"WepOpen", "0", "", "", "", "", "", {"wep_tx_keyidx 0", "priority 5", "group WEP104 WEP40"}},
        {"AES2",
         "0",
         "",
         "",
         "",
         "",
         psk64.c_str(),
         {"group CCMP", "pairwise CCMP", "proto RSN", "psk " + psk64}},
        {"AES2",
         "0",
         "",
         "",
         "",
         "",
         psk63.c_str(),
         {"group CCMP", "pairwise CCMP", "proto RSN", "psk \"" + psk63 + "\""}},
        // Without a key no psk field goes out.
        {"AES2", "0", "", "", "", "", "", {"group CCMP", "pairwise CCMP", "proto RSN"}},
    };
    for (const Row &row : rows) {
        supplicant.sent.clear();
        set({{p_wifi_encrypt, row.encrypt},
             {p_wifi_keyid, row.keyid},
             {p_wifi_wkey1, row.key1},
             {p_wifi_wkey2, row.key2},
             {p_wifi_wkey3, row.key3},
             {p_wifi_wkey4, row.key4},
             {p_wifi_psk, row.psk}});
        Commands sent = build();
        auto mode = std::find(sent.begin(), sent.end(), "SET_NETWORK 0 mode 0");
        ASSERT_NE(mode, sent.end());
        // The slice from after "mode 0" to before the two tail commands needs at least three
        // entries from "mode 0" on; with fewer its start would lie past its end.
        ASSERT_GE(sent.end() - mode, 3);
        Commands expected;
        for (const auto &field : row.expected)
            expected.push_back("SET_NETWORK 0 " + field);
        // A slice of the commands actually sent, checked against the row's fields prefixed with
        // the network.
        EXPECT_EQ(Commands(mode + 1, sent.end() - 2), expected) << row.encrypt << " keyid " << row.keyid;
    }
}

// In soft-AP mode the fields end after "scan_ssid 1" and the access-point commands follow; the
// device name depends on values set outside this test, so only its prefix is checked.
TEST_F(WifiTest, SoftApSetsUpTheAccessPointInsteadOfMode) {
    set({{p_wifi_mode, "softap"}, {p_wifi_encrypt, "AES2"}, {p_wifi_psk, "secret phrase"}});
    Commands sent = build();
    Commands expected{"ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt WPA-PSK",
                      "SET_NETWORK 0 ssid \"Home\"", "SET_NETWORK 0 scan_ssid 1"};
    // The four extra entries make the four indexed reads below valid.
    ASSERT_GE(sent.size(), expected.size() + 4);
    EXPECT_EQ(Commands(sent.begin(), sent.begin() + expected.size()), expected);
    EXPECT_EQ(sent[expected.size()].rfind("SET device_name ", 0), 0u);
    EXPECT_EQ(sent[expected.size() + 1], "SET device_type 1-0050F204-1");
    EXPECT_EQ(sent[expected.size() + 2], "P2P_GROUP_ADD");
    EXPECT_EQ(sent[expected.size() + 3], "SCAN");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "SET_NETWORK 0 mode 0"), 0);
    // The LED hook is called with 0 and then 5 during the soft-AP build.
    EXPECT_EQ(leds, (std::vector<int>{0, 5}));
}

TEST_F(WifiTest, SoftApReplyFailuresDoNotStopTheBuild) {
    set({{p_wifi_mode, "softap"}});
    // Refusals of the access-point set-up and of the scan are played, yet the build still reports
    // success and ends with the tail.
    supplicant.replies["P2P_GROUP_ADD"] = "FAIL\n";
    supplicant.replies["SCAN"] = "FAIL-BUSY\n";
    bool ok = false;
    Commands sent = build(true, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sent.back(), "AP_SCAN 1");
}

TEST_F(WifiTest, EapMethodsGiveTheirExactFields) {
    struct Row {
        const char *eap, *method2, *phase1, *encrypt, *wifi;
        bool product;
        // The fields after "priority 10"; rows differ in whether key_mgmt comes first and which
        // inner-method form goes into phase2.
        Commands fields; // after "priority 10"
        // AP_SCAN 0 is expected in the rows with product false, AP_SCAN 1 in those with product
        // true.
        const char *apScan;
    };
    const Row rows[] = {
        // Wired 802.1X on a product without Wi-Fi.
        {"PEAP",
         "MSCHAP2",
         "PVER0",
         "---",
         "off",
         false,
         {"key_mgmt IEEE8021X", "eap PEAP", "identity \"user\"", "password \"pw\"",
          "ca_path \"/etc/certs/802.1x\"", "phase1 \"peapver=0\"", "phase2 \"auth=MSCHAPV2\""},
         "AP_SCAN 0"},
        // Wired 802.1X on a Wi-Fi product: no key_mgmt.
        {"TTLS",
         "PAP",
         "---",
         "---",
         "off",
         true,
         {"eap TTLS", "identity \"user\"", "password \"pw\"", "ca_path \"/etc/certs/802.1x\"",
          "phase2 \"auth=PAP\""},
         "AP_SCAN 1"},
        {"MD5",
         "---",
         "---",
         "---",
         "off",
         true,
         {"eap MD5 LEAP", "identity \"user\"", "password \"pw\""},
         "AP_SCAN 1"},
        {"MD5",
         "---",
         "---",
         "---",
         "off",
         false,
         {"key_mgmt IEEE8021X", "eap MD5", "identity \"user\"", "password \"pw\""},
         "AP_SCAN 0"},
        {"FAST",
         "CHAP",
         "FPROV1",
         "---",
         "off",
         false,
         {"key_mgmt IEEE8021X", "eap FAST", "pac_file \"/var/cert_pac\"", "identity \"user\"",
          "password \"pw\"", "phase1 \"fast_provisioning=2\"", "phase2 \"autheap=MSCHAP\""},
         "AP_SCAN 0"},
        // FAST and PEAP read their inner EAP method from "auth=", TTLS from "autheap=".
        {"FAST",
         "EMD5",
         "FPROV1",
         "---",
         "off",
         false,
         {"key_mgmt IEEE8021X", "eap FAST", "pac_file \"/var/cert_pac\"", "identity \"user\"",
          "password \"pw\"", "phase1 \"fast_provisioning=2\"", "phase2 \"auth=MD5\""},
         "AP_SCAN 0"},
        {"FAST",
         "MSCHAP2",
         "---",
         "---",
         "off",
         false,
         {"key_mgmt IEEE8021X", "eap FAST", "pac_file \"/var/cert_pac\"", "identity \"user\"",
          "password \"pw\"", "phase2 \"auth=MSCHAPV2\""},
         "AP_SCAN 0"},
        {"PEAP",
         "ETLS",
         "---",
         "---",
         "off",
         false,
         {"key_mgmt IEEE8021X", "eap PEAP", "identity \"user\"", "password \"pw\"",
          "ca_path \"/etc/certs/802.1x\"", "ca_path2 \"/etc/certs/802.1x\"", "phase2 \"auth=TLS\""},
         "AP_SCAN 0"},
        {"TTLS",
         "EMD5",
         "---",
         "---",
         "off",
         false,
         {"key_mgmt IEEE8021X", "eap TTLS", "identity \"user\"", "password \"pw\"",
          "ca_path \"/etc/certs/802.1x\"", "phase2 \"autheap=MD5\""},
         "AP_SCAN 0"},
        // TTLS carries CHAP itself.
        {"TTLS",
         "CHAP",
         "---",
         "---",
         "off",
         false,
         {"key_mgmt IEEE8021X", "eap TTLS", "identity \"user\"", "password \"pw\"",
          "ca_path \"/etc/certs/802.1x\"", "phase2 \"auth=CHAP\""},
         "AP_SCAN 0"},
        // Without certificate files TLS takes "auth_name" and names only the directory.
        {"TLS",
         "ETLS",
         "PLABEL1",
         "---",
         "off",
         false,
         {"key_mgmt IEEE8021X", "eap TLS", "identity \"user\"", "password \"pw\"",
          "ca_path \"/etc/certs/802.1x\"", "ca_path2 \"/etc/certs/802.1x\"", "phase1 \"peaplabel=1\"",
          "phase2 \"autheap=TLS\""},
         "AP_SCAN 0"},
        // EAP over Wi-Fi: WPA family takes WPA-EAP; WEP and open take IEEE8021X.
        {"PEAP",
         "EMD5",
         "PLABEL0",
         "AES2",
         "on",
         true,
         {"key_mgmt WPA-EAP", "ssid \"Home\"", "scan_ssid 1", "mode 0", "group CCMP", "pairwise CCMP",
          "proto RSN", "eap PEAP", "identity \"user\"", "password \"pw\"", "ca_path \"/etc/certs/802.1x\"",
          "phase1 \"peaplabel=0\"", "phase2 \"auth=MD5\""},
         "AP_SCAN 1"},
        {"TTLS",
         "---",
         "PVER1",
         "WepOpen",
         "on",
         true,
         {"key_mgmt IEEE8021X", "eapol_flags 3", "ssid \"Home\"", "scan_ssid 1", "mode 0", "wep_tx_keyidx 0",
          "priority 5", "group WEP104 WEP40", "eap TTLS", "identity \"user\"", "password \"pw\"",
          "ca_path \"/etc/certs/802.1x\"", "phase1 \"peapver=1\""},
         "AP_SCAN 1"},
        {"TTLS",
         "---",
         "---",
         "---",
         "on",
         true,
         {"key_mgmt IEEE8021X", "eapol_flags 0", "ssid \"Home\"", "scan_ssid 1", "mode 0", "eap TTLS",
          "identity \"user\"", "password \"pw\"", "ca_path \"/etc/certs/802.1x\""},
         "AP_SCAN 1"},
    };
    for (const Row &row : rows) {
        supplicant.sent.clear();
        // The row's product flag is both what the product hook answers and the wireless argument
        // of build below.
        wifiProduct = row.product;
        set({{p_auth_typ, row.eap},
             {p_auth_inner, row.method2},
             {p_auth_opt, row.phase1},
             {p_wifi_encrypt, row.encrypt},
             {p_wifi, row.wifi},
             {p_auth_pwd, "pw"}});
        Commands fields{"priority 10"};
        fields.insert(fields.end(), row.fields.begin(), row.fields.end());
        // The expected tail carries the row's AP_SCAN value instead of WifiTail.
        EXPECT_EQ(build(row.product), withHead(fields, {"ENABLE_NETWORK 0", row.apScan}))
            << row.eap << "/" << row.encrypt;
    }
}

// All ten encryptions with all six EAP choices, sixty builds, each checked only for key
// management, an eap field and the tail.
TEST_F(WifiTest, EveryEncryptionWithEveryEapMethodPicksKeyManagementAndEnables) {
    const char *encrypts[] = {"---",   "WepOpen", "WepShared", "TKIP",     "AES",
                              "TKIP2", "AES2",    "AESTKIP",   "AESTKIP2", "Auto"};
    const char *eaps[] = {"---", "MD5", "TLS", "TTLS", "PEAP", "FAST"};
    for (const char *encrypt : encrypts) {
        for (const char *eap : eaps) {
            supplicant.sent.clear();
            set({{p_wifi_encrypt, encrypt}, {p_auth_typ, eap}});
            bool ok = false;
            Commands sent = build(true, &ok);
            ASSERT_TRUE(ok);
            // WPA family means anything but open ("---") and the two "Wep" names.
            const bool wpa = strcmp(encrypt, "---") != 0 && strncmp(encrypt, "Wep", 3) != 0;
            const bool noEap = strcmp(eap, "---") == 0;
            // No EAP: WPA-PSK for WPA, NONE otherwise; with EAP: WPA-EAP for WPA, IEEE8021X
            // otherwise.
            std::string keyMgmt = noEap ? (wpa ? "WPA-PSK" : "NONE") : (wpa ? "WPA-EAP" : "IEEE8021X");
            ASSERT_GE(sent.size(), 3u);
            // Index 2 because ADD_NETWORK and "priority 10" come first.
            EXPECT_EQ(sent[2], "SET_NETWORK 0 key_mgmt " + keyMgmt) << encrypt << "/" << eap;
            const bool eapField = std::any_of(sent.begin(), sent.end(), [](const std::string &c) {
                return c.rfind("SET_NETWORK 0 eap ", 0) == 0;
            });
            // An eap field goes out when and only when an EAP method is chosen.
            EXPECT_EQ(eapField, !noEap) << encrypt << "/" << eap;
            EXPECT_EQ(Commands(sent.end() - 2, sent.end()), WifiTail) << encrypt << "/" << eap;
        }
    }
}

TEST_F(WifiTest, ClosingFieldsRoamingAddonAndAnonymousIdentity) {
    set({{p_auth_ano_name, "anon"}, {p_auth_wpa_addon, "eap_workaround 0"}, {p_wifi_roaming, "on"}});
    Commands sent = build();
    // The last five commands: anonymous identity, the add-on text as it stands, the roaming bgscan
    // field, then the tail.
    Commands tail(sent.end() - 5, sent.end());
    EXPECT_EQ(tail,
              (Commands{"SET_NETWORK 0 anonymous_identity \"anon\"", "SET_NETWORK 0 eap_workaround 0",
                        "SET_NETWORK 0 bgscan \"simple:30:-65:300\"", "ENABLE_NETWORK 0", "AP_SCAN 1"}));
}

TEST_F(WifiTest, TheBuildStopsAtTheFirstRefusedField) {
    set({{p_wifi_encrypt, "WepShared"},
         {p_wifi_wkey2, "abcde"},
         {p_auth_typ, "PEAP"},
         {p_auth_pwd, "pw"},
         {p_auth_ano_name, "anon"},
         {p_wifi_roaming, "on"}});
    // A reference build with no refusal; every prefix of it is an expected result below.
    Commands full = build();
    ASSERT_EQ(Commands(full.end() - 2, full.end()), WifiTail);
    // Refusing each field in turn: exactly the commands up to it went out, no more.
    for (size_t i = 1; i < full.size() - 2; ++i) {
        const std::string &cmd = full[i];
        ASSERT_EQ(cmd.rfind("SET_NETWORK 0 ", 0), 0u) << cmd;
        // Fourteen is the length of "SET_NETWORK 0 ", so this leaves the field text itself.
        std::string field = cmd.substr(14);
        // A field text that occurs earlier would be refused there first.
        if (std::find_if(full.begin() + 1, full.begin() + i, [&](const std::string &c) {
                return c.rfind("SET_NETWORK 0 " + field, 0) == 0;
            }) != full.begin() + i)
            continue;
        supplicant.sent.clear();
        supplicant.failField = field;
        bool ok = true;
        // The commands up to and including the refused one, nothing after it.
        EXPECT_EQ(build(true, &ok), Commands(full.begin(), full.begin() + i + 1)) << field;
        EXPECT_FALSE(ok);
    }
}

TEST_F(WifiTest, AFieldOverTheCommandLimitCountsAsRefusedAndIsNotSent) {
    // Long enough that the add-on command passes WlanMaxCommand.
    std::string addon(250, 'x');
    set({{p_auth_wpa_addon, addon.c_str()}, {p_wifi_roaming, "on"}});
    bool ok = true;
    Commands sent = build(true, &ok);
    EXPECT_FALSE(ok);
    for (const auto &c : sent)
        EXPECT_LE(c.size(), WlanMaxCommand);
    // Neither the enable command nor the bgscan field that would follow the add-on goes out.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "ENABLE_NETWORK 0"), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "SET_NETWORK 0 bgscan \"simple:30:-65:300\""), 0);
}

TEST_F(WifiTest, AddNetworkFailuresEndTheBuild) {
    // A refusal, an id without newline, and no answer at all each leave ADD_NETWORK as the only
    // command.
    for (const char *reply : {"FAIL\n", "0", ""}) {
        supplicant.sent.clear();
        supplicant.replies["ADD_NETWORK"] = reply;
        bool ok = true;
        EXPECT_EQ(build(true, &ok), Commands{"ADD_NETWORK"}) << reply;
        EXPECT_FALSE(ok);
    }
    // The id from the reply is used in every later command instead of 0.
    supplicant.replies["ADD_NETWORK"] = "12\n";
    supplicant.sent.clear();
    Commands sent = build();
    EXPECT_EQ(sent[1], "SET_NETWORK 12 priority 10");
    EXPECT_EQ(sent[sent.size() - 2], "ENABLE_NETWORK 12");
}

TEST_F(WifiTest, EventLinesWhileWaitingAreNoReplyAndAreKept) {
    // Opens the wlan0 control connection directly, outside any build.
    auto conn = wlan_open("wlan0");
    ASSERT_TRUE(conn);
    supplicant.eventsBeforeReply = {"<3>CTRL-EVENT-SCAN-RESULTS ", "<3>CTRL-EVENT-CONNECTED - x"};
    // The two events arrive before the "OK\n"; the command still succeeds and the events are kept
    // in arrival order on the connection.
    EXPECT_EQ(wlan_command(*conn, "SET_NETWORK 0 priority 10"), 0);
    EXPECT_EQ(conn->events,
              (std::deque<std::string>{"<3>CTRL-EVENT-SCAN-RESULTS ", "<3>CTRL-EVENT-CONNECTED - x"}));
    // Only exactly "OK\n" is success.
    for (const char *reply : {"FAIL\n", "OK", "OK\n\n", "ok\n"}) {
        supplicant.replies["X"] = reply;
        EXPECT_EQ(wlan_command(*conn, "X"), -1) << reply;
    }
    // No reply is queued; -2 is also the value fakeRecv gives for an empty inbox here.
    supplicant.replies["X"] = "";
    char buffer[32];
    EXPECT_EQ(wlan_request(*conn, "X", 1, buffer, sizeof buffer), -2);
}

TEST_F(WifiTest, ScanIsSentOnceWhilePendingAndARefusedScanBlocksNoLaterOne) {
    // A refused scan must leave this value as it was.
    wlanLastScan = 1234;
    supplicant.replies["SCAN"] = "FAIL-BUSY\n";
    EXPECT_EQ(wlan_scan(), 1);
    EXPECT_EQ(wlanLastScan.load(), 1234);
    supplicant.replies.erase("SCAN");
    // A sent scan marks itself pending with -1.
    EXPECT_EQ(wlan_scan(), 1);
    EXPECT_EQ(wlanLastScan.load(), -1);
    // While pending no SCAN goes out, yet the call still returns 1: SCAN counts two, the refused
    // one and the accepted one.
    EXPECT_EQ(wlan_scan(), 1);
    EXPECT_EQ(std::count(supplicant.sent.begin(), supplicant.sent.end(), "SCAN"), 2);
    // The scan-results event ends the pending state, so the value becomes zero or more.
    wlan_dispatch_event("<3>CTRL-EVENT-SCAN-RESULTS ", 27);
    EXPECT_GE(wlanLastScan.load(), 0);
    // With no control connection the scan returns 0 and leaves the time unchanged.
    supplicant.openFails = true;
    wlanLastScan = 5;
    EXPECT_EQ(wlan_scan(), 0);
    EXPECT_EQ(wlanLastScan.load(), 5);
}

TEST_F(WifiTest, BssEventsQueryOnAFreshConnectionAddAndRemove) {
    // Only this BSSID has a scripted answer; any other BSS query gets "OK\n".
    supplicant.replies["BSS 00:11:22:33:44:55"] =
        "id=5\nbssid=00:11:22:33:44:55\nfreq=2437\nlevel=-40\nnoise=-90\nflags=[WPA2-PSK-CCMP]\nssid=Cafe\n";
    const std::string added = "<3>CTRL-EVENT-BSS-ADDED 5 00:11:22:33:44:55";
    wlan_dispatch_event(added.data(), added.size());
    // The event opens a connection of its own to the wlan0 socket and sends only the BSS query.
    EXPECT_EQ(supplicant.paths, (std::vector<std::string>{"/var/wifi/wlan0"}));
    EXPECT_EQ(supplicant.sent, (Commands{"BSS 00:11:22:33:44:55"}));
    ASSERT_EQ(wlanBssCount.load(), 1);
    EXPECT_EQ(wlanBssList[0].ssid, "Cafe");
    // Channel 6 comes from freq 2437, as the frequency table test also shows.
    EXPECT_EQ(wlanBssList[0].channel, 6);

    int level = 0, noise = 0;
    const char *status = "bssid=00:11:22:33:44:55\nfreq=2437\nssid=Cafe\n";
    // The status BSSID is looked up in the scan list, and level and noise come from that entry.
    EXPECT_TRUE(wlan_get_level(status, &level, &noise));
    EXPECT_EQ(level, -40);
    EXPECT_EQ(noise, -90);

    // The rest after the prefix must have 20 bytes: one short asks nothing.
    const std::string shortLine = "<3>CTRL-EVENT-BSS-ADDED 5 00:11:22:33:44:5";
    wlan_dispatch_event(shortLine.data(), shortLine.size());
    EXPECT_EQ(supplicant.sent.size(), 1u);
    // A reply without a BSSID (an unknown one) adds nothing.
    const std::string unknown = "<3>CTRL-EVENT-BSS-ADDED 6 66:11:22:33:44:55";
    // The fake answers "OK\n" to this query, which has no bssid line, so nothing is added.
    wlan_dispatch_event(unknown.data(), unknown.size());
    EXPECT_EQ(wlanBssCount.load(), 1);

    const std::string removed = "<3>CTRL-EVENT-BSS-REMOVED 5 00:11:22:33:44:55";
    wlan_dispatch_event(removed.data(), removed.size());
    EXPECT_EQ(wlanBssCount.load(), 0);
    // With the entry gone the status BSSID is no longer found.
    EXPECT_FALSE(wlan_get_level(status, &level, &noise));
}

TEST_F(WifiTest, BssAddedWhileTheListIsBusyLeavesListAndLockAlone) {
    supplicant.replies["BSS 00:11:22:33:44:55"] =
        "id=5\nbssid=00:11:22:33:44:55\nfreq=2437\nlevel=-40\nnoise=-90\nflags=[ESS]\nssid=Cafe\n";
    const std::string added = "<3>CTRL-EVENT-BSS-ADDED 5 00:11:22:33:44:55";
    // This thread holds the list; the event comes on a thread that is no task, which does
    // not wait for it.
    wlanListLock.lock();
    // The event runs on a plain thread and is joined; with the lock held it must return without
    // touching the list.
    std::thread([&added] { wlan_dispatch_event(added.data(), added.size()); }).join();
    EXPECT_EQ(wlanBssCount.load(), 0);
    EXPECT_TRUE(wlanBssList.empty());
    bool still_held = false;
    // A separate thread probes the lock; when try_lock succeeds it unlocks at once, so the test's
    // own unlock below stays balanced.
    std::thread([&still_held] {
        still_held = !wlanListLock.try_lock();
        if (!still_held) wlanListLock.unlock();
    }).join();
    EXPECT_TRUE(still_held) << "the event released a lock it never took";
    wlanListLock.unlock();
    // Once free, the same event adds the entry.
    wlan_dispatch_event(added.data(), added.size());
    EXPECT_EQ(wlanBssCount.load(), 1);
}

TEST_F(WifiTest, EventsSetTheLedAndEndWpsRuns) {
    struct Row {
        const char *event, *mode;
        bool wpsBefore;
        // -1 stands for no LED call at all.
        int led;
        bool wpsAfter;
    };
    const Row rows[] = {
        {"<3>CTRL-EVENT-CONNECTED - Connection to x", "infra", false, 3, false},
        {"<3>CTRL-EVENT-CONNECTED - Connection to x", "softap", false, 1, false},
        {"<3>CTRL-EVENT-CONNECTED - Connection to x", "softap", true, 3, false},
        {"<3>WPS-TIMEOUT ", "infra", true, 0, false},
        {"<3>WPS-FAIL ", "softap", true, 5, false},
        {"<3>CTRL-EVENT-DISCONNECTED bssid=x", "infra", false, 0, false},
        {"<3>CTRL-EVENT-DISCONNECTED bssid=x", "infra", true, -1, true},
        {"<3>AP-STA-CONNECTED 00:11:22:33:44:55", "softap", false, 6, false},
        {"<3>P2P-GROUP-STARTED wlan0 GO", "softap", false, 5, false},
        {"<3>CTRL-EVENT-EAP-STARTED x", "infra", true, -1, true},
        {"CTRL-EVENT-CONNECTED", "infra", false, -1, false},
    };
    for (const Row &row : rows) {
        leds.clear();
        set({{p_wifi_mode, row.mode}});
        // WPS flag as it was before the event; the row gives what it must be after.
        wpsActive = row.wpsBefore;
        wlan_dispatch_event(row.event, strlen(row.event));
        // Exactly one LED call with the row's state, or none for -1.
        EXPECT_EQ(leds, row.led < 0 ? std::vector<int>{} : std::vector<int>{row.led}) << row.event;
        EXPECT_EQ(wpsActive.load(), row.wpsAfter) << row.event;
    }
    // Counts association-hook calls over all rows together.
    EXPECT_EQ(associations, 3);
    // In soft-AP mode the end of a WPS run sets the access point up again.
    EXPECT_EQ(supplicant.sent, Commands{"P2P_GROUP_ADD"});
}

TEST_F(WifiTest, BssRepliesParse) {
    WlanBss bss;
    // The SSID element at the start of "ie" stands in for a missing "ssid" line.
    std::string reply =
        "bssid=00:11:22:33:44:55\nfreq=5180\ncapabilities=0x0431\nie=000443616665010482848b96\n";
    // The same bss object is reused for every reply below.
    ASSERT_TRUE(wlan_parse_bss(reply.data(), reply.size(), bss));
    EXPECT_EQ(bss.ssid, "Cafe");
    EXPECT_EQ(bss.capabilities, 0x431);
    EXPECT_EQ(bss.channel, 36);
    EXPECT_EQ(bss.ieLength, 14);
    ASSERT_EQ(bss.ie.size(), 14u);
    // The two entries past the decoded bytes are zero.
    EXPECT_EQ(bss.ie[12], 0);
    EXPECT_EQ(bss.ie[13], 0);
    // An odd "ie" is ignored; "ssid=" is never read out of "bssid=".
    reply = "bssid=00:11:22:33:44:55\nie=0004436\n";
    ASSERT_TRUE(wlan_parse_bss(reply.data(), reply.size(), bss));
    EXPECT_EQ(bss.ssid, "");
    EXPECT_EQ(bss.ieLength, 2);
    // An SSID element longer than the bytes decoded reads only what is there.
    reply = "bssid=a\nie=0020414243\n";
    ASSERT_TRUE(wlan_parse_bss(reply.data(), reply.size(), bss));
    EXPECT_EQ(bss.ssid, "ABC");
    // Only the first BSSID counts; an empty or missing one adds nothing.
    reply = "bssid=first\nbssid=second\n";
    ASSERT_TRUE(wlan_parse_bss(reply.data(), reply.size(), bss));
    EXPECT_EQ(bss.bssid, "first");
    // Empty input, an empty BSSID, no BSSID and a line without "=" all return false.
    for (const char *none : {"", "bssid=\n", "ssid=x\nfreq=2412\n", "garbage without equals"})
        EXPECT_FALSE(wlan_parse_bss(none, strlen(none), bss)) << none;
}

TEST_F(WifiTest, ChannelsOfFrequencies) {
    // Pairs of frequency and expected channel; 0 is expected for frequencies between channels, for
    // zero and for a negative one.
    const std::pair<int, int> rows[] = {
        {2412, 1},   {2472, 13},  {2484, 14},  {2417, 2},   {2413, 0},   {4915, 183}, {4980, 196}, {4930, 0},
        {5035, 7},   {5080, 16},  {5160, 32},  {5170, 34},  {5180, 36},  {5320, 64},  {5340, 68},  {5330, 0},
        {5480, 96},  {5500, 100}, {5640, 128}, {5650, 0},   {5660, 132}, {5720, 144}, {5745, 149}, {5750, 0},
        {5805, 161}, {5815, 0},   {5825, 165}, {5865, 173}, {0, 0},      {-5, 0}};
    for (auto [freq, channel] : rows)
        EXPECT_EQ(wlan_channel_of_freq(freq), channel) << freq;
}

TEST_F(WifiTest, StatusValuesAreCopiedWithinTheOutput) {
    const std::string status = "bssid=00:11:22:33:44:55\nfreq=2462\nssid=Office Net\nwpa_state=COMPLETED\n"
                               "p2p_device_address=02:00:00:00:00:01\nuuid=abc";
    char out[64];
    // The result is the number of bytes copied, here the ten of "Office Net".
    EXPECT_EQ(wlan_get_ssid(status.data(), status.size(), out, sizeof out), 10);
    EXPECT_STREQ(out, "Office Net");
    EXPECT_EQ(wlan_get_state(status.data(), status.size(), out, sizeof out), 9);
    EXPECT_EQ(wlan_get_uuid(status.data(), status.size(), out, sizeof out), 3);
    EXPECT_STREQ(out, "abc");
    char small[5];
    // Output cut to the buffer: four characters and the terminator fit into five bytes.
    EXPECT_EQ(wlan_get_p2p_address(status.data(), status.size(), small, sizeof small), 4);
    EXPECT_STREQ(small, "02:0");
    // A key that is absent copies nothing and returns 0.
    EXPECT_EQ(wlan_status_value("missing=", status.data(), status.size(), out, sizeof out), 0);
    int freq = 0, channel = 0;
    EXPECT_TRUE(wlan_get_freq(status.c_str(), &freq, &channel));
    EXPECT_EQ(freq, 2462);
    EXPECT_EQ(channel, 11);
    // Both start as 1 so the test shows that a failed lookup sets them to 0.
    int level = 1, noise = 1;
    EXPECT_FALSE(wlan_get_level("ssid=x\n", &level, &noise));
    EXPECT_EQ(level, 0);
    EXPECT_EQ(noise, 0);
}

// A zeroed record with lengths taken from strlen; tests may raise a length afterwards without
// copying more bytes.
wps_credential_record credential(const char *ssid, uint16_t auth, uint16_t encr, const char *key,
                                 uint8_t idx) {
    wps_credential_record r{};
    r.ssid_len = static_cast<uint32_t>(strlen(ssid));
    memcpy(r.ssid, ssid, r.ssid_len);
    r.auth_type = auth;
    r.encr_type = encr;
    r.key_len = static_cast<uint32_t>(strlen(key));
    memcpy(r.key, key, r.key_len);
    r.key_idx = idx;
    return r;
}

TEST_F(WifiTest, CredentialRecordsBecomeParameters) {
    set({{p_wifi_mode, "softap"}});
    // Taking a credential also switches the mode from softap to infra; each auth and encryption
    // pair maps to the encryption name asserted after it.
    ASSERT_TRUE(wlan_take_credential(credential("Home2", 0x20, 0x08, "passphrase1", 0)));
    EXPECT_EQ(textOf(p_wifi_mode), "infra");
    EXPECT_EQ(textOf(p_wifi_name), "Home2");
    EXPECT_EQ(textOf(p_wifi_encrypt), "AESTKIP2");
    EXPECT_EQ(textOf(p_wifi_psk), "passphrase1");

    ASSERT_TRUE(wlan_take_credential(credential("Old", 0x02, 0x04, "wpapassphrase", 0)));
    EXPECT_EQ(textOf(p_wifi_encrypt), "AESTKIP");

    // WEP: the record's index 1-4 (0 means 1) picks the key number and its key alike.
    ASSERT_TRUE(wlan_take_credential(credential("Wep", 0x04, 0x02, "0123456789", 3)));
    EXPECT_EQ(textOf(p_wifi_encrypt), "WepShared");
    EXPECT_EQ(textOf(p_wifi_keyid), "3");
    EXPECT_EQ(textOf(p_wifi_wkey3), "0123456789");
    // Index 0 is taken as key number 1, so the key lands in the first key parameter.
    ASSERT_TRUE(wlan_take_credential(credential("Wep", 0x01, 0x02, "abcde", 0)));
    EXPECT_EQ(textOf(p_wifi_encrypt), "WepOpen");
    EXPECT_EQ(textOf(p_wifi_keyid), "1");
    EXPECT_EQ(textOf(p_wifi_wkey1), "abcde");

    ASSERT_TRUE(wlan_take_credential(credential("Open", 0x01, 0x01, "", 0)));
    EXPECT_EQ(textOf(p_wifi_encrypt), "---");
}

// Each refused record must leave name and mode as they were, so nothing is taken over before a
// check fails.
TEST_F(WifiTest, ABadCredentialTakesNothingOver) {
    set({{p_wifi_name, "Keep"}, {p_wifi_mode, "softap"}});
    auto longSsid = credential("x", 0x20, 0x08, "passphrase1", 0);
    // Only the length is raised; no further bytes are copied.
    longSsid.ssid_len = 33;
    auto longKey = credential("x", 0x20, 0x08, "passphrase1", 0);
    longKey.key_len = 65;
    // Index 5 lies outside 1 to 4.
    auto badIndex = credential("x", 0x01, 0x02, "abcde", 5);
    // A WEP key this long is refused by the key parameter itself.
    auto refusedKey = credential("x", 0x01, 0x02, "this WEP key is far too long for it", 1);
    for (const auto &record : {longSsid, longKey, badIndex, refusedKey}) {
        EXPECT_FALSE(wlan_take_credential(record));
        EXPECT_EQ(textOf(p_wifi_name), "Keep");
        EXPECT_EQ(textOf(p_wifi_mode), "softap");
    }
}

TEST_F(WifiTest, WpsPinCarriesItsChecksumDigit) {
    // 0x12d687 is 1234567, whose PIN is the well-known 12345670.
    const uint8_t mac[6] = {0, 0, 0, 0x12, 0xd6, 0x87};
    EXPECT_EQ(wps_pin_from_mac(mac), 12345670u);
    const uint8_t other[6] = {0, 0, 0, 0x12, 0x34, 0x56}; // 1193046: weights 3,1,3,... give 4
    EXPECT_EQ(wps_pin_from_mac(other), 11930464u);
    const uint8_t max[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // All bytes 0xff give 16777215 from the last three; reduced to seven digits it must form the
    // PIN without its final checksum digit.
    EXPECT_EQ(wps_pin_from_mac(max) / 10, 16777215u % 10000000u);
}

// A supplicant that opens its control socket only after several rounds of attempts (its
// start slowed by a busy system): the manager keeps trying, then attaches, rather than
// ending and leaving every later event of the supplicant unheard.
TEST_F(WifiTest, TheManagerWaitsForAControlSocketThatAnswersLate) {
    // Task count before the manager starts; afterwards it must come back to this.
    const int tasks = countTasks();
    supplicant.openFailures = 3;
    // Idle reads fail, so the manager waits on its task, where it sees the exit message.
    supplicant.idleIsError = true;
    ASSERT_GE(startOrDelete(new WiFi(true), 0x8000), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The manager's thread sends ATTACH once an open succeeds; this waits for that for at most
    // twenty seconds.
    while (!supplicant.attached && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool attached = supplicant.attached;
    Task::postByName("WiFi", exitMsg);
    // The manager is expected to end on its exit message; waits up to ten seconds beyond the first
    // deadline.
    while (countTasks() > tasks && std::chrono::steady_clock::now() < until + std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(attached);
    // Three refused opens plus the one that attached.
    EXPECT_GE(supplicant.opens.load(), 4) << "three rounds failed before the one that attached";
    EXPECT_EQ(countTasks(), tasks) << "the manager ends on its exit message";
}

} // namespace

namespace {

// Page sink that appends every write to a string and never refuses one.
bool appendTo(void *context, const char *bytes, size_t length) {
    static_cast<std::string *>(context)->append(bytes, length);
    return true;
}

TEST_F(WifiTest, StatusPageEscapesAndDecodesTheElements) {
    WlanBss bss;
    // An SSID element with markup and a control byte, then an RSN element: version 1,
    // group CCMP, one pairwise CCMP suite, one PSK suite, capabilities 0x0c.
    const std::string reply = "id=7\nbssid=00:11:22:33:44:55\nfreq=2412\ncapabilities=0x0431\nlevel=-40\n"
                              "noise=-95\nflags=[WPA2-PSK-CCMP]<x>\nie=00053c610162263014010000"
                              "0fac040100000fac040100000fac020c00\n";
    ASSERT_TRUE(wlan_parse_bss(reply.data(), reply.size(), bss));
    {
        // The entry is added under the list lock, the way the list's other users change it.
        std::lock_guard lock(wlanListLock);
        wlanBssList.push_back(bss);
        wlanBssCount = 1;
    }
    // Scan time set to now, so the page reports the scan as done 0s before.
    wlanLastScan = sysTicks();
    std::string page;
    WlanPageSink sink{&page, appendTo};
    WlanPageHooks hooks;
    // The driver name contains markup, which the page must escape.
    hooks.driver = [](std::string &name) {
        name = "drv<1>";
        return true;
    };
    wifi_info_page(sink, "wpa_state=COMPLETED\nssid=<b>&\n", hooks);
    const std::string expected =
        "<TABLE BORDER=\"0\" WIDTH=\"100%\" CELLPADDING=\"2\">\n"
        "<tbody valign=\"top\" align=\"left\">\n"
        "<tr><tr><th colspan=\"2\">----- Hardware -----</th></tr>\n"
        "<tr><th width=\"18%\"> Manufacturer:</th><td>drv&lt;1&gt;</td></tr>\n"
        "<tr><tr><th colspan=\"2\">----- STATUS -----<th>\n"
        "<tr><td colspan=\"2\"><pre>wpa_state=COMPLETED\nssid=&lt;b&gt;&amp;\n</pre></td></tr>\n"
        "<tr><th colspan=\"2\">----- Site Survey scan done before 0s, cnt:1 -----</th></tr><TR></tr>"
        "<tr><th colspan=\"2\">-- No.: 1 Id.:  7 --------------</th><tr><td colspan=\"2\">"
        "<pre style=\"font-size:80%;\">\n"
        "BSSID/SSID:  00:11:22:33:44:55/&lt;a.b&amp;\n"
        "Chan/Freq:   1/2412\n"
        "Capabilities:0x431\n"
        "Level/Noise: -40/-95\n"
        "Flags:       [WPA2-PSK-CCMP]&lt;x&gt;\n"
        "IE:[00|  5] &lt;a.b&amp;   (Service Set Identity (SSID))\n"
        "IE:[30| 20] 01 00 00 0F AC 04 01 00 00 0F AC 04 01 00 00 0F AC 02 0C 00 "
        "   ((802.11i)Robust Security Network)\n"
        "            RSN Ver.1.0 GrpCiphers:4(CCMP) PairCiphers:1: 4(CCMP) AuthSuits:1: 2 (Pre-shared key )\n"
        "            Capabilities:0c(PreAuth:0 NoPair:0 PTKCnt:3 GTKtCnt:0)\n"
        "            \n"
        "            </PRE></td></tr>\n"
        "</tbody></TABLE>\n";
    // The whole page is compared: escaping, element decoding, and the survey header with count 1.
    EXPECT_EQ(page, expected);
}

// A reader that stops reading: every write may wait up to a minute for it. The page
// gives up at the first write that failed, and never holds the scan-list lock while it
// writes, so the WiFi task and the pages that read the signal level go on meanwhile.
struct StuckReader {
    // Every write attempted, the failed one included.
    int writes = 0;
    // Writes during which another thread found the scan-list lock held.
    int underLock = 0;
    // Writes from this count on are refused; the default is never reached.
    int failFrom = 1 << 30; // the write from which on nothing is taken
};

// Each write first checks from another thread whether the scan-list lock is held, then accepts or
// refuses; with failFrom 3 writes 1 and 2 succeed and the third fails.
bool stuckWrite(void *context, const char *, size_t) {
    auto &r = *static_cast<StuckReader *>(context);
    ++r.writes;
    // Another thread, as the WiFi task would, tries the scan-list lock during the write.
    bool free = std::async(std::launch::async, [] {
                    if (!wlanListLock.try_lock()) return false;
                    wlanListLock.unlock();
                    return true;
                }).get();
    if (!free) ++r.underLock;
    return r.writes < r.failFrom;
}

TEST_F(WifiTest, StatusPageWritesWithoutTheScanListLockAndStopsAtTheFirstFailedWrite) {
    WlanBss bss;
    const std::string reply = "id=7\nbssid=00:11:22:33:44:55\nfreq=2412\nflags=[ESS]\nie=0003616263\n";
    ASSERT_TRUE(wlan_parse_bss(reply.data(), reply.size(), bss));
    {
        std::lock_guard lock(wlanListLock);
        // Twenty entries, so a full page takes many writes and half of them lands inside the rows.
        for (int i = 0; i < 20; ++i)
            wlanBssList.push_back(bss);
        wlanBssCount = 20;
    }
    wlanLastScan = sysTicks();
    StuckReader whole;
    wifi_info_page(WlanPageSink{&whole, stuckWrite}, "wpa_state=COMPLETED\n", WlanPageHooks{});
    EXPECT_GT(whole.writes, 100) << "every row written";
    EXPECT_EQ(whole.underLock, 0) << "writes made under the scan-list lock";
    // The reader stops in the header, and then in the middle of the rows.
    for (int failFrom : {1, 3, whole.writes / 2}) {
        StuckReader stuck;
        stuck.failFrom = failFrom;
        wifi_info_page(WlanPageSink{&stuck, stuckWrite}, "wpa_state=COMPLETED\n", WlanPageHooks{});
        // Exactly failFrom writes: the page writes nothing after the refused one.
        EXPECT_EQ(stuck.writes, failFrom) << "writes after the failed one";
        EXPECT_EQ(stuck.underLock, 0);
    }
}

TEST_F(WifiTest, StatusPageWhileScanningShowsOnlyTheWaitingLine) {
    std::string page;
    WlanPageSink sink{&page, appendTo};
    wifi_info_page(sink, "wpa_state=SCANNING\n", WlanPageHooks{});
    // While scanning the page shows only the waiting line, so the hardware section is absent.
    EXPECT_NE(page.find("<H2> waitint to finish the wifi scan... (started "), std::string::npos);
    EXPECT_EQ(page.find("Hardware"), std::string::npos);
}

TEST_F(WifiTest, StatusPageReadsOnlyWithinTruncatedElements) {
    WlanBss bss;
    // An RSN element that claims more than there is, and one cut after its group suite.
    const std::string reply = "bssid=a\nie=30ff0100000fac\n";
    // Parsing succeeds even though the element claims more bytes than the ie text holds.
    ASSERT_TRUE(wlan_parse_bss(reply.data(), reply.size(), bss));
    {
        std::lock_guard lock(wlanListLock);
        wlanBssList.push_back(bss);
    }
    std::string page;
    WlanPageSink sink{&page, appendTo};
    wifi_info_page(sink, "", WlanPageHooks{});
    // The page prints only the bytes present and decodes nothing past them.
    EXPECT_NE(page.find("IE:[30|255] 01 00 00 0F AC    ((802.11i)Robust Security Network)\n            \n"),
              std::string::npos)
        << page;
}

// Creators of tasks whose thread cannot be made: the task is freed at once (its registry
// slot with it), and the service can be started again.
std::atomic<int> threadTries{0};

// Matches the thread-creation signature; counts the try and refuses it with EAGAIN.
int noThread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
    ++threadTries;
    return EAGAIN;
}

// Polls every five milliseconds; the final check counts a condition met right at the limit.
bool within(const std::function<bool()> &done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

TEST_F(WifiTest, AWpsRunWhoseTaskCannotStartLeavesNothingAndTheNextOneRuns) {
    // The WPS button hook lives in the GPIO hooks; they are put back at the end of the test.
    const GpioHooks savedGpio = gpioHooks();
    wlan_install_hooks();
    const int tasks = countTasks(), alive = Task::aliveCount();
    // Every thread creation is refused while the first WPS start runs.
    task_testing::threadCreate = noThread;
    const int failed = gpioHooks().startWps();
    // Restored before the checks, so a failed assertion cannot leave thread creation refused for
    // later tests.
    task_testing::threadCreate = pthread_create;
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(Task::aliveCount(), alive) << "the task object is freed";
    EXPECT_EQ(countTasks(), tasks) << "its registry slot is free";
    // 0 is returned for the WpaWps name, and no command reaches the supplicant.
    EXPECT_EQ(Task::postByName("WpaWps", configChangedMsg), 0);
    EXPECT_TRUE(supplicant.sent.empty());
    // The next press runs: the push-button request reaches the supplicant.
    EXPECT_GT(gpioHooks().startWps(), 0);
    // The second run's task ends by itself once its commands are sent.
    EXPECT_TRUE(within([&] { return Task::aliveCount() == alive; })) << "the run ends";
    EXPECT_EQ(supplicant.sent, (Commands{"AP_SCAN 1", "WPS_PBC"}));
    EXPECT_TRUE(wpsActive.load());
    gpioHooks() = savedGpio;
}

TEST_F(WifiTest, ASupplicantWhoseTaskCannotStartLeavesNothingAndIsTriedAgain) {
    const int tasks = countTasks(), alive = Task::aliveCount();
    threadTries = 0;
    task_testing::threadCreate = noThread;
    // Both calls run with thread creation refused; each must free its task and report failure.
    const bool first = start_supplicant(0, "eth0");
    const int aliveAfter = Task::aliveCount(), tasksAfter = countTasks();
    // 0 is returned for the Supplicant name after the failed start.
    const int named = Task::postByName("Supplicant", configChangedMsg);
    // Not "started once already": the second call makes a task and tries its thread again.
    const bool second = start_supplicant(0, "eth0");
    task_testing::threadCreate = pthread_create;
    EXPECT_FALSE(first);
    EXPECT_EQ(aliveAfter, alive) << "the task object is freed";
    EXPECT_EQ(tasksAfter, tasks) << "its registry slot is free";
    EXPECT_EQ(named, 0);
    EXPECT_FALSE(second);
    // Two thread tries: the second call made a new task instead of taking the service as started.
    EXPECT_EQ(threadTries.load(), 2);
    EXPECT_EQ(Task::aliveCount(), alive);
}

// No thread for any "Supplicant" task, as when the process had none left when it was
// started; other tasks get theirs. The time of every refused try is kept.
std::mutex supplicantTriesLock;
// Time of each refused Supplicant thread creation, read by the test and written from whichever
// thread starts the task.
std::vector<std::chrono::steady_clock::time_point> supplicantTries;

// The last argument is the task being started; only tasks named "Supplicant" are refused, every
// other one gets a real thread.
int noSupplicantThread(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    if (std::strcmp(static_cast<Task *>(arg)->name, "Supplicant") != 0)
        return pthread_create(thread, attr, start, arg);
    // Guarded because the manager's task and the test thread both reach this list.
    std::lock_guard lock(supplicantTriesLock);
    supplicantTries.push_back(std::chrono::steady_clock::now());
    return EAGAIN;
}

// Returns a copy taken under the lock, so the caller can read it while tries go on.
std::vector<std::chrono::steady_clock::time_point> refusedSupplicantTries() {
    std::lock_guard lock(supplicantTriesLock);
    return supplicantTries;
}

// The start-up's start of the supplicant finds no thread. The manager, waiting for a
// control socket that nobody opens, starts the supplicant again (a new task each time),
// a few seconds apart rather than at every round, and attaches once the socket answers.
TEST_F(WifiTest, TheManagerStartsAgainASupplicantWhoseTaskCouldNotStart) {
    using namespace std::chrono_literals;
    const int tasks = countTasks(), alive = Task::aliveCount();
    // The manager's start hook now calls the real supplicant start, so its restarts go through
    // noSupplicantThread.
    wlanHooks().startSupplicant = start_supplicant;
    // Far more failures than the test lasts: no open succeeds until this is set to 0 below.
    supplicant.openFailures = 1 << 20;
    supplicant.idleIsError = true;
    supplicantTries.clear();
    task_testing::threadCreate = noSupplicantThread;
    const bool atStartUp = start_supplicant(1, "wlan0");
    // Started after the refused start-up; this is the task that must start the supplicant again.
    const int manager = startOrDelete(new WiFi(true), 0x8000);
    // Three refused restarts by the manager, allowed thirty seconds.
    const bool startedAgain = within([] { return refusedSupplicantTries().size() >= 3; }, 30s);
    // A supplicant came up: its socket answers.
    supplicant.openFailures = 0;
    const bool attached = within([&] { return supplicant.attached.load(); }, 20s);
    Task::postByName("WiFi", exitMsg);
    const bool ended = within([&] { return countTasks() == tasks && Task::aliveCount() == alive; }, 20s);
    // Real thread creation is back before any expectation can stop the test.
    task_testing::threadCreate = pthread_create;

    EXPECT_FALSE(atStartUp);
    ASSERT_GE(manager, 0);
    EXPECT_TRUE(startedAgain) << "starts tried: " << refusedSupplicantTries().size();
    EXPECT_TRUE(attached);
    EXPECT_TRUE(ended) << "the manager ends, and no refused task is left behind";
    const auto tries = refusedSupplicantTries();
    // Every start follows the one before by at least two seconds.
    for (size_t i = 1; i < tries.size(); ++i)
        EXPECT_GE(tries[i] - tries[i - 1], 2s) << "start " << i << " follows the one before too soon";
    // More opens than starts: the manager tries the socket several times between two starts.
    EXPECT_GT(supplicant.opens.load(), static_cast<int>(tries.size()))
        << "several rounds of connection attempts between two starts";
}

} // namespace
