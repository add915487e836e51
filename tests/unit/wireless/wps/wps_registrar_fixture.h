// Fixtures of the registrar's unit tests: an access point with its registrar and the
// hooks' records, a station as enrollee, the registrar's clock driven by the tests, and
// the exchange of messages between two runs in memory.
#pragma once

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

namespace wps_registrar_test {

const Bytes kStaMac = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
// This second station differs from kStaMac only in its last byte.
const Bytes kSta2Mac = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x02};
const Bytes kApMac = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x02};
// The last digit 0 is the checksum of 1234567, so the PIN passes the checksum.
const char kPin[] = "12345670";
const char kNetworkKey[] = "correct horse battery";

// The registrar's clock, moved by the tests.
inline os_reltime fakeNow{1000, 0};
// Replaces the registrar's time source. It always writes fakeNow and reports success, so tests
// move time by assigning fakeNow.
inline int fakeClock(os_reltime *t) {
    *t = fakeNow;
    return 0;
}

struct Event {
    wps_event type;
    wps_event_data data;
};

// A WPS context with an event recorder.
struct Device {
    wps_device_context wps{};
    std::vector<Event> events;
    std::vector<wps_credential_record> creds;
    char name[16];
    char maker[16] = "qmr maker";
    char model[16] = "qmr model";
    char number[8] = "7";
    char serial[8] = "0042";

    // wps.dev points into this object's own arrays and cb_ctx is this, so a Device must stay where
    // it was built. A copy's pointers would still aim at the original.
    Device(bool ap, const Bytes &mac, uint8_t uuidByte, const char *devName) {
        snprintf(name, sizeof(name), "%s", devName);
        wps.ap = ap ? 1 : 0;
        memcpy(wps.dev.mac_addr, mac.data(), 6);
        // Filling the UUID with one byte makes devices built with different bytes (0x11 AP, 0x55
        // station) distinct.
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
        // Captureless lambdas convert to plain function pointers, and the Device comes back
        // through cb_ctx. The record is copied when given and left zeroed otherwise.
        wps.event_cb = [](void *ctx, wps_event ev, const wps_event_data *data) {
            Event e{ev, {}};
            if (data != nullptr) e.data = *data;
            static_cast<Device *>(ctx)->events.push_back(e);
        };
        wps.cred_cb = [](void *ctx, const wps_credential_record *cred, const uint8_t *, size_t) {
            static_cast<Device *>(ctx)->creds.push_back(*cred);
            return 0;
        };
        wps.cb_ctx = this;
    }

    std::vector<int> eventTypes() const {
        std::vector<int> out;
        for (const Event &e : events)
            out.push_back(e.type);
        return out;
    }
    // Returns the first recorded event of that type, or nullptr if there is none.
    const Event *find(wps_event type) const {
        for (const Event &e : events)
            if (e.type == type) return &e;
        return nullptr;
    }
};

// The access point: WPA2-PSK with AES, its registrar and the hooks' records.
struct AccessPoint : Device {
    wps_registrar_state *reg = nullptr;
    std::vector<Bytes> beacons, probeResps;
    int pinNeeded = 0;
    std::vector<Bytes> successes; // UUID-E of each registration
    std::vector<Bytes> newPsks;
    std::vector<std::string> selections; // of the selected-registrar hook

