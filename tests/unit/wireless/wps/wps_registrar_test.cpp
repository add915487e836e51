// The registrar of an access point against the project's own enrollee, in memory: push
// button and PIN runs end to end, the PIN list after failures and timeouts, push-button
// overlap from Probe Requests, M2D, the announced elements, and a station registrar
// refused by an access point that is locked against reconfiguration.
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_credential.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_i.h"
#include "wireless/wps/wps_registrar.h"
#include "wireless/wps/wps_registrar_i.h"
#include "wireless/wps/wps_session.h"

#include "wps_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Both station addresses differ only in their last byte. kSta2Mac gives a second enrollee a
// distinct address for the overlap tests, and it is also the address that the device list must not
// know.
const Bytes kStaMac = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
const Bytes kSta2Mac = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x02};
const Bytes kApMac = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x02};
// The PIN is passed with an explicit length of 8. The wrong PINs used below each change one half
// of it: "99995670" changes the first four digits and "12349999" the last four.
const char kPin[] = "12345670";
// This is the credential key every enrollee gets unless it is handed the PSK in hex or a
// per-enrollee PSK.
const char kNetworkKey[] = "correct horse battery";

// The registrar's clock, moved by the tests.
os_reltime fakeNow{1000, 0};
// The AccessPoint constructor installs this as reg->now, so the registrar's PIN and push-button
// ages follow fakeNow. SetUp resets fakeNow to 1000 s for every test. Timers run by eloop_run_due
// are driven separately and do not read fakeNow.
int fakeClock(os_reltime *t) {
    *t = fakeNow;
    return 0;
}

// The callback copies *data into this record so it outlives the callback. A null data pointer
// leaves the record value-initialized.
struct Event {
    wps_event type;
    wps_event_data data;
};

// A WPS context with an event recorder.
struct Device {
    // Value-initialized, so any field a test does not set reads as zero.
    wps_device_context wps{};
    std::vector<Event> events;
    std::vector<wps_credential_record> creds;
    // wps.dev points into these arrays and cb_ctx holds this. A Device must therefore stay at one
    // address while its context is in use: a copy would keep pointers into the original's arrays.
    char name[16];
    char maker[16] = "qmr maker";
    char model[16] = "qmr model";
    char number[8] = "7";
    char serial[8] = "0042";

    // The UUID is one byte repeated. For example, 0x55 gives the 55555555-5555-… form that the PIN
    // test finds in the device text.
    Device(bool ap, const Bytes &mac, uint8_t uuidByte, const char *devName) {
        snprintf(name, sizeof(name), "%s", devName);
        wps.ap = ap ? 1 : 0;
        memcpy(wps.dev.mac_addr, mac.data(), 6);
        memset(wps.uuid, uuidByte, sizeof(wps.uuid));
        wps.dev.device_name = name;
        wps.dev.manufacturer = maker;
        wps.dev.model_name = model;
        wps.dev.model_number = number;
        wps.dev.serial_number = serial;
        wps.dev.pri_dev_type[1] = 6;
        wps.dev.rf_bands = WPS_RF_24GHZ;
        wps.dev.os_version = 0x80000001;
        wps.config_methods = 0x2388;
        // This is a captureless lambda, so it converts to the plain function pointer the C
        // interface takes. ctx is the cb_ctx set below.
        wps.event_cb = [](void *ctx, wps_event ev, const wps_event_data *data) {
            Event e{ev, {}};
            if (data != nullptr) e.data = *data;
            static_cast<Device *>(ctx)->events.push_back(e);
        };
        // Each delivered credential is appended. Returning 0 accepts it.
        wps.cred_cb = [](void *ctx, const wps_credential_record *cred, const uint8_t *, size_t) {
            static_cast<Device *>(ctx)->creds.push_back(*cred);
            return 0;
        };
        wps.cb_ctx = this;
    }

    // The event enum is converted to int so tests can compare against brace lists.
    std::vector<int> eventTypes() const {
        std::vector<int> out;
        for (const Event &e : events)
            out.push_back(e.type);
        return out;
    }
    // Returns the first match only. The pointer refers into events and is invalidated if events
    // grows afterwards.
    const Event *find(wps_event type) const {
        for (const Event &e : events)
            if (e.type == type) return &e;
        return nullptr;
    }
};

// The access point: WPA2-PSK with AES, its registrar and the hooks' records.
struct AccessPoint : Device {
    // Stays null if creation fails. The first run test asserts it is non-null, and the other
    // methods dereference it.
    wps_registrar_state *reg = nullptr;
    // set_ie_cb appends to both vectors on every update, so back() is always the newest element.
    std::vector<Bytes> beacons, probeResps;
    int pinNeeded = 0;
    std::vector<Bytes> successes; // UUID-E of each registration
    std::vector<Bytes> newPsks;
    std::vector<std::string> selections; // of the selected-registrar hook

