/*
 * Connects the EAPOL supplicant state machine to one interface. supplicant_init_eapol fills a
 * callback table whose contexts all point at the interface, and the state machine calls back
 * through it to send EAPOL frames, report its result, install PMK and WEP keys, set the port and
 * ask for missing credentials. Missing credentials go out as CTRL-REQ messages;
 * supplicant_ctrl_rsp_handle stores the answer in the network, and supplicant_ctrl_rsp_schedule
 * resumes the state machine from a 0-s eloop timeout. On the simulated platform the last EAP
 * keying material per interface name sits in a mutex-guarded map, which supplicant_deinit_eapol
 * wipes before it destroys the state machine.
 */
#include "wireless/core/eapol_glue.h"

#include "core/platform.h"
#include "wireless/core/association.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/eloop.h"
#include "wireless/core/l2_packet.h"
#include "wireless/core/scan.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_station.h"
#include "wireless/eap/eapol_supp_sm.h"
#include "wireless/rsn/pmksa_cache.h"
#include "wireless/rsn/wpa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// The IEEE 802.1X EAPOL EtherType, used as the protocol of every frame eapol_send hands to
// supplicant_eapol_tx.
constexpr uint16_t ETH_P_EAPOL = 0x888e;

// One kind of credential the EAP methods can ask the user for; its index in ctrl_reqs is the field
// code used by eap_param_needed and supplicant_ctrl_rsp_handle.
struct CtrlReq {
    const char *name;
    const char *prompt; // null: the text given by the method
};
// Slot 0 is empty so that code 0 can mean "unknown": the lookups start at 1 or reject 0. The order
// must match the case numbers in supplicant_ctrl_rsp_handle and the 9 tested in eap_param_needed.
const CtrlReq ctrl_reqs[] = {
    {nullptr, nullptr},
    {"IDENTITY", "Identity"},
    {"PASSWORD", "Password"},
    {"NEW_PASSWORD", "New Password"},
    {"PIN", "PIN"},
    {"OTP", nullptr},
    {"PASSPHRASE", "Private key passphrase"},
    {"SIM", nullptr},
    {"PSK_PASSPHRASE", "PSK or passphrase"},
    {"EXT_CERT_CHECK", "External server certificate validation"},
};
// Counts the empty slot too, so the valid codes are 1 to NUM_CTRL_REQS - 1, that is 1 to 9.
constexpr int NUM_CTRL_REQS = sizeof(ctrl_reqs) / sizeof(ctrl_reqs[0]);

// Key management with a pre-shared or SAE key, where no EAP runs and eapol_send refuses to send.
bool psk_like(int key_mgmt) {
    return (key_mgmt & (WPA_KEY_MGMT_PSK | WPA_KEY_MGMT_SAE)) != 0;
}

// The key material of the last EAP success per interface, as hexadecimal text, kept only
// on the simulated platform, where the tests compare it with the server's. Fixed-size
// buffers, so that wiping them wipes every copy.
constexpr size_t KeyBytesMax = 128;
// Each field holds up to KeyBytesMax bytes as two hex digits per byte plus the terminating NUL.
struct EapKeys {
    char msk[2 * KeyBytesMax + 1];
    char emsk[2 * KeyBytesMax + 1];
    char session_id[2 * KeyBytesMax + 1];
};
std::mutex keys_mutex;
std::map<std::string, EapKeys> last_keys;

// Writes lowercase hex and a NUL; a null pointer gives an empty string and input beyond
// KeyBytesMax is cut off. Example: bytes {0xab, 0x01} give "ab01".
void hex_into(char *out, const uint8_t *p, size_t len) {
    static const char digits[] = "0123456789abcdef";
    if (p == nullptr) len = 0;
    if (len > KeyBytesMax) len = KeyBytesMax;
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * len] = '\0';
}

// The caller must hold keys_mutex; the entry is zeroed first so the key text does not stay behind
// in the freed map node.
void wipe_keys(std::map<std::string, EapKeys>::iterator it) {
    explicit_bzero(&it->second, sizeof(it->second));
    last_keys.erase(it);
}