    explicit AccessPoint(bool force_psk = false) : Device(true, kApMac, 0x11, "qmr-ap") {
        wps.wps_state = WPS_STATE_CONFIGURED;
        wps.ap_setup_locked = 2;
        memcpy(wps.ssid, "qmr-net", 7);
        wps.ssid_len = 7;
        wps.auth_types = WPS_AUTH_WPA2PSK;
        wps.ap_auth_type = WPS_AUTH_WPA2PSK;
        wps.encr_types = wps.encr_types_rsn = wps.ap_encr_type = WPS_ENCR_AES;
        // The key is the constant's 21 bytes without the terminator, with the length taken by
        // strlen.
        wps.network_key = reinterpret_cast<uint8_t *>(const_cast<char *>(kNetworkKey));
        wps.network_key_len = strlen(kNetworkKey);
        wps_registrar_config cfg{};
        cfg.cb_ctx = this;
        cfg.force_per_enrollee_psk = force_psk;
        // The hook receives both element buffers, keeps copies in beacons and probeResps, and
        // frees them.
        cfg.set_ie_cb = [](void *ctx, wpa_buf *beacon, wpa_buf *probe) {
            auto *ap = static_cast<AccessPoint *>(ctx);
            ap->beacons.push_back(bytesOf(beacon));
            ap->probeResps.push_back(bytesOf(probe));
            wpa_buf_free(beacon);
            wpa_buf_free(probe);
            return 0;
        };
        cfg.pin_needed_cb = [](void *ctx, const uint8_t *, const wps_device_data *) {
            static_cast<AccessPoint *>(ctx)->pinNeeded++;
        };
        cfg.reg_success_cb = [](void *ctx, const uint8_t *, const uint8_t *uuid, const uint8_t *, size_t) {
            static_cast<AccessPoint *>(ctx)->successes.push_back(Bytes(uuid, uuid + 16));
        };
        cfg.new_psk_cb = [](void *ctx, const uint8_t *, const uint8_t *, const uint8_t *psk, size_t len) {
            static_cast<AccessPoint *>(ctx)->newPsks.push_back(Bytes(psk, psk + len));
            return 0;
        };
        // The registrar is kept here and in wps.registrar. The clock is swapped only when creation
        // succeeded.
        reg = wps_registrar_create(&wps, &cfg);
        wps.registrar = reg;
        if (reg != nullptr) reg->now = fakeClock;
    }
    ~AccessPoint() { wps_registrar_destroy(reg); }

    int pinCount() const {
        int n = 0;
        // Counts the PINs by walking the registrar's singly linked list until next is null.
        for (const wps_uuid_pin *p = reg->pins; p != nullptr; p = p->next)
            n++;
        return n;
    }

    // The attributes of the newest Beacon element.
    Bytes beaconPayload() const {
        // At least one beacon must have been recorded. An empty result means reassembly failed.
        const Bytes &ie = beacons.back();
        WpsBuf payload(wps_ie_reassemble(ie.data(), ie.size()));
        return payload ? bytesOf(payload.get()) : Bytes{};
    }
};

struct Station : Device {
    explicit Station(const Bytes &mac = kStaMac, uint8_t uuidByte = 0x55)
        : Device(false, mac, uuidByte, "qmr-sta") {}
};

// Owns both sessions and the record of each side's last result.
struct WpsRun {
    wps_session *enrollee = nullptr;
    wps_session *registrar = nullptr;
    std::vector<std::string> transcript; // "E:M1", "R:M2", ...
    wps_process_res enrolleeRes = WPS_CONTINUE, registrarRes = WPS_CONTINUE;

    ~WpsRun() {
        wps_session_destroy(enrollee);
        wps_session_destroy(registrar);
    }
    // Nulling the pointer keeps the destructor from destroying the registrar a second time.
    void endRegistrar() {
        wps_session_destroy(registrar);
        registrar = nullptr;
    }
};

inline std::string nameOf(const wpa_buf *msg) {
    wps_attribute_table t;
    if (wps_parse_attributes(msg, &t) != 0 || t.msg_type == nullptr) return "?";
    static const char *names[] = {"M1", "M2", "M2D", "M3",      "M4",       "M5",
                                  "M6", "M7", "M8",  "WSC_ACK", "WSC_NACK", "WSC_Done"};
    const uint8_t type = *t.msg_type;
    // names follows the message order, so type - WPS_M1 indexes it. Unparsable input or a type
    // outside M1..WSC_Done gives "?".
    return type >= WPS_M1 && type <= WPS_WSC_DONE ? names[type - WPS_M1] : "?";
}