    // force_psk is true only in the per-enrollee PSK test.
    explicit AccessPoint(bool force_psk = false) : Device(true, kApMac, 0x11, "qmr-ap") {
        wps.wps_state = WPS_STATE_CONFIGURED;
        // This value makes M2D and M8 report WPS_CFG_SETUP_LOCKED while the Beacon carries no
        // locked attribute, as the tests below check.
        wps.ap_setup_locked = 2;
        memcpy(wps.ssid, "qmr-net", 7);
        wps.ssid_len = 7;
        wps.auth_types = WPS_AUTH_WPA2PSK;
        wps.ap_auth_type = WPS_AUTH_WPA2PSK;
        wps.encr_types = wps.encr_types_rsn = wps.ap_encr_type = WPS_ENCR_AES;
        // The const_cast only changes the pointer type. kNetworkKey is a const array, so writing
        // through this pointer would be undefined behaviour.
        wps.network_key = reinterpret_cast<uint8_t *>(const_cast<char *>(kNetworkKey));
        wps.network_key_len = strlen(kNetworkKey);
        wps_registrar_config cfg{};
        cfg.cb_ctx = this;
        cfg.force_per_enrollee_psk = force_psk;
        // The hook gets both buffers and frees them after copying. Keeping raw pointers instead
        // would leave dangling data.
        cfg.set_ie_cb = [](void *ctx, wpa_buf *beacon, wpa_buf *probe) {
            auto *ap = static_cast<AccessPoint *>(ctx);
            ap->beacons.push_back(bytesOf(beacon));
            ap->probeResps.push_back(bytesOf(probe));
            wpa_buf_free(beacon);
            wpa_buf_free(probe);
            return 0;
        };
        // Counted once per M2D sent for lack of a PIN, as WithoutAPinTheEnrolleeGetsM2D expects.
        cfg.pin_needed_cb = [](void *ctx, const uint8_t *, const wps_device_data *) {
            static_cast<AccessPoint *>(ctx)->pinNeeded++;
        };
        // Records the 16-byte UUID of the enrollee that registered. The PIN run expects sixteen
        // 0x55 bytes.
        cfg.reg_success_cb = [](void *ctx, const uint8_t *, const uint8_t *uuid, const uint8_t *, size_t) {
            static_cast<AccessPoint *>(ctx)->successes.push_back(Bytes(uuid, uuid + 16));
        };
        // Keeps the raw PSK bytes. The forced-PSK test compares their hex form with the credential
        // key.
        cfg.new_psk_cb = [](void *ctx, const uint8_t *, const uint8_t *, const uint8_t *psk, size_t len) {
            static_cast<AccessPoint *>(ctx)->newPsks.push_back(Bytes(psk, psk + len));
            return 0;
        };
        // Storing reg in wps.registrar lets a session created with rcfg.wps = &ap.wps reach it.
        // The clock is swapped in only after creation, so only later time reads see fakeNow.
        reg = wps_registrar_create(&wps, &cfg);
        wps.registrar = reg;
        if (reg != nullptr) reg->now = fakeClock;
    }
    // Tests declare WpsRun after the AccessPoint. Locals are destroyed in reverse order, so the
    // sessions go before this destroys the registrar.
    ~AccessPoint() { wps_registrar_destroy(reg); }

    // Counts the entries in the registrar's singly linked PIN list. An empty list yields 0.
    int pinCount() const {
        int n = 0;
        for (const wps_uuid_pin *p = reg->pins; p != nullptr; p = p->next)
            n++;
        return n;
    }

    // The attributes of the newest Beacon element.
    Bytes beaconPayload() const {
        // back() requires a recorded Beacon. The Beacon test calls this straight after
        // construction, relying on registrar creation having already called set_ie_cb.
        const Bytes &ie = beacons.back();
        WpsBuf payload(wps_ie_reassemble(ie.data(), ie.size()));
        // A failed reassembly yields empty bytes instead of a null buffer.
        return payload ? bytesOf(payload.get()) : Bytes{};
    }
};

// The defaults give the station kStaMac and UUID byte 0x55, the values expectConfiguredCredential
// and the device-text checks look for.
struct Station : Device {
    explicit Station(const Bytes &mac = kStaMac, uint8_t uuidByte = 0x55)
        : Device(false, mac, uuidByte, "qmr-sta") {}
};

// Holds one enrollee and one registrar session. The destructor destroys whichever of the two is
// still set.
struct WpsRun {
    wps_session *enrollee = nullptr;
    wps_session *registrar = nullptr;
    // The prefix names the sender: E for the enrollee, R for the registrar.
    std::vector<std::string> transcript; // "E:M1", "R:M2", ...
    // Each holds the last result returned by that side's handle call, starting at WPS_CONTINUE.
    wps_process_res enrolleeRes = WPS_CONTINUE, registrarRes = WPS_CONTINUE;

    ~WpsRun() {
        wps_session_destroy(enrollee);
        wps_session_destroy(registrar);
    }
    // Setting the pointer to null keeps the destructor from destroying the same session twice. The
    // wrong-PIN test counts PINs only after this call, so the count reflects the list once the
    // session is gone.
    void endRegistrar() {
        wps_session_destroy(registrar);
        registrar = nullptr;
    }
};

// Maps the Message Type attribute to a name by its offset from WPS_M1. This assumes WPS_M1 through
// WPS_WSC_DONE are consecutive in table order: for example, WPS_M1 + 2 gives "M2D". An unparseable
// message, or a type outside that range, gives "?".
std::string nameOf(const wpa_buf *msg) {
    wps_attribute_table t;
    if (wps_parse_attributes(msg, &t) != 0 || t.msg_type == nullptr) return "?";
    static const char *names[] = {"M1", "M2", "M2D", "M3",      "M4",       "M5",
                                  "M6", "M7", "M8",  "WSC_ACK", "WSC_NACK", "WSC_Done"};
    const uint8_t type = *t.msg_type;
    return type >= WPS_M1 && type <= WPS_WSC_DONE ? names[type - WPS_M1] : "?";
}