// Does nothing off the simulated platform, so there supplicant_last_eap_keys never finds an entry.
// Otherwise it overwrites the entry for the interface name, creating it if needed.
void remember_keys(wpa_iface *iface) {
    if (!simPlatformWanted()) return;
    std::lock_guard<std::mutex> lock(keys_mutex);
    EapKeys &keys = last_keys[iface->ifname];
    uint8_t msk[64];
    // A positive first result is taken as the key length and fetched again with exactly that
    // length; a result of zero hex-encodes all 64 bytes; any other outcome leaves msk empty.
    int n = eapol_supp_get_key(iface->eapol, msk, sizeof(msk));
    if (n > 0 && eapol_supp_get_key(iface->eapol, msk, static_cast<size_t>(n)) == 0)
        hex_into(keys.msk, msk, static_cast<size_t>(n));
    else if (n == 0)
        hex_into(keys.msk, msk, sizeof(msk));
    else
        keys.msk[0] = '\0';
    // The stack copy of the MSK is wiped whichever branch ran.
    explicit_bzero(msk, sizeof(msk));
    size_t len = 0;
    const uint8_t *emsk = eapol_supp_get_emsk(iface->eapol, &len);
    hex_into(keys.emsk, emsk, len);
    const uint8_t *sid = eapol_supp_get_session_id(iface->eapol, &len);
    hex_into(keys.session_id, sid, len);
}

// Result callback of the state machine: a failure arms a short authentication timeout, and a
// success records the keys and may complete the connection.
void eapol_cb(eapol_supp_sm *, eapol_supp_result result, void *ctx) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    // A WPS exchange always ends in EAP failure: the WPS code decides what follows.
    if (result != EAPOL_SUPP_RESULT_SUCCESS && supp_wps_handle_eapol_end(iface) > 0) return;
    // Set only for the expected kind of failure and cleared on success, so it always describes the
    // latest result.
    iface->eapol_failed = result == EAPOL_SUPP_RESULT_EXPECTED_FAILURE;
    if (result != EAPOL_SUPP_RESULT_SUCCESS) {
        // A failed authentication gives up on the AP soon.
        supplicant_req_auth_timeout(iface, 2, 0);
        return;
    }
    remember_keys(iface);
    // A driver that runs the 4-way handshake itself needs the PMK, the start of the EAP
    // keying material; the connection is then complete as far as the supplicant goes.
    // Fast transition and Suite B derive their PMK otherwise.
    const int km = iface->key_mgmt;
    if (!(iface->drv_flags & WPA_DRIVER_FLAGS_4WAY_HANDSHAKE) || !supp_key_mgmt_8021x(km) ||
        (static_cast<uint32_t>(km) & WPA_KEY_MGMT_MASK_FT_OR_SUITE_B) != 0)
        return;
    // Tries a 32-byte PMK first and falls back to 16 bytes when the state machine cannot give 32.
    uint8_t pmk[32];
    size_t pmk_len = sizeof(pmk);
    if (eapol_supp_get_key(iface->eapol, pmk, pmk_len) != 0) {
        pmk_len = 16;
        if (eapol_supp_get_key(iface->eapol, pmk, pmk_len) != 0) return;
    }
    // Installed as WPA_ALG_PMK without an address or key index, for the driver's own handshake.
    wpa_drv_set_key(iface, WPA_ALG_PMK, nullptr, 0, 0, nullptr, 0, pmk, pmk_len);
    explicit_bzero(pmk, sizeof(pmk));
    // The pending scan and authentication timeout are cancelled before the state becomes
    // WPA_COMPLETED, so neither can end the connection that has just been made.
    supplicant_cancel_scan(iface);
    supplicant_cancel_auth_timeout(iface);
    supplicant_set_state(iface, WPA_COMPLETED);
}

