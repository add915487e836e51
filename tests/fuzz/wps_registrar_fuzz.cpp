// Messages from an enrollee as the registrar of an access point receives them, mixed with
// Probe Requests: any sequence must leave the run in a state from which it either sends
// a well-formed message or nothing, and the registrar's lists must stay sound. The input
// is a list of records: one op-code byte (7 and above: a Probe Request payload from an
// address chosen by the byte), a 16-bit length, the bytes. Once the registrar has sent a
// message, Enrollee and Registrar Nonce attributes of the right length are set to the
// run's N1 and N2 so that the messages get past the nonce checks.
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_credential.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_registrar.h"
#include "wireless/wps/wps_session.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int on_set_ie(void *, wpa_buf *beacon, wpa_buf *probe) {
    wpa_buf_free(beacon);
    wpa_buf_free(probe);
    return 0;
}

void on_event(void *, wps_event, const wps_event_data *) {}

struct Nonces {
    uint8_t n1[WPS_NONCE_LEN];
    uint8_t n2[WPS_NONCE_LEN];
    bool known = false;
};

void patch_nonces(std::vector<uint8_t> &msg, const Nonces &n) {
    size_t pos = 0;
    while (pos + 4 <= msg.size()) {
        const uint16_t type = static_cast<uint16_t>(msg[pos] << 8 | msg[pos + 1]);
        const size_t len = static_cast<size_t>(msg[pos + 2] << 8 | msg[pos + 3]);
        if (pos + 4 + len > msg.size()) break;
        if (type == ATTR_ENROLLEE_NONCE && len == WPS_NONCE_LEN) memcpy(&msg[pos + 4], n.n1, WPS_NONCE_LEN);
        if (type == ATTR_REGISTRAR_NONCE && len == WPS_NONCE_LEN) memcpy(&msg[pos + 4], n.n2, WPS_NONCE_LEN);
        pos += 4 + len;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    wps_device_context wps{};
    static const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    static const uint8_t peer[6] = {2, 0, 0, 0, 0, 2};
    static uint8_t key[] = "passphrase";
    memcpy(wps.dev.mac_addr, mac, 6);
    memset(wps.uuid, 0x11, sizeof(wps.uuid));
    wps.ap = 1;
    wps.wps_state = 2;
    wps.ap_setup_locked = 2;
    memcpy(wps.ssid, "fuzz", 4);
    wps.ssid_len = 4;
    wps.config_methods = 0x2388;
    wps.auth_types = wps.ap_auth_type = 0x0022;
    wps.encr_types = wps.encr_types_rsn = wps.encr_types_wpa = wps.ap_encr_type = 0x000c;
    wps.network_key = key;
    wps.network_key_len = 10;
    wps.event_cb = on_event;

    wps_registrar_config rcfg{};
    rcfg.set_ie_cb = on_set_ie;
    wps_registrar_state *reg = wps_registrar_create(&wps, &rcfg);
    if (reg == nullptr) std::abort();
    wps.registrar = reg;
    // Odd first bytes press the push button, even ones enter a wildcard PIN.
    if (size > 0 && (data[0] & 1))
        wps_registrar_button_pushed(reg, nullptr);
    else
        wps_registrar_add_pin_entry(reg, nullptr, nullptr, reinterpret_cast<const uint8_t *>("12345670"), 8,
                                    0);

    wps_session_config cfg{};
    cfg.wps = &wps;
    cfg.registrar = 1;
    cfg.peer_addr = peer;
    wps_session *run = wps_session_create(&cfg);
    if (run == nullptr) std::abort();
    Nonces nonces;

    size_t pos = 1;
    while (pos + 3 <= size) {
        const uint8_t code = data[pos];
        const size_t len = static_cast<size_t>(data[pos + 1] << 8 | data[pos + 2]);
        pos += 3;
        if (len > size - pos) break;
        std::vector<uint8_t> msg(data + pos, data + pos + len);
        pos += len;
        if (code >= 7) {
            const uint8_t from[6] = {2, 0, 0, 0, 1, code};
            wpa_buf *in = wpa_buf_alloc_copy(msg.data(), msg.size());
            if (in == nullptr) break;
            wps_registrar_probe_req_rx(reg, from, in, code & 1);
            wpa_buf_free(in);
            continue;
        }
        if (nonces.known) patch_nonces(msg, nonces);
        wpa_buf *in = wpa_buf_alloc_copy(msg.data(), msg.size());
        if (in == nullptr) break;
        const wps_process_res res = wps_session_handle_msg(run, static_cast<wsc_op_code>(code), in);
        wpa_buf_free(in);
        if (res != WPS_DONE && res != WPS_CONTINUE && res != WPS_FAILURE) std::abort();
        wsc_op_code op = WSC_UPnP;
        wpa_buf *out = wps_session_next_msg(run, &op);
        if (out != nullptr) {
            wps_attribute_table t;
            if (wps_parse_attributes(out, &t) != 0 || t.msg_type == nullptr) std::abort();
            if (t.enrollee_nonce != nullptr && t.registrar_nonce != nullptr) {
                memcpy(nonces.n1, t.enrollee_nonce, WPS_NONCE_LEN);
                memcpy(nonces.n2, t.registrar_nonce, WPS_NONCE_LEN);
                nonces.known = true;
            }
            wpa_buf_free(out);
        }
    }
    char text[512];
    wps_registrar_device_text(reg, peer, text, sizeof(text));
    wps_session_destroy(run);
    wps_registrar_destroy(reg);
    eloop_destroy();
    return 0;
}