// Passes messages between the two runs until one of them ends or has nothing to send.
// A hook between the messages lets a test interfere.
template <typename Hook> void exchange(WpsRun &run, Hook hook, int maxTurns = 20) {
    // The enrollee always speaks first, so the first message comes from it.
    wsc_op_code op = WSC_UPnP;
    wpa_buf *msg = wps_session_next_msg(run.enrollee, &op);
    bool toRegistrar = true;
    // maxTurns bounds a pair of sessions that never stop. Twenty turns leaves room for the nine
    // messages of a full run.
    for (int turn = 0; msg != nullptr && turn < maxTurns; turn++) {
        // The name is recorded before the hook runs and before delivery. A hook that reacts to
        // "R:M4" therefore acts after the registrar built M4 but before the enrollee handles it.
        run.transcript.push_back((toRegistrar ? "E:" : "R:") + nameOf(msg));
        hook(run, run.transcript.back());
        wps_session *to = toRegistrar ? run.registrar : run.enrollee;
        // The loop owns each message: it is freed right after the receiving side handles it.
        const wps_process_res res = wps_session_handle_msg(to, op, msg);
        wpa_buf_free(msg);
        (toRegistrar ? run.registrarRes : run.enrolleeRes) = res;
        // Any result other than WPS_CONTINUE ends the exchange without asking either side for a
        // further message. In a full run the registrar's WPS_DONE on WSC_Done stops it, so the
        // last transcript entry is always the message that ended the run.
        if (res != WPS_CONTINUE) return;
        // The side that just received the message produces the reply. A null reply ends the loop.
        msg = wps_session_next_msg(to, &op);
        toRegistrar = !toRegistrar;
    }
    // Frees the pending message when maxTurns cut the loop short. Otherwise msg is null here.
    wpa_buf_free(msg);
}

// A no-op hook for runs that need no interference.
void exchange(WpsRun &run) {
    exchange(run, [](WpsRun &, const std::string &) {});
}

// The ASSERTs here are fatal only inside start, which returns void. The calling test goes on, so a
// failed session creation shows up as two failures.
void start(WpsRun &run, Station &sta, AccessPoint &ap, const char *pin, bool pbc) {
    wps_session_config ecfg{};
    ecfg.wps = &sta.wps;
    ecfg.pin = reinterpret_cast<const uint8_t *>(pin);
    // A null PIN (push button) gets length 0. Otherwise the length is taken from the string.
    ecfg.pin_len = pin != nullptr ? strlen(pin) : 0;
    ecfg.pbc = pbc;
    ecfg.peer_addr = kApMac.data();
    run.enrollee = wps_session_create(&ecfg);
    wps_session_config rcfg{};
    rcfg.wps = &ap.wps;
    rcfg.registrar = 1;
    // The registrar session knows the enrollee by the station's own MAC. This is the address the
    // device list is later queried with.
    rcfg.peer_addr = sta.wps.dev.mac_addr;
    run.registrar = wps_session_create(&rcfg);
    ASSERT_NE(nullptr, run.enrollee);
    ASSERT_NE(nullptr, run.registrar);
}

// Nine messages, the last being the enrollee's WSC_Done.
const std::vector<std::string> kFullRun = {"E:M1", "R:M2", "E:M3", "R:M4",      "E:M5",
                                           "R:M6", "E:M7", "R:M8", "E:WSC_Done"};

// Payload of a push-button Probe Request of the station.
Bytes pbcProbe(const Station &sta) {
    // Builds a Probe Request element with the push-button password ID and the enrollee request
    // type. It is then reassembled, because probe_req_rx takes the attribute payload, not the
    // element.
    WpsBuf ie(wps_make_probe_request_ie(DEV_PW_PUSHBUTTON, &sta.wps.dev, sta.wps.uuid, WPS_REQ_ENROLLEE, 0,
                                        nullptr));
    WpsBuf payload(wps_ie_reassemble(wpa_buf_head(ie.get()), wpa_buf_len(ie.get())));
    return bytesOf(payload.get());
}

// Delivers the probe under the station's own MAC. Only probes from distinct addresses count as
// distinct sessions.
void probe(AccessPoint &ap, const Station &sta) {
    WpsBuf p = bufOf(pbcProbe(sta));
    wps_registrar_probe_req_rx(ap.reg, sta.wps.dev.mac_addr, p.get(), 0);
}

// The tests use real eloop timers and the random pool, so both are set up for each test. Locals in
// a test body are destroyed before TearDown, so registrars go while eloop still exists.
class WpsRegistrar : public ::testing::Test {
protected:
    void SetUp() override {
        eloop_init();
        random_pool_init(nullptr);
        fakeNow = {1000, 0};
    }
    void TearDown() override { eloop_destroy(); }
};

// As in start, a failed ASSERT returns only from this helper.
void expectConfiguredCredential(const Station &sta) {
    ASSERT_EQ(1u, sta.creds.size());
    const wps_credential_record &c = sta.creds[0];
    EXPECT_EQ("qmr-net", std::string(reinterpret_cast<const char *>(c.ssid), c.ssid_len));
    EXPECT_EQ(WPS_AUTH_WPA2PSK, c.auth_type);
    EXPECT_EQ(WPS_ENCR_AES, c.encr_type);
    EXPECT_EQ(kNetworkKey, std::string(reinterpret_cast<const char *>(c.key), c.key_len));
    // The credential carries the enrollee's own MAC, not the access point's.
    EXPECT_EQ(hexOf(kStaMac), hexOf(c.mac_addr, 6));
}