// With 802.1X key management EAPOL is followed by the 4-way handshake; with any other the
// connection counts as complete here.
void eapol_done(void *ctx) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    wpa_msg_iface(iface, MSG_DEBUG, "WPA: EAPOL processing complete");
    if (supp_key_mgmt_8021x(iface->key_mgmt)) {
        supplicant_set_state(iface, WPA_4WAY_HANDSHAKE);
    } else {
        supplicant_cancel_auth_timeout(iface);
        supplicant_set_state(iface, WPA_COMPLETED);
    }
}

// Returns 0 when the frame was sent or deliberately skipped, and -1 otherwise.
int eapol_send(void *ctx, int type, const uint8_t *buf, size_t len) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    if (psk_like(iface->key_mgmt) || iface->key_mgmt == WPA_KEY_MGMT_NONE) return -1;
    // With a cached PMKSA in use the AP goes straight to the 4-way handshake: an
    // EAPOL-Start would make it run EAP all over. A network with EAP workarounds on sends
    // it anyway, for APs that wait for one.
    if (type == IEEE802_1X_TYPE_EAPOL_START && iface->wpa != nullptr &&
        wpa_sm_get_current_pmksa(iface->wpa) != nullptr && iface->current_ssid != nullptr &&
        iface->current_ssid->eap_workaround == 0)
        return 0;
    uint8_t dst[6];
    static const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
    // The destination is the associated BSSID, else a non-zero BSSID from the driver, else the
    // source of the last EAPOL frame received.
    if (memcmp(iface->bssid, zero, 6) != 0) {
        memcpy(dst, iface->bssid, 6);
    } else if (iface->driver != nullptr && iface->driver->get_bssid != nullptr &&
               iface->driver->get_bssid(iface->drv_priv, dst) == 0 && memcmp(dst, zero, 6) != 0) {
        // the driver's BSSID
    } else {
        memcpy(dst, iface->last_eapol_src, 6);
    }
    // The body length goes into the 16-bit field of the 4-byte header, and 4 + len must stay
    // within 0xffff. Example: a 5-byte body gives a 9-byte frame with length bytes 0x00 0x05.
    if (len > 0xffff - 4) return -1;
    uint8_t *frame = static_cast<uint8_t *>(malloc(4 + len));
    if (frame == nullptr) return -1;
    frame[0] = static_cast<uint8_t>(iface->conf->eapol_version);
    frame[1] = static_cast<uint8_t>(type);
    frame[2] = static_cast<uint8_t>(len >> 8);
    frame[3] = static_cast<uint8_t>(len);
    if (len > 0) memcpy(frame + 4, buf, len);
    int ret = supplicant_eapol_tx(iface->l2, dst, ETH_P_EAPOL, frame, 4 + len);
    free(frame);
    return ret < 0 ? -1 : 0;
}

void set_config_blob(void *ctx, wpa_config_blob *blob) {
    wpa_config_set_blob(static_cast<wpa_iface *>(ctx)->conf, blob);
}

const wpa_config_blob *get_config_blob(void *ctx, const char *name) {
    return wpa_config_get_blob(static_cast<wpa_iface *>(ctx)->conf, name);
}

void eap_param_needed(void *ctx, int field, const char *default_txt) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    wpa_network *ssid = iface->current_ssid;
    if (ssid == nullptr) return;
    // Field 9 is EXT_CERT_CHECK; marking it pending is what lets supplicant_ctrl_rsp_handle accept
    // a later "good" or "bad" answer.
    if (field == 9) ssid->pending_ext_cert_check = 1;
    const char *txt = nullptr;
    const char *name = supplicant_ctrl_req_to_string(field, default_txt, &txt);
    // An unknown field code, or one with no prompt from either the table or the method, produces
    // no request.
    if (name == nullptr) return;
    wpa_msg_iface_ctrl(iface, MSG_INFO, "CTRL-EVENT-EAP-STATUS status='%s' parameter='%s'",
                       "eap parameter needed", name);
    supp_send_ctrl_req(iface, ssid, name, txt);
}

