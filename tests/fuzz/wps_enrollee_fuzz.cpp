// Messages from a registrar as the enrollee of a WPS run receives them: any sequence of
// WSC messages, ACKs and NACKs must leave the run in a state from which it either sends
// a well-formed message or nothing, without reading outside the bytes it was given. The
// input is a list of records: one op-code byte, a 16-bit length, the message. Enrollee
// Nonce attributes of the right length are set to the run's N1 so that the messages get
// past the nonce check into the per-message handling.
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_credential.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_session.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int on_credential(void *, const wps_credential_record *cred, const uint8_t *raw, size_t raw_len) {
    if (cred->ssid_len > 32 || cred->key_len > 64 || (raw_len > 0 && raw == nullptr)) std::abort();
    return 0;
}

void on_event(void *, wps_event, const wps_event_data *) {}

// The run's N1, read back from M1.
bool find_nonce(const wpa_buf *m1, uint8_t *n1) {
    wps_attribute_table t;
    if (wps_parse_attributes(m1, &t) != 0 || t.enrollee_nonce == nullptr) return false;
    memcpy(n1, t.enrollee_nonce, WPS_NONCE_LEN);
    return true;
}

void patch_nonce(std::vector<uint8_t> &msg, const uint8_t *n1) {
    size_t pos = 0;
    while (pos + 4 <= msg.size()) {
        const uint16_t type = static_cast<uint16_t>(msg[pos] << 8 | msg[pos + 1]);
        const size_t len = static_cast<size_t>(msg[pos + 2] << 8 | msg[pos + 3]);
        if (pos + 4 + len > msg.size()) break;
        if (type == ATTR_ENROLLEE_NONCE && len == WPS_NONCE_LEN) memcpy(&msg[pos + 4], n1, WPS_NONCE_LEN);
        pos += 4 + len;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    wps_device_context wps{};
    static const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    memcpy(wps.dev.mac_addr, mac, 6);
    memset(wps.uuid, 0x11, sizeof(wps.uuid));
    wps.config_methods = 0x2388;
    wps.cred_cb = on_credential;
    wps.event_cb = on_event;
    // Odd first bytes play an access point that may be reconfigured.
    const bool ap = size > 0 && (data[0] & 1);
    wps.ap = ap ? 1 : 0;
    wps.ap_setup_locked = 0;
    static uint8_t key[] = "passphrase";
    wps.network_key = key;
    wps.network_key_len = 10;

    wps_session_config cfg{};
    cfg.wps = &wps;
    cfg.pin = reinterpret_cast<const uint8_t *>("12345670");
    cfg.pin_len = 8;
    wps_session *run = wps_session_create(&cfg);
    if (run == nullptr) return 0;
    wsc_op_code op = WSC_UPnP;
    wpa_buf *m1 = wps_session_next_msg(run, &op);
    uint8_t n1[WPS_NONCE_LEN] = {};
    if (m1 == nullptr || !find_nonce(m1, n1)) std::abort();
    wpa_buf_free(m1);

    size_t pos = 1;
    while (pos + 3 <= size) {
        const auto code = static_cast<wsc_op_code>(data[pos] % 7);
        const size_t len = static_cast<size_t>(data[pos + 1] << 8 | data[pos + 2]);
        pos += 3;
        if (len > size - pos) break;
        std::vector<uint8_t> msg(data + pos, data + pos + len);
        pos += len;
        patch_nonce(msg, n1);
        wpa_buf *in = wpa_buf_alloc_copy(msg.data(), msg.size());
        if (in == nullptr) break;
        const wps_process_res res = wps_session_handle_msg(run, code, in);
        wpa_buf_free(in);
        if (res != WPS_DONE && res != WPS_CONTINUE && res != WPS_FAILURE) std::abort();
        wpa_buf *out = wps_session_next_msg(run, &op);
        if (out != nullptr) {
            wps_attribute_table t;
            if (wps_parse_attributes(out, &t) != 0 || t.msg_type == nullptr) std::abort();
            wpa_buf_free(out);
        }
    }
    wps_session_destroy(run);
    return 0;
}