TEST_F(WpsRegistrar, PinRunHandsTheEnrolleeTheConfiguredNetwork) {
    AccessPoint ap;
    Station sta;
    ASSERT_NE(nullptr, ap.reg);
    // A null UUID makes this a wildcard PIN. Timeout 0 sets no expiry: the Beacon test shows such
    // a PIN still serving after the two-minute selection ends.
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    EXPECT_EQ(kFullRun, run.transcript);
    EXPECT_EQ(WPS_DONE, run.registrarRes);
    expectConfiguredCredential(sta);
    EXPECT_EQ((std::vector<int>{WPS_EV_SUCCESS}), ap.eventTypes());
    EXPECT_EQ((std::vector<int>{WPS_EV_SUCCESS}), sta.eventTypes());
    ASSERT_EQ(1u, ap.successes.size());
    EXPECT_EQ(Bytes(16, 0x55), ap.successes[0]);
    // The wildcard PIN served this enrollee and is gone.
    EXPECT_EQ(0, ap.pinCount());
    EXPECT_FALSE(ap.reg->selected_registrar);
    // The enrollee joined the device list.
    char text[400];
    // Returns a positive length for a known MAC and 0 for one never registered.
    ASSERT_GT(wps_registrar_device_text(ap.reg, kStaMac.data(), text, sizeof(text)), 0);
    EXPECT_NE(nullptr, strstr(text, "wpsUuid=55555555-5555-5555-5555-555555555555\n"));
    EXPECT_NE(nullptr, strstr(text, "wpsDeviceName=qmr-sta\n"));
    EXPECT_EQ(0, wps_registrar_device_text(ap.reg, kSta2Mac.data(), text, sizeof(text)));
}

TEST_F(WpsRegistrar, PushButtonRunHandsTheEnrolleeTheConfiguredNetwork) {
    AccessPoint ap;
    Station sta;
    // The press comes first, so the following probe is recorded as a session while the button is
    // active.
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    probe(ap, sta);
    WpsRun run;
    start(run, sta, ap, nullptr, true);
    exchange(run);
    EXPECT_EQ(kFullRun, run.transcript);
    EXPECT_EQ(WPS_DONE, run.registrarRes);
    expectConfiguredCredential(sta);
    EXPECT_EQ((std::vector<int>{WPS_EV_PBC_ACTIVE, WPS_EV_PBC_DISABLE, WPS_EV_SUCCESS}), ap.eventTypes());
    EXPECT_FALSE(ap.reg->pbc);
    EXPECT_EQ(nullptr, ap.reg->pbc_sessions);
    // The enrollee that just completed keeps probing with its button: no new session
    // for 5 seconds, so a second press finds no overlap with it.
    probe(ap, sta);
    EXPECT_EQ(nullptr, ap.reg->pbc_sessions);
    // Six seconds passes the five-second quiet period, so this probe creates a session again.
    fakeNow.sec += 6;
    probe(ap, sta);
    EXPECT_NE(nullptr, ap.reg->pbc_sessions);
}

// Enrollees that cannot show a passphrase, and one known to want the raw PSK, get the
// access point's PSK as 64 hex digits; others get the network key.
TEST_F(WpsRegistrar, EnrolleesThatWantTheRawPskGetItInHex) {
    struct Case {
        uint16_t methods;
        const char *maker;
        const char *model;
        bool hex;
    };
    // Only the second case is matched as a device wanting the raw PSK. The next two change just
    // the model or just the maker string and get the network key, showing both strings must match
    // as given.
    const Case cases[] = {
        {0x0280, "qmr maker", "qmr model", true},      {0x2388, "Apple Inc.", "AirPort", true},
        {0x2388, "Apple Inc.", "AirPort Extr", false}, {0x2388, "Apple", "AirPort", false},
        {0x2388, "qmr maker", "qmr model", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maker);
        AccessPoint ap;
        // Thirty-two bytes of 0xab give a 64-character string of "ab" repeated, the expected hex
        // key.
        memset(ap.wps.psk, 0xab, 32);
        ap.wps.psk_set = 1;
        Station sta;
        sta.wps.config_methods = c.methods;
        // These write into the arrays that wps.dev already points at, so M1 carries the new
        // strings without re-pointing.
        snprintf(sta.maker, sizeof(sta.maker), "%s", c.maker);
        snprintf(sta.model, sizeof(sta.model), "%s", c.model);
        ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
        WpsRun run;
        start(run, sta, ap, nullptr, true);
        exchange(run);
        ASSERT_EQ(1u, sta.creds.size());
        EXPECT_EQ(c.hex ? hexOf(Bytes(32, 0xab)) : std::string(kNetworkKey),
                  std::string(reinterpret_cast<const char *>(sta.creds[0].key), sta.creds[0].key_len));
    }
}

TEST_F(WpsRegistrar, ForcedPerEnrolleePskIsFreshAndReachesTheOwner) {
    AccessPoint ap(true);
    Station sta;
    // Binding the PIN to the station's UUID means only this enrollee may use it.
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, sta.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    ASSERT_EQ(1u, sta.creds.size());
    ASSERT_EQ(1u, ap.newPsks.size());
    // The hook got raw bytes and the credential got text, so equal hex shows the handed-out key is
    // exactly the new PSK.
    EXPECT_EQ(hexOf(ap.newPsks[0]),
              std::string(reinterpret_cast<const char *>(sta.creds[0].key), sta.creds[0].key_len));
}