// The port's authorisation goes to the driver, which lets data frames pass only then.
// With the interface running an access point the port belongs to the AP's stations.
void port_cb(void *ctx, int authorized) {
    // Only the station side's port reaches the driver, and only when the back end offers
    // set_supp_port.
    auto *iface = static_cast<wpa_iface *>(ctx);
    if (iface->ap_iface != nullptr) return;
    if (iface->driver != nullptr && iface->driver->set_supp_port != nullptr)
        iface->driver->set_supp_port(iface->drv_priv, authorized);
}

void aborted_cached(void *ctx) {
    wpa_sm_abort_cached_pmksa(static_cast<wpa_iface *>(ctx)->wpa);
}

// Dynamic WEP keys of 802.1X without WPA.
int set_wep_key(void *ctx, int unicast, int keyidx, const uint8_t *key, size_t keylen) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    if (iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA) {
        // A 5-byte key is taken as WEP40 and any other length as WEP104; the ciphers are recorded
        // only for 802.1X without WPA.
        const int cipher = keylen == 5 ? WPA_CIPHER_WEP40 : WPA_CIPHER_WEP104;
        if (unicast)
            iface->pairwise_cipher = cipher;
        else
            iface->group_cipher = cipher;
    }
    // A unicast key is bound to the associated BSSID, while a broadcast key has no address.
    return wpa_drv_set_key(iface, WPA_ALG_WEP, unicast ? iface->bssid : nullptr, keyidx, unicast, nullptr, 0,
                           key, keylen);
}

void cert_cb(void *ctx, int depth, const char *subject, const char *altsubject[], int num_altsubject,
             const char *cert_hash, const wpa_buf *cert) {
    auto *iface = static_cast<wpa_iface *>(ctx);
    wpa_msg_iface(iface, MSG_INFO, "CTRL-EVENT-EAP-PEER-CERT depth=%d subject='%s'%s%s", depth,
                  subject != nullptr ? subject : "", cert_hash != nullptr ? " hash=" : "",
                  cert_hash != nullptr ? cert_hash : "");
    if (cert != nullptr) {
        const size_t len = wpa_buf_len(cert);
        std::string hex;
        hex.reserve(2 * len);
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < len; i++) {
            hex += digits[wpa_buf_head(cert)[i] >> 4];
            hex += digits[wpa_buf_head(cert)[i] & 15];
        }
        // Only the control-interface message carries the whole certificate as hex; the first
        // message has just the subject and hash.
        wpa_msg_iface_ctrl(iface, MSG_INFO, "CTRL-EVENT-EAP-PEER-CERT depth=%d subject='%s' cert=%s", depth,
                           subject != nullptr ? subject : "", hex.c_str());
    }
    for (int i = 0; i < num_altsubject; i++)
        wpa_msg_iface(iface, MSG_INFO, "CTRL-EVENT-EAP-PEER-ALT depth=%d %s", depth, altsubject[i]);
}

void status_cb(void *ctx, const char *status, const char *parameter) {
    wpa_msg_iface_ctrl(ctx, MSG_INFO, "CTRL-EVENT-EAP-STATUS status='%s' parameter='%s'", status, parameter);
}

void set_anon_id(void *ctx, const uint8_t *id, size_t len) {
    // The identity is stored in the current network as hex digits, or as the literal text "NULL"
    // when the method passes no identity.
    auto *iface = static_cast<wpa_iface *>(ctx);
    if (iface->current_ssid == nullptr) return;
    std::string hex;
    if (id == nullptr) {
        hex = "NULL";
    } else {
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < len; i++) {
            hex += digits[id[i] >> 4];
            hex += digits[id[i] & 15];
        }
    }
    wpa_config_set_network_field(iface->current_ssid, "anonymous_identity", hex.c_str(), 0);
}

void rsp_ready_timeout(void *eloop_ctx, void *) {
    supplicant_ctrl_rsp_ready(static_cast<wpa_iface *>(eloop_ctx));
}

// The old secret is wiped before it is freed; if strdup fails the field is left null with length
// 0.
void replace_text(wpa_text *t, const char *value) {
    if (t->data != nullptr) explicit_bzero(t->data, t->len);
    free(t->data);
    t->len = strlen(value);
    t->data = reinterpret_cast<uint8_t *>(strdup(value));
    if (t->data == nullptr) t->len = 0;
}

} // namespace