// Passes messages between the two runs until one of them ends or has nothing to send.
// A hook between the messages lets a test interfere.
template <typename Hook> inline void exchange(WpsRun &run, Hook hook, int maxTurns = 20) {
    wsc_op_code op = WSC_UPnP;
    // The enrollee speaks first. op carries the opcode reported by wps_session_next_msg on to
    // wps_session_handle_msg.
    wpa_buf *msg = wps_session_next_msg(run.enrollee, &op);
    bool toRegistrar = true;
    for (int turn = 0; msg != nullptr && turn < maxTurns; turn++) {
        run.transcript.push_back((toRegistrar ? "E:" : "R:") + nameOf(msg));
        // The hook runs after the message is recorded and before it is delivered.
        hook(run, run.transcript.back());
        wps_session *to = toRegistrar ? run.registrar : run.enrollee;
        const wps_process_res res = wps_session_handle_msg(to, op, msg);
        wpa_buf_free(msg);
        (toRegistrar ? run.registrarRes : run.enrolleeRes) = res;
        // Any result other than WPS_CONTINUE ends the exchange and stays stored for the side that
        // received it.
        if (res != WPS_CONTINUE) return;
        msg = wps_session_next_msg(to, &op);
        toRegistrar = !toRegistrar;
    }
    // A message still pending when maxTurns runs out is freed here; otherwise msg is null.
    wpa_buf_free(msg);
}

inline void exchange(WpsRun &run) {
    exchange(run, [](WpsRun &, const std::string &) {});
}

inline void start(WpsRun &run, Station &sta, AccessPoint &ap, const char *pin, bool pbc) {
    wps_session_config ecfg{};
    ecfg.wps = &sta.wps;
    ecfg.pin = reinterpret_cast<const uint8_t *>(pin);
    // A null pin gives length 0, as in a push-button run.
    ecfg.pin_len = pin != nullptr ? strlen(pin) : 0;
    ecfg.pbc = pbc;
    ecfg.peer_addr = kApMac.data();
    run.enrollee = wps_session_create(&ecfg);
    wps_session_config rcfg{};
    rcfg.wps = &ap.wps;
    rcfg.registrar = 1;
    // Each side's peer address is the other's MAC.
    rcfg.peer_addr = sta.wps.dev.mac_addr;
    run.registrar = wps_session_create(&rcfg);
    ASSERT_NE(nullptr, run.enrollee);
    ASSERT_NE(nullptr, run.registrar);
}

// This is the transcript of a complete registration: nine messages alternating between enrollee
// and registrar.
const std::vector<std::string> kFullRun = {"E:M1", "R:M2", "E:M3", "R:M4",      "E:M5",
                                           "R:M6", "E:M7", "R:M8", "E:WSC_Done"};

// Payload of a push-button Probe Request of the station.
inline Bytes pbcProbe(const Station &sta) {
    // A push-button device password ID with an enrollee request type, reassembled below into bare
    // attributes.
    WpsBuf ie(wps_make_probe_request_ie(DEV_PW_PUSHBUTTON, &sta.wps.dev, sta.wps.uuid, WPS_REQ_ENROLLEE, 0,
                                        nullptr));
    WpsBuf payload(wps_ie_reassemble(wpa_buf_head(ie.get()), wpa_buf_len(ie.get())));
    return bytesOf(payload.get());
}

inline void probe(AccessPoint &ap, const Station &sta) {
    WpsBuf p = bufOf(pbcProbe(sta));
    wps_registrar_probe_req_rx(ap.reg, sta.wps.dev.mac_addr, p.get(), 0);
}

class WpsRegistrar : public ::testing::Test {
protected:
    void SetUp() override {
        eloop_init();
        random_pool_init(nullptr);
        // Each test starts its clock at 1000 s, whatever an earlier test moved it to.
        fakeNow = {1000, 0};
    }
    void TearDown() override { eloop_destroy(); }
};

inline void expectConfiguredCredential(const Station &sta) {
    // Exactly one credential must arrive, carrying the AP's SSID, WPA2-PSK, AES, its network key
    // and the station's MAC.
    ASSERT_EQ(1u, sta.creds.size());
    const wps_credential_record &c = sta.creds[0];
    EXPECT_EQ("qmr-net", std::string(reinterpret_cast<const char *>(c.ssid), c.ssid_len));
    EXPECT_EQ(WPS_AUTH_WPA2PSK, c.auth_type);
    EXPECT_EQ(WPS_ENCR_AES, c.encr_type);
    EXPECT_EQ(kNetworkKey, std::string(reinterpret_cast<const char *>(c.key), c.key_len));
    EXPECT_EQ(hexOf(kStaMac), hexOf(c.mac_addr, 6));
}

} // namespace wps_registrar_test