// A wrong PIN: the enrollee finds the registrar's proof of the half it got wrong, and
// the registrar learns it from the WSC_NACK. A PIN whose first half was never revealed
// stays usable; once M6 revealed it, it is burnt.
TEST_F(WpsRegistrar, WrongPinFailsAtTheMessageOfTheWrongHalfAndTheRevealedPinIsBurnt) {
    struct Case {
        const char *enrolleePin;
        const char *failedAt; // the registrar's message the enrollee refused
        int msg;
        bool pinKept;
    };
    // The first PIN is wrong in its first half and fails at M4 with the PIN kept. The second is
    // wrong in its second half and fails at M6 with the PIN removed.
    const Case cases[] = {
        {"99995670", "E:WSC_NACK", WPS_M4, true},
        {"12349999", "E:WSC_NACK", WPS_M6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.enrolleePin);
        AccessPoint ap;
        Station sta;
        ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, sta.wps.uuid,
                                                 reinterpret_cast<const uint8_t *>(kPin), 8, 0));
        WpsRun run;
        start(run, sta, ap, c.enrolleePin, false);
        exchange(run);
        // Either way the run ends with the enrollee's refusal, so the last transcript entry is its
        // WSC_NACK.
        EXPECT_EQ(c.failedAt, run.transcript.back());
        EXPECT_EQ(WPS_FAILURE, run.registrarRes);
        const Event *fail = ap.find(WPS_EV_FAIL);
        ASSERT_NE(nullptr, fail);
        EXPECT_EQ(c.msg, fail->data.fail.msg);
        EXPECT_EQ(WPS_CFG_DEV_PASSWORD_AUTH_FAILURE, fail->data.fail.config_error);
        run.endRegistrar();
        EXPECT_EQ(c.pinKept ? 1 : 0, ap.pinCount());
        if (c.pinKept) {
            EXPECT_FALSE(ap.reg->pins->flags & PIN_LOCKED);
            // The right PIN still works.
            Station again;
            WpsRun second;
            start(second, again, ap, kPin, false);
            exchange(second);
            EXPECT_EQ(WPS_DONE, second.registrarRes);
        }
    }
}

// An enrollee that does not check the registrar's proofs (played here by giving it the
// registrar's PSKs after M3) reveals its wrong first half in M5: the registrar answers
// with WSC_NACK and configuration error 18.
TEST_F(WpsRegistrar, RegistrarRefusesTheEnrolleesWrongProofInM5) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, sta.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    WpsRun run;
    start(run, sta, ap, "99995670", false);
    // The hook copies after M4 is recorded but before the enrollee handles it. The enrollee's
    // check of the registrar's proof therefore passes, and it sends M5 with its own wrong first
    // half.
    exchange(run, [](WpsRun &r, const std::string &sent) {
        if (sent != "R:M4") return;
        memcpy(r.enrollee->psk1, r.registrar->psk1, WPS_PSK_LEN);
        memcpy(r.enrollee->psk2, r.registrar->psk2, WPS_PSK_LEN);
    });
    const std::vector<std::string> want = {"E:M1", "R:M2", "E:M3", "R:M4", "E:M5", "R:WSC_NACK"};
    EXPECT_EQ(want, run.transcript);
    EXPECT_EQ((std::vector<int>{WPS_EV_PWD_AUTH_FAIL, WPS_EV_FAIL}), ap.eventTypes());
    EXPECT_EQ(0, ap.events[0].data.pwd_auth_fail.enrollee);
    // Part 1 matches the wrong first half of "99995670".
    EXPECT_EQ(1, ap.events[0].data.pwd_auth_fail.part);
    EXPECT_EQ(WPS_M5, ap.events[1].data.fail.msg);
    EXPECT_EQ(WPS_CFG_DEV_PASSWORD_AUTH_FAILURE, ap.events[1].data.fail.config_error);
    const Event *fail = sta.find(WPS_EV_FAIL);
    ASSERT_NE(nullptr, fail);
    EXPECT_EQ(WPS_M5, fail->data.fail.msg);
    EXPECT_EQ(WPS_CFG_DEV_PASSWORD_AUTH_FAILURE, fail->data.fail.config_error);
}

TEST_F(WpsRegistrar, WithoutAPinTheEnrolleeGetsM2D) {
    AccessPoint ap;
    Station sta;
    WpsRun run;
    // No PIN is registered, but the enrollee still offers kPin.
    start(run, sta, ap, kPin, false);
    exchange(run);
    const std::vector<std::string> want = {"E:M1", "R:M2D", "E:WSC_ACK"};
    EXPECT_EQ(want, run.transcript);
    EXPECT_EQ(WPS_FAILURE, run.registrarRes);
    EXPECT_EQ(1, ap.pinNeeded);
    EXPECT_EQ((std::vector<int>{WPS_EV_M2D}), sta.eventTypes());
    // An access point whose setup is locked (against reconfiguration, as ours always is)
    // names the lock as the reason.
    EXPECT_EQ(WPS_CFG_SETUP_LOCKED, sta.events[0].data.m2d.config_error);
}

TEST_F(WpsRegistrar, PinWithATimeoutExpires) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, sta.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 30));
    // One second past the 30-second timeout. The expired PIN is removed and the enrollee gets M2D.
    fakeNow.sec += 31;
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    EXPECT_EQ("R:M2D", run.transcript.at(1));
    EXPECT_EQ(1, ap.pinNeeded);
    EXPECT_EQ(0, ap.pinCount());
}

TEST_F(WpsRegistrar, PinWithATimeoutServesBeforeItExpires) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, sta.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 30));
    // One second short of the timeout, so the PIN still serves.
    fakeNow.sec += 29;
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    EXPECT_EQ(WPS_DONE, run.registrarRes);
}