// A replaceable hook that defaults to l2_packet_send; eapol_send sends every EAPOL frame through
// it.
int (*supplicant_eapol_tx)(l2_packet_data *l2, const uint8_t *dst, uint16_t proto, const uint8_t *buf,
                           size_t len) = l2_packet_send;

int supplicant_init_eapol(wpa_iface *iface) {
    // calloc leaves every callback that is not set below null.
    auto *ctx = static_cast<eapol_supp_callbacks *>(calloc(1, sizeof(eapol_supp_callbacks)));
    if (ctx == nullptr) return -1;
    ctx->ctx = iface;
    ctx->msg_ctx = iface;
    ctx->eapol_send_ctx = iface;
    ctx->cb_ctx = iface;
    ctx->cb = eapol_cb;
    ctx->eapol_done_cb = eapol_done;
    ctx->eapol_send = eapol_send;
    ctx->set_config_blob = set_config_blob;
    ctx->get_config_blob = get_config_blob;
    ctx->opensc_engine_path = iface->conf->opensc_engine_path;
    ctx->pkcs11_engine_path = iface->conf->pkcs11_engine_path;
    ctx->pkcs11_module_path = iface->conf->pkcs11_module_path;
    ctx->openssl_ciphers = iface->conf->openssl_ciphers;
    ctx->eap_param_needed = eap_param_needed;
    ctx->port_cb = port_cb;
    ctx->aborted_cached = aborted_cached;
    ctx->set_wep_key = set_wep_key;
    ctx->cert_cb = cert_cb;
    ctx->status_cb = status_cb;
    ctx->set_anon_id = set_anon_id;
    ctx->wps = iface->wps;
    iface->eapol = eapol_supp_create(ctx);
    // The table is freed here only when creation fails.
    if (iface->eapol == nullptr) {
        free(ctx);
        return -1;
    }
    return 0;
}

void supplicant_deinit_eapol(wpa_iface *iface) {
    // The keys are forgotten and the pending response timeout is cancelled before destruction, so
    // rsp_ready_timeout can never run against a destroyed or null state machine.
    supplicant_forget_eap_keys(iface->ifname);
    eloop_cancel_timeout(rsp_ready_timeout, iface, nullptr);
    eapol_supp_destroy(iface->eapol);
    iface->eapol = nullptr;
}

// Returns 0 for a name not in the table; field must not be null.
int supplicant_ctrl_req_from_string(const char *field) {
    for (int i = 1; i < NUM_CTRL_REQS; i++)
        if (strcmp(field, ctrl_reqs[i].name) == 0) return i;
    return 0;
}

// Returns null, leaving *txt untouched, for codes outside 1 to 9. Example: field 5 (OTP) has no
// prompt of its own, so *txt becomes default_txt, and a null default_txt returns null.
const char *supplicant_ctrl_req_to_string(int field, const char *default_txt, const char **txt) {
    if (field <= 0 || field >= NUM_CTRL_REQS) return nullptr;
    *txt = ctrl_reqs[field].prompt != nullptr ? ctrl_reqs[field].prompt : default_txt;
    if (*txt == nullptr) return nullptr;
    return ctrl_reqs[field].name;
}

void supp_send_ctrl_req(wpa_iface *iface, wpa_network *ssid, const char *field_name, const char *txt) {
    // The extra 100 bytes cover the field name, the network id and the fixed text; the SSID bytes
    // are appended raw and unescaped after the formatted part.
    const size_t buflen = strlen(txt) + ssid->ssid.len + 100;
    char *buf = static_cast<char *>(malloc(buflen));
    if (buf == nullptr) return;
    int len = snprintf(buf, buflen, "%s-%d:%s needed for SSID ", field_name, ssid->id, txt);
    if (len < 0 || static_cast<size_t>(len) >= buflen) {
        free(buf);
        return;
    }
    if (ssid->ssid.data != nullptr && static_cast<size_t>(len) + ssid->ssid.len < buflen) {
        memcpy(buf + len, ssid->ssid.data, ssid->ssid.len);
        len += static_cast<int>(ssid->ssid.len);
        buf[len] = '\0';
    }
    wpa_msg_iface(iface, MSG_INFO, "CTRL-REQ-%s", buf);
    free(buf);
}