// Password IDs 3 to 15 other than 4 (with the button), 5 and 8 are not ours to serve;
// IDs from 16 on are vendor PINs that the registrar answers as a default PIN.
TEST_F(WpsRegistrar, PasswordIdDecidesBetweenM2AndM2D) {
    struct Case {
        uint16_t id;
        const char *answer;
        const char *answeredId; // Device Password ID of the M2
        int pinsLeft;
    };
    // Only the enrollee's password ID changes between cases. Because the exchange stops at the
    // registrar's first answer, the wildcard PIN is never consumed and pinsLeft is 1 each time.
    const Case cases[] = {
        {DEV_PW_NFC_CONNECTION_HANDOVER, "M2D", nullptr, 1},
        {DEV_PW_PUSHBUTTON, "M2D", nullptr, 1}, // the button is not pressed
        {DEV_PW_USER_SPECIFIED, "M2", "0001", 1},
        {16, "M2", "0000", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        AccessPoint ap;
        Station sta;
        ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                                 reinterpret_cast<const uint8_t *>(kPin), 8, 0));
        WpsRun run;
        wps_session_config ecfg{};
        ecfg.wps = &sta.wps;
        ecfg.pin = reinterpret_cast<const uint8_t *>(kPin);
        ecfg.pin_len = 8;
        ecfg.dev_pw_id = c.id;
        run.enrollee = wps_session_create(&ecfg);
        wps_session_config rcfg{};
        rcfg.wps = &ap.wps;
        rcfg.registrar = 1;
        // No peer address is given here, unlike in start.
        run.registrar = wps_session_create(&rcfg);
        wsc_op_code op;
        WpsBuf m1(wps_session_next_msg(run.enrollee, &op));
        // Only M1 is delivered. The registrar's first reply is then taken directly, with no
        // exchange loop.
        ASSERT_EQ(WPS_CONTINUE, wps_session_handle_msg(run.registrar, op, m1.get()));
        WpsBuf answer(wps_session_next_msg(run.registrar, &op));
        ASSERT_NE(nullptr, answer);
        EXPECT_EQ(c.answer, nameOf(answer.get()));
        if (c.answeredId != nullptr) {
            wps_attribute_table t;
            ASSERT_EQ(0, wps_parse_attributes(answer.get(), &t));
            ASSERT_NE(nullptr, t.dev_password_id);
            EXPECT_EQ(c.answeredId, hexOf(t.dev_password_id, 2));
        }
        EXPECT_EQ(c.pinsLeft, ap.pinCount());
    }
}

TEST_F(WpsRegistrar, CancelEndsTheSelectionAndDropsTheWildcardPin) {
    AccessPoint ap;
    // Returns 0 when nothing is selected and 1 when it ended a selection. The second cancel finds
    // nothing left.
    EXPECT_EQ(0, wps_registrar_cancel(ap.reg));
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    EXPECT_EQ(1, wps_registrar_cancel(ap.reg));
    EXPECT_EQ(0, ap.pinCount());
    EXPECT_FALSE(ap.reg->selected_registrar);
    EXPECT_EQ(0, wps_registrar_cancel(ap.reg));
}

TEST_F(WpsRegistrar, TwoEnrolleesPushingWithinTheWalkTimeAreAnOverlap) {
    AccessPoint ap;
    Station a(kStaMac, 0x55), b(kSta2Mac, 0x66);
    probe(ap, a);
    probe(ap, a); // the same enrollee probing again counts once
    // Pressing and cancelling ends the selection but leaves a's probe session. Clearing events
    // keeps only what b's probe causes.
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    ASSERT_EQ(1, wps_registrar_cancel(ap.reg));
    ap.events.clear();

    // 100 s later a's session is still inside the walk time, so b's probe is an overlap. Adding 21
    // more seconds puts a's session 121 s old and out of it.
    fakeNow.sec += 100;
    probe(ap, b);
    EXPECT_EQ((std::vector<int>{WPS_EV_PBC_OVERLAP}), ap.eventTypes());
    // -2 is the refusal the overlap causes; the button stays unpressed.
    EXPECT_EQ(-2, wps_registrar_button_pushed(ap.reg, nullptr));
    EXPECT_FALSE(ap.reg->pbc);

    // Past the walk time of the first enrollee's session, only one enrollee is left.
    fakeNow.sec += 21;
    EXPECT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
}

TEST_F(WpsRegistrar, PushButtonRunDuringAnOverlapGetsM2DWithError12) {
    AccessPoint ap;
    Station a(kStaMac, 0x55), b(kSta2Mac, 0x66);
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    probe(ap, a);
    probe(ap, b);
    ap.events.clear();
    WpsRun run;
    // Enrollee a starts a push-button run while the overlap stands.
    start(run, a, ap, nullptr, true);
    exchange(run);
    const std::vector<std::string> want = {"E:M1", "R:M2D", "E:WSC_ACK"};
    EXPECT_EQ(want, run.transcript);
    EXPECT_EQ((std::vector<int>{WPS_EV_PBC_OVERLAP, WPS_EV_FAIL}), ap.eventTypes());
    EXPECT_EQ(WPS_M1, ap.events[1].data.fail.msg);
    EXPECT_EQ(WPS_CFG_MULTIPLE_PBC_DETECTED, ap.events[1].data.fail.config_error);
    ASSERT_EQ(1u, a.events.size());
    EXPECT_EQ(WPS_CFG_MULTIPLE_PBC_DETECTED, a.events[0].data.m2d.config_error);
    EXPECT_TRUE(a.creds.empty());
}

TEST_F(WpsRegistrar, PushButtonTimesOutAfterTheWalkTime) {
    AccessPoint ap;
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    // eloop time is separate from fakeNow. After 119 s the press is still active; 2 more, making
    // 121, end it.
    eloop_run_due(119, 0);
    EXPECT_TRUE(ap.reg->pbc);
    eloop_run_due(2, 0);
    EXPECT_FALSE(ap.reg->pbc);
    EXPECT_FALSE(ap.reg->selected_registrar);
    EXPECT_EQ((std::vector<int>{WPS_EV_PBC_ACTIVE, WPS_EV_PBC_TIMEOUT}), ap.eventTypes());
}

TEST_F(WpsRegistrar, BeaconAnnouncesAPinForTwoMinutesWhileThePinOutlivesIt) {
    AccessPoint ap;
    Station sta;
    {
        wps_attribute_table t;
        WpsBuf b = bufOf(ap.beaconPayload());
        ASSERT_EQ(0, wps_parse_attributes(b.get(), &t));
        EXPECT_EQ(nullptr, t.selected_registrar);
        EXPECT_EQ(nullptr, t.ap_setup_locked); // 2 is not announced as locked
    }
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    {
        wps_attribute_table t;
        WpsBuf b = bufOf(ap.beaconPayload());
        ASSERT_EQ(0, wps_parse_attributes(b.get(), &t));
        ASSERT_NE(nullptr, t.selected_registrar);
        EXPECT_EQ(1, *t.selected_registrar);
        ASSERT_NE(nullptr, t.dev_password_id);
        // A wildcard PIN announces password ID 0 and the broadcast address as its only authorized
        // MAC.
        EXPECT_EQ("0000", hexOf(t.dev_password_id, 2));
        ASSERT_EQ(6u, t.authorized_macs_len);
        EXPECT_EQ("ffffffffffff", hexOf(t.authorized_macs, 6));
    }
    // The selection ends after two minutes, but the untimed PIN stays, as the run below shows.
    eloop_run_due(121, 0);
    {
        wps_attribute_table t;
        WpsBuf b = bufOf(ap.beaconPayload());
        ASSERT_EQ(0, wps_parse_attributes(b.get(), &t));
        EXPECT_EQ(nullptr, t.selected_registrar);
        EXPECT_EQ(0u, t.authorized_macs_len);
    }
    WpsRun run;
    start(run, sta, ap, kPin, false);
    exchange(run);
    EXPECT_EQ(WPS_DONE, run.registrarRes);
}

TEST_F(WpsRegistrar, ProbeResponseAnnouncesThePressedPushButton) {
    AccessPoint ap;
    // The hook is installed after creation, so only later selections reach it and the button press
    // records exactly one line.
    ap.reg->cb.set_sel_reg_cb = [](void *ctx, int sel, uint16_t id, uint16_t methods) {
        char line[32];
        snprintf(line, sizeof(line), "%d %u %04x", sel, id, methods);
        static_cast<AccessPoint *>(ctx)->selections.push_back(line);
    };
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    const Bytes &ie = ap.probeResps.back();
    WpsBuf payload(wps_ie_reassemble(ie.data(), ie.size()));
    ASSERT_NE(nullptr, payload);
    wps_attribute_table t;
    ASSERT_EQ(0, wps_parse_attributes(payload.get(), &t));
    ASSERT_NE(nullptr, t.selected_registrar);
    EXPECT_EQ("0004", hexOf(t.dev_password_id, 2));
    // The access point's own methods without the push button, which is then named as
    // virtual since the access point has one.
    EXPECT_EQ("2388", hexOf(t.sel_reg_config_methods, 2));
    EXPECT_EQ("2108", hexOf(t.config_methods, 2));
    ASSERT_NE(nullptr, t.response_type);
    EXPECT_EQ(WPS_RESP_AP, *t.response_type);
    EXPECT_EQ(hexOf(Bytes(16, 0x11)), hexOf(t.uuid_e, 16));
    // The line is sel, id and methods formatted as "%d %u %04x", so it reads selected, password ID
    // 4, methods 2388.
    EXPECT_EQ((std::vector<std::string>{"1 4 2388"}), ap.selections);
}

TEST_F(WpsRegistrar, RunCompletedOnAnotherBssEndsThePushButtonHere) {
    AccessPoint ap;
    Station sta;
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    probe(ap, sta);
    // After this call the press is over and the station's push-button session is dropped.
    wps_registrar_complete_elsewhere(ap.reg, sta.wps.uuid, reinterpret_cast<const uint8_t *>("00000000"), 8);
    EXPECT_FALSE(ap.reg->pbc);
    EXPECT_EQ(nullptr, ap.reg->pbc_sessions);
    EXPECT_EQ((std::vector<int>{WPS_EV_PBC_ACTIVE, WPS_EV_PBC_DISABLE}), ap.eventTypes());
    // Its probes are ignored for a while here too.
    probe(ap, sta);
    EXPECT_EQ(nullptr, ap.reg->pbc_sessions);

    // A PIN run elsewhere takes the wildcard PIN it used.
    ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, nullptr, nullptr,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    // This PIN differs from kPin, so the wildcard entry stays, but the selection still ends.
    wps_registrar_complete_elsewhere(ap.reg, sta.wps.uuid, reinterpret_cast<const uint8_t *>("11111111"), 8);
    EXPECT_EQ(1, ap.pinCount());
    EXPECT_FALSE(ap.reg->selected_registrar);
    // A matching PIN removes the wildcard entry.
    wps_registrar_complete_elsewhere(ap.reg, sta.wps.uuid, reinterpret_cast<const uint8_t *>(kPin), 8);
    EXPECT_EQ(0, ap.pinCount());
}