// Each case number is a ctrl_reqs index. An answer that is stored marks the current network for
// reassociation, except OTP, SIM and PSK_PASSPHRASE, which return early.
int supplicant_ctrl_rsp_handle(wpa_iface *iface, wpa_network *ssid, const char *field, const char *value) {
    switch (supplicant_ctrl_req_from_string(field)) {
    case 1:
        replace_text(&ssid->identity, value);
        ssid->pending_req_identity = 0;
        break;
    case 2:
        replace_text(&ssid->password, value);
        ssid->password_hashed = 0;
        ssid->pending_req_password = 0;
        break;
    case 3:
        replace_text(&ssid->new_password, value);
        ssid->pending_req_new_password = 0;
        break;
    case 4:
        replace_text(&ssid->pin, value);
        ssid->pending_req_pin = 0;
        break;
    case 5:
        replace_text(&ssid->otp, value);
        free(ssid->pending_req_otp);
        ssid->pending_req_otp = nullptr;
        ssid->pending_req_otp_len = 0;
        return 0;
    case 6:
        replace_text(&ssid->private_key_passwd, value);
        ssid->pending_req_passphrase = 0;
        break;
    case 7:
        replace_text(&ssid->sim_answer, value);
        return 0;
    case 8:
        // The answer is written as in the configuration: a quoted passphrase or 64 hex digits.
        if (wpa_config_set_network_field(ssid, "psk", value, 0) < 0) return -1;
        ssid->mem_only_psk = 1;
        wpa_config_update_psk(ssid);
        // A network skipped for want of its key can be chosen now.
        if (iface->wpa_state == WPA_SCANNING && !iface->scanning && iface->scan_work == nullptr)
            supplicant_req_scan(iface, 0, 0);
        return 0;
    case 9:
        // Accepted only after eap_param_needed raised the request; "good" stores 2, "bad" stores
        // 3, and any other value is rejected.
        if (ssid->pending_ext_cert_check != 1) return -1;
        if (strcmp(value, "good") == 0)
            ssid->pending_ext_cert_check = 2;
        else if (strcmp(value, "bad") == 0)
            ssid->pending_ext_cert_check = 3;
        else
            return -1;
        break;
    default:
        return -1;
    }
    if (ssid == iface->current_ssid) iface->reassociate = 1;
    return 0;
}

void supplicant_ctrl_rsp_ready(wpa_iface *iface) {
    eapol_supp_ctrl_response_ready(iface->eapol);
}

// The 0-s timeout that lets the control command's reply go out before the kept request
// runs again.
void supplicant_ctrl_rsp_schedule(wpa_iface *iface) {
    // Cancelling first makes repeated calls leave exactly one pending timeout.
    eloop_cancel_timeout(rsp_ready_timeout, iface, nullptr);
    eloop_register_timeout(0, 0, rsp_ready_timeout, iface, nullptr);
}

bool supplicant_last_eap_keys(const char *ifname, std::string *msk, std::string *emsk,
                              std::string *session_id) {
    // The strings are copied out under the lock, so the caller never holds a pointer into the map.
    std::lock_guard<std::mutex> lock(keys_mutex);
    auto it = last_keys.find(ifname);
    if (it == last_keys.end()) return false;
    *msk = it->second.msk;
    *emsk = it->second.emsk;
    *session_id = it->second.session_id;
    return true;
}

void supplicant_forget_eap_keys(const char *ifname) {
    // Forgetting a name that has no entry does nothing.
    std::lock_guard<std::mutex> lock(keys_mutex);
    auto it = last_keys.find(ifname);
    if (it != last_keys.end()) wipe_keys(it);
}