TEST_F(WpsRegistrar, AuthorizedMacsKeepTheNewestFirstAndLoseAnyEntry) {
    AccessPoint ap;
    // The expected values fit a five-slot list: six adds keep MACs 6 down to 2. The press pushes 2
    // out for the broadcast address; cancelling removes it and shifts the rest up, leaving the
    // last slot zero.
    for (uint8_t i = 1; i <= 6; i++) {
        const Bytes mac = {2, 0, 0, 0, 0, i};
        ASSERT_EQ(0, wps_registrar_add_pin_entry(ap.reg, mac.data(), nullptr,
                                                 reinterpret_cast<const uint8_t *>(kPin), 8, 0));
    }
    EXPECT_EQ("020000000006", hexOf(ap.reg->authorized_macs[0], 6));
    EXPECT_EQ("020000000002", hexOf(ap.reg->authorized_macs[4], 6));
    // A push-button press adds the broadcast address, and its end removes it again from
    // the middle of the list.
    ASSERT_EQ(0, wps_registrar_button_pushed(ap.reg, nullptr));
    EXPECT_EQ("ffffffffffff", hexOf(ap.reg->authorized_macs[0], 6));
    ASSERT_EQ(1, wps_registrar_cancel(ap.reg));
    EXPECT_EQ("020000000006", hexOf(ap.reg->authorized_macs[0], 6));
    EXPECT_EQ("000000000000", hexOf(ap.reg->authorized_macs[4], 6));
}

TEST_F(WpsRegistrar, ProbeRequestsFromEverNewAddressesStayBounded) {
    AccessPoint ap;
    Station sta;
    for (int i = 0; i < 1000; i++) {
        // The last two bytes come from i, so all 1000 senders are distinct while the probe payload
        // stays the same.
        const Bytes mac = {2, 0, 0, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        WpsBuf p = bufOf(pbcProbe(sta));
        wps_registrar_probe_req_rx(ap.reg, mac.data(), p.get(), 0);
    }
    size_t n = 0;
    for (const wps_pbc_session *s = ap.reg->pbc_sessions; s != nullptr; s = s->next)
        n++;
    // However many addresses probe, the session list never exceeds WPS_PBC_MAX_SESSIONS.
    EXPECT_EQ(WPS_PBC_MAX_SESSIONS, n);
}

// A station registrar that would give our access point new settings: the access point
// shows its settings in M7 but, locked against reconfiguration from the start, refuses M8.
TEST_F(WpsRegistrar, StationRegistrarIsRefusedByAnAccessPointLockedAgainstReconfiguration) {
    AccessPoint ap; // the enrollee here, with its AP PIN
    // A plain Device, not a Station, acting as the registrar under its own name.
    Device sta(false, kStaMac, 0x55, "qmr-reg");
    wps_registrar_config cfg{};
    // Created with an empty config, so this registrar has no hooks. It is destroyed by hand at the
    // end because Device has no destructor.
    sta.wps.registrar = wps_registrar_create(&sta.wps, &cfg);
    ASSERT_NE(nullptr, sta.wps.registrar);
    // The PIN is bound to the access point's UUID, since the access point is the enrollee here.
    ASSERT_EQ(0, wps_registrar_add_pin_entry(sta.wps.registrar, nullptr, ap.wps.uuid,
                                             reinterpret_cast<const uint8_t *>(kPin), 8, 0));

    wps_credential_record settings{};
    memcpy(settings.ssid, "other", 5);
    settings.ssid_len = 5;
    settings.auth_type = WPS_AUTH_WPA2PSK;
    settings.encr_type = WPS_ENCR_AES;
    memcpy(settings.key, "new passphrase", 14);
    settings.key_len = 14;

    WpsRun run;
    wps_session_config ecfg{};
    ecfg.wps = &ap.wps;
    ecfg.pin = reinterpret_cast<const uint8_t *>(kPin);
    ecfg.pin_len = 8;
    ecfg.peer_addr = kStaMac.data();
    run.enrollee = wps_session_create(&ecfg);
    wps_session_config rcfg{};
    rcfg.wps = &sta.wps;
    rcfg.registrar = 1;
    // These settings are what the station registrar offers the access point in M8.
    rcfg.new_ap_settings = &settings;
    rcfg.peer_addr = kApMac.data();
    run.registrar = wps_session_create(&rcfg);
    exchange(run);
    const std::vector<std::string> want = {"E:M1", "R:M2", "E:M3", "R:M4",      "E:M5",
                                           "R:M6", "E:M7", "R:M8", "E:WSC_NACK"};
    EXPECT_EQ(want, run.transcript);
    EXPECT_EQ(WPS_FAILURE, run.registrarRes);
    const Event *fail = sta.find(WPS_EV_FAIL);
    ASSERT_NE(nullptr, fail);
    EXPECT_EQ(WPS_M8, fail->data.fail.msg);
    EXPECT_EQ(WPS_CFG_SETUP_LOCKED, fail->data.fail.config_error);
    // Neither side stored a credential: the access point refused the settings and the station got
    // none.
    EXPECT_TRUE(ap.creds.empty());
    EXPECT_TRUE(sta.creds.empty());
    // The session is destroyed before the registrar it uses.
    run.endRegistrar();
    wps_registrar_destroy(sta.wps.registrar);
}

} // namespace
