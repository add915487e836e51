// Registrar side of a run: M2, M2D, M4, M6, M8, WSC_ACK and WSC_NACK out; M1, M3, M5, M7,
// WSC_NACK and WSC_Done in. An access point hands its network to the enrollee in M8; a
// station registrar reads (and may replace) an access point's settings with its AP PIN.
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/wps/wps_crypto.h"
#include "wireless/wps/wps_i.h"
#include "wireless/wps/wps_registrar_i.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace {

// The push-button password, in the same form as a PIN: eight ASCII '0' characters. take_password
// copies it into the run when the run is a push-button run.
const uint8_t kPushButtonPin[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};

// Reads a two-byte big-endian attribute value. For example, the bytes 0x01 0x02 give 0x0102.
uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Keeps only the low byte of the callback's result. Without a callback, the RF Bands attribute is
// built with 0.
uint8_t rf_bands(const wps_session *s) {
    const wps_device_context *wps = s->wps;
    return wps->rf_band_cb != nullptr ? static_cast<uint8_t>(wps->rf_band_cb(wps->cb_ctx) & 0xff) : 0;
}

// The attributes that describe us in M2 and M2D, from the flags to RF Bands.
int build_description(const wps_session *s, wpa_buf *msg) {
    // The builders are chained with ||, so the first one that fails stops the chain and gives -1.
    // The attributes after it are not appended.
    const wps_device_context *wps = s->wps;
    return wps_build_auth_type_flags(msg) || wps_build_encr_type_flags(msg) ||
                   wps_build_conn_type_flags(msg) || wps_build_config_methods(msg, wps->config_methods) ||
                   wps_build_device_attrs(&wps->dev, msg) ||
                   wps_build_rf_bands(&wps->dev, msg, rf_bands(s)) || wps_build_assoc_state(msg)
               ? -1
               : 0;
}

// Takes the device password of the run into the run; false when none is known.
bool take_password(wps_session *s) {
    // The password stays in the run until wps_session_destroy or the next call, and reg_success_cb
    // receives it at WSC_Done.
    const uint8_t *pw;
    size_t len = 0;
    // A push-button run (s->pbc, set in handle_m1 or at creation) never asks the registrar for a
    // PIN.
    if (s->pbc) {
        pw = kPushButtonPin;
        len = sizeof(kPushButtonPin);
    } else {
        // The PIN is looked up by the enrollee's UUID from M1. When there is none, build_m2 falls
        // back to M2D.
        pw = wps_registrar_get_pin(s->wps->registrar, s->uuid_e, &len);
        if (pw == nullptr) return false;
        // Password IDs of 16 and above pass password_id_supported, but they are sent back in M2 as
        // DEV_PW_DEFAULT.
        if (s->dev_pw_id >= 16) s->dev_pw_id = DEV_PW_DEFAULT;
    }
    // Asks for at least one byte, so a zero-length PIN still gives a non-null buffer and the run
    // still counts as having a password.
    auto *copy = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
    if (copy == nullptr) return false;
    memcpy(copy, pw, len);
    // The previous password is wiped before it is freed. It is replaced only after the new copy
    // exists, so a failed malloc leaves the old one in place.
    if (s->dev_password != nullptr) explicit_bzero(s->dev_password, s->dev_password_len);
    free(s->dev_password);
    s->dev_password = copy;
    s->dev_password_len = len;
    return true;
}

wpa_buf *build_m2d(wps_session *s) {
    // A registrar nonce is drawn only while nonce_r is still all zero. A later M2D, or one sent
    // after M2 failed to find a PIN, keeps the same nonce, which the enrollee's reply must echo.
    static const uint8_t zero[WPS_NONCE_LEN] = {};
    if (memcmp(s->nonce_r, zero, WPS_NONCE_LEN) == 0 && wps_random(s->nonce_r, WPS_NONCE_LEN) != 0)
        return nullptr;
    uint16_t err = s->config_error;
    // The setup-locked error only fills an empty slot. An error already chosen, such as the
    // multiple-PBC error from handle_m1, is kept.
    if (err == WPS_CFG_NO_ERROR && s->wps->ap && s->wps->ap_setup_locked) err = WPS_CFG_SETUP_LOCKED;
    wpa_buf *msg = wps_start_msg(WPS_M2D);
    if (msg == nullptr) return nullptr;
    if (wps_build_enrollee_nonce(msg, s->nonce_e) || wps_build_registrar_nonce(msg, s->nonce_r) ||
        wps_build_uuid_r(msg, s->uuid_r) || build_description(s, msg) || wps_build_config_error(msg, err) ||
        wps_build_os_version(&s->wps->dev, msg) || wps_put_wfa_extension(msg, 0, nullptr, 0))
        return wps_drop_msg(msg);
    // The run now waits for the enrollee's acknowledgement of M2D instead of M3.
    s->state = RECV_M2D_ACK;
    return msg;
}

wpa_buf *build_m2(wps_session *s) {
    // A run without a registrar state cannot pick a password, so it sends nothing.
    wps_registrar_state *reg = s->wps->registrar;
    if (reg == nullptr) return nullptr;
    if (!take_password(s)) {
        // The owner is told that a PIN is needed for this UUID and device, so it can supply one
        // for a later attempt. The enrollee gets M2D meanwhile.
        if (reg->cb.pin_needed_cb != nullptr) reg->cb.pin_needed_cb(reg->cb.cb_ctx, s->uuid_e, &s->peer_dev);
        return build_m2d(s);
    }
    // Each M2 draws a fresh registrar nonce. handle_wsc_msg rejects any later message that does
    // not echo it.
    if (wps_random(s->nonce_r, WPS_NONCE_LEN) != 0) return nullptr;
    wpa_buf *msg = wps_start_msg(WPS_M2);
    if (msg == nullptr) return nullptr;
    // The keys are derived right after our public key is appended, and before any attribute that
    // needs them. The Authenticator is appended last.
    if (wps_build_enrollee_nonce(msg, s->nonce_e) || wps_build_registrar_nonce(msg, s->nonce_r) ||
        wps_build_uuid_r(msg, s->uuid_r) || wps_build_public_key(s, msg) || wps_derive_keys(s) ||
        build_description(s, msg) || wps_build_config_error(msg, WPS_CFG_NO_ERROR) ||
        wps_build_dev_password_id(msg, s->dev_pw_id) || wps_build_os_version(&s->wps->dev, msg) ||
        wps_put_wfa_extension(msg, 0, nullptr, 0) || wps_build_authenticator(s, msg))
        return wps_drop_msg(msg);
    // From here on, the enrollee's messages are checked with the keys derived above.
    s->state = RECV_M3;
    return msg;
}

// M4 and M6: one secret nonce of ours encrypted, which proves one half of the password.
wpa_buf *build_m4_m6(wps_session *s, uint8_t type) {
    // M4 also commits to both halves: it derives psk1/psk2 from the password and draws s->snonce,
    // which holds two secret nonces back to back. M6 reuses the second of them without drawing
    // again.
    const bool m4 = type == WPS_M4;
    uint8_t hash1[WPS_HASH_LEN], hash2[WPS_HASH_LEN];
    if (m4) {
        // M4 without a password in the run fails here. build_m2 always stored one before reaching
        // this state.
        if (s->dev_password == nullptr || wps_derive_psk(s, s->dev_password, s->dev_password_len) != 0 ||
            wps_random(s->snonce, sizeof(s->snonce)) != 0 ||
            wps_compute_hash(s, s->snonce, s->psk1, hash1) != 0 ||
            wps_compute_hash(s, s->snonce + WPS_SECRET_NONCE_LEN, s->psk2, hash2) != 0)
            return nullptr;
    }
    // The plaintext holds the secret nonce and the key-wrap authenticator. It is wiped when freed,
    // on both the error and the success path.
    wpa_buf *plain = wpa_buf_alloc(200);
    if (plain == nullptr) return nullptr;
    // The offset selects the half: M4 sends bytes 0 to WPS_SECRET_NONCE_LEN-1 of snonce as
    // R-SNonce1, and M6 sends the following WPS_SECRET_NONCE_LEN bytes as R-SNonce2.
    int ret = wps_build_attr(plain, m4 ? ATTR_R_SNONCE1 : ATTR_R_SNONCE2,
                             s->snonce + (m4 ? 0 : WPS_SECRET_NONCE_LEN), WPS_SECRET_NONCE_LEN);
    if (ret == 0) ret = wps_build_key_wrap_auth(s, plain);
    wpa_buf *msg = ret == 0 ? wps_start_msg(type) : nullptr;
    // R-Hash1 and R-Hash2 go only into M4. The enrollee checks each revealed secret nonce against
    // them later.
    if (msg == nullptr || wps_build_enrollee_nonce(msg, s->nonce_e) ||
        (m4 && (wps_build_attr(msg, ATTR_R_HASH1, hash1, WPS_HASH_LEN) ||
                wps_build_attr(msg, ATTR_R_HASH2, hash2, WPS_HASH_LEN))) ||
        wps_build_encr_settings(s, msg, plain) || wps_put_wfa_extension(msg, 0, nullptr, 0) ||
        wps_build_authenticator(s, msg)) {
        wpa_buf_clear_free(plain);
        return wps_drop_msg(msg);
    }
    wpa_buf_clear_free(plain);
    if (m4) {
        s->state = RECV_M5;
    } else {
        // The enrollee now knows the first half of the PIN.
        s->pin_revealed = 1;
        s->state = RECV_M7;
    }
    return msg;
}

// The attributes of one network: Network Index 1, SSID, types, key and MAC address.
int build_network(wpa_buf *msg, const uint8_t *ssid, size_t ssid_len, uint16_t auth, uint16_t encr,
                  const uint8_t *key, size_t key_len, const uint8_t *mac) {
    // The Network Index is always 1, so each call describes exactly one network.
    return wps_build_attr_u8(msg, ATTR_NETWORK_INDEX, 1) || wps_build_attr(msg, ATTR_SSID, ssid, ssid_len) ||
                   wps_build_attr_be16(msg, ATTR_AUTH_TYPE, auth) ||
                   wps_build_attr_be16(msg, ATTR_ENCR_TYPE, encr) ||
                   wps_build_attr(msg, ATTR_NETWORK_KEY, key, key_len) || wps_build_mac_addr(msg, mac)
               ? -1
               : 0;
}

// Writes two lowercase hex digits per byte and no terminator, so out needs exactly 2*len bytes.
// For example, 0x3a becomes '3' 'a'.
void to_hex(const uint8_t *in, size_t len, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
}

// The Credential an access point gives the enrollee.
int build_ap_credential(wps_session *s, wpa_buf *plain) {
    // The credential is built in two layers. The network attributes go into a scratch buffer, and
    // that buffer becomes the body of one Credential attribute in plain.
    const wps_device_context *wps = s->wps;
    const wps_registrar_state *reg = wps->registrar;
    uint16_t auth, encr;
    // Picks the strongest authentication type the enrollee and we share: WPA2-PSK, then WPA-PSK,
    // then open. For example, WPAPSK|WPA2PSK gives WPA2-PSK. With none of the three, there is no
    // credential.
    if (s->auth_type & WPS_AUTH_WPA2PSK)
        auth = WPS_AUTH_WPA2PSK;
    else if (s->auth_type & WPS_AUTH_WPAPSK)
        auth = WPS_AUTH_WPAPSK;
    else if (s->auth_type & WPS_AUTH_OPEN)
        auth = WPS_AUTH_OPEN;
    else
        return -1;
    const bool psk = auth != WPS_AUTH_OPEN;
    if (psk) {
        // The cipher must be in the enrollee's set and in our set for the chosen version. For
        // example, with WPA2-PSK, encr_type TKIP|AES and encr_types_rsn containing AES, the
        // credential says AES.
        const uint16_t offered =
            s->encr_type & (auth == WPS_AUTH_WPA2PSK ? wps->encr_types_rsn : wps->encr_types_wpa);
        if (offered & WPS_ENCR_AES)
            encr = WPS_ENCR_AES;
        else if (offered & WPS_ENCR_TKIP)
            encr = WPS_ENCR_TKIP;
        else
            return -1;
    } else {
        // An open network is offered only to an enrollee that accepts no encryption.
        if (!(s->encr_type & WPS_ENCR_NONE)) return -1;
        encr = WPS_ENCR_NONE;
    }

    char hex[64];
    const uint8_t *key = nullptr;
    size_t key_len = 0;
    // Three key sources, in order. First, the raw PSK as 64 hex characters when the enrollee wants
    // it (use_psk_key, set in handle_m1). Second, the configured network key. Third, for a PSK
    // network, a per-enrollee key. force_per_enrollee_psk skips the first two.
    if (!reg->force_per_enrollee_psk && s->use_psk_key && wps->psk_set) {
        to_hex(wps->psk, sizeof(wps->psk), hex);
        key = reinterpret_cast<const uint8_t *>(hex);
        key_len = sizeof(hex);
    } else if (!reg->force_per_enrollee_psk && wps->network_key != nullptr) {
        key = wps->network_key;
        key_len = wps->network_key_len;
    } else if (psk) {
        // A key of this enrollee's own, which the owner learns when the run completes.
        if (!random_pool_is_ready()) return -1;
        // An older per-enrollee key from this run is wiped and replaced, so at most one is pending
        // in s->new_psk.
        if (s->new_psk != nullptr) explicit_bzero(s->new_psk, s->new_psk_len);
        free(s->new_psk);
        s->new_psk_len = 0;
        s->new_psk = static_cast<uint8_t *>(malloc(32));
        // 32 random bytes become a 64-character hex key, which fills hex exactly. handle_wsc_done
        // hands the bytes to new_psk_cb and wipes them.
        if (s->new_psk == nullptr || wps_random(s->new_psk, 32) != 0) return -1;
        s->new_psk_len = 32;
        to_hex(s->new_psk, 32, hex);
        key = reinterpret_cast<const uint8_t *>(hex);
        key_len = sizeof(hex);
    }

    wpa_buf *cred = wpa_buf_alloc(200);
    // An open network without a network key reaches this point with key null and key_len 0, and
    // gets an empty Network Key attribute.
    int ret = cred == nullptr ||
              build_network(cred, wps->ssid, wps->ssid_len, auth, encr, key, key_len, s->mac_addr_e) ||
              wps_build_attr(plain, ATTR_CRED, wpa_buf_head(cred), wpa_buf_len(cred));
    // The hex copy of the key is wiped whatever the outcome. The scratch buffer is wiped as it is
    // freed.
    explicit_bzero(hex, sizeof(hex));
    wpa_buf_clear_free(cred);
    return ret ? -1 : 0;
}

wpa_buf *build_m8(wps_session *s) {
    wpa_buf *plain = wpa_buf_alloc(500);
    if (plain == nullptr) return nullptr;
    int ret;
    // An access point builds a credential for the enrollee. A station registrar sends s->cred,
    // which handle_m7 filled from the access point's M7 and overwrote with new_ap_settings.
    if (s->wps->ap) {
        ret = build_ap_credential(s, plain);
    } else {
        const wps_credential_record &c = s->cred;
        ret =
            build_network(plain, c.ssid, c.ssid_len, c.auth_type, c.encr_type, c.key, c.key_len, c.mac_addr);
    }
    // The key-wrap authenticator must follow the settings inside the plaintext, because it is
    // computed over what precedes it.
    if (ret == 0) ret = wps_build_key_wrap_auth(s, plain);
    wpa_buf *msg = ret == 0 ? wps_start_msg(WPS_M8) : nullptr;
    if (msg == nullptr || wps_build_enrollee_nonce(msg, s->nonce_e) ||
        wps_build_encr_settings(s, msg, plain) || wps_put_wfa_extension(msg, 0, nullptr, 0) ||
        wps_build_authenticator(s, msg)) {
        wpa_buf_clear_free(plain);
        return wps_drop_msg(msg);
    }
    wpa_buf_clear_free(plain);
    // After M8, the only acceptable reply is WSC_Done. wps_registrar_get_msg sends WSC_ACK in this
    // state.
    s->state = RECV_DONE;
    return msg;
}

// ---- received messages ----

// A push-button run stops once a second enrollee showed up, unless the button was
// pressed for exactly this P2P device.
bool pbc_refused(wps_session *s) {
    const wps_registrar_state *reg = s->wps->registrar;
    // Only push-button runs are affected. force_pbc_overlap is set by handle_m1 when an overlap is
    // seen, so other runs already past M1 are refused at their next M3, M5 or M7.
    if (!s->pbc || !reg->force_pbc_overlap || wps_registrar_p2p_addr_matches(reg, s->p2p_dev_addr))
        return false;
    // The caller has already set SEND_WSC_NACK. This error is reported in the NACK and in the fail
    // event.
    s->config_error = WPS_CFG_MULTIPLE_PBC_DETECTED;
    return true;
}

bool password_id_supported(uint16_t id, bool pbc) {
    // Push button is accepted only while the registrar's button is active (reg->pbc).
    if (id == DEV_PW_PUSHBUTTON) return pbc;
    // IDs 3 to 15 are refused except the two named ones. For example, 7 is refused and answered
    // with M2D, while 0, 1, 2 and anything from 16 up pass.
    return !(id >= 3 && id <= 15 && id != DEV_PW_REGISTRAR_SPECIFIED && id != DEV_PW_P2PS_DEFAULT);
}

// M1: the enrollee introduces itself. false: the message is unusable.
bool handle_m1(wps_session *s, const wps_attribute_table *attr) {
    const wps_device_context *wps = s->wps;
    wps_registrar_state *reg = wps->registrar;
    // Every one of these attributes must be present. Without them the message is unusable, and
    // handle_wsc_msg ends the run with WPS_FAILURE instead of a NACK.
    if (attr->uuid_e == nullptr || attr->mac_addr == nullptr || attr->enrollee_nonce == nullptr ||
        attr->public_key == nullptr || attr->public_key_len == 0 || attr->auth_type_flags == nullptr ||
        attr->encr_type_flags == nullptr || attr->conn_type_flags == nullptr ||
        attr->config_methods == nullptr || attr->wps_state == nullptr || attr->assoc_state == nullptr ||
        attr->dev_password_id == nullptr || attr->config_error == nullptr || attr->os_version == nullptr ||
        attr->rf_bands == nullptr)
        return false;
    memcpy(s->uuid_e, attr->uuid_e, WPS_UUID_LEN);
    memcpy(s->mac_addr_e, attr->mac_addr, 6);
    memcpy(s->nonce_e, attr->enrollee_nonce, WPS_NONCE_LEN);
    // A repeated M1 replaces the enrollee's public key, and the old buffer is freed first.
    wpa_buf_free(s->dh_pubkey_e);
    s->dh_pubkey_e = wpa_buf_alloc_copy(attr->public_key, attr->public_key_len);
    if (s->dh_pubkey_e == nullptr) return false;

    uint16_t auth = be16(attr->auth_type_flags);
    // An enrollee that names WPA2 and WPA-PSK can do WPA2-PSK as well.
    if ((auth & WPS_AUTH_WPA2) && (auth & WPS_AUTH_WPAPSK) && !(auth & WPS_AUTH_WPA2PSK))
        auth |= WPS_AUTH_WPA2PSK;
    // Types outside our own set are dropped. When nothing is left, our full set is used, so
    // auth_type and encr_type are never zero when our sets are not.
    auth &= wps->auth_types;
    s->auth_type = auth != 0 ? auth : wps->auth_types;
    const uint16_t encr = be16(attr->encr_type_flags) & wps->encr_types;
    s->encr_type = encr != 0 ? encr : wps->encr_types;

    const uint16_t methods = be16(attr->config_methods);
    // An enrollee without the Display method gets the raw PSK instead of a passphrase in its
    // credential.
    if (!(methods & WPS_CONFIG_DISPLAY)) s->use_psk_key = 1;
    s->peer_dev.config_methods = methods;
    memcpy(s->peer_dev.mac_addr, attr->mac_addr, 6);
    // The parsed device data goes to pin_needed_cb and, after WSC_Done, to
    // wps_registrar_add_device.
    if (wps_process_device_attrs(&s->peer_dev, attr) != 0 ||
        wps_process_rf_bands(&s->peer_dev, attr->rf_bands) ||
        wps_process_os_version(&s->peer_dev, attr->os_version))
        return false;
    // The ID is kept as received. take_password later maps values of 16 and above to
    // DEV_PW_DEFAULT.
    s->dev_pw_id = be16(attr->dev_password_id);

    // An unsupported password ID is not an error: the message is usable, and the enrollee gets
    // M2D.
    if (!password_id_supported(s->dev_pw_id, reg->pbc)) {
        s->state = SEND_M2D;
        return true;
    }
    if (s->dev_pw_id == DEV_PW_PUSHBUTTON) {
        // The button counts as pressed for another device when the registrar holds a nonzero P2P
        // address that differs from this run's.
        const bool p2p_other = !wps_registrar_p2p_addr_matches(reg, s->p2p_dev_addr) &&
                               memcmp(reg->p2p_dev_addr, "\0\0\0\0\0\0", 6) != 0;
        // A device whose P2P address matches the one the button was pressed for is never treated
        // as an overlap.
        if ((reg->force_pbc_overlap || wps_registrar_pbc_overlap(reg, s->uuid_e) || p2p_other) &&
            !wps_registrar_p2p_addr_matches(reg, s->p2p_dev_addr)) {
            // Two enrollees pushing at once: neither gets the network.
            s->state = SEND_M2D;
            s->config_error = WPS_CFG_MULTIPLE_PBC_DETECTED;
            wps_event_send_pbc_overlap(s->wps);
            wps_event_send_fail(s->wps, s->mac_addr_e, WPS_M1, WPS_CFG_MULTIPLE_PBC_DETECTED,
                                WPS_EI_NO_ERROR);
            // Setting the flag makes pbc_refused stop other push-button runs at their next
            // message, and makes any later push-button M1 hit this branch while the flag is set.
            reg->force_pbc_overlap = 1;
            return true;
        }
        // Recording the session lets wps_registrar_pbc_overlap detect a second enrollee, and lets
        // handle_wsc_done remove it.
        wps_registrar_add_pbc_session(reg, s->mac_addr_e, s->uuid_e);
        // From now on, take_password uses the push-button password instead of looking up a PIN.
        s->pbc = 1;
    }
    // These devices want the raw PSK, not a passphrase.
    if (!s->use_psk_key && s->peer_dev.manufacturer != nullptr && s->peer_dev.model_name != nullptr &&
        strncmp(s->peer_dev.manufacturer, "Apple ", 6) == 0 && strcmp(s->peer_dev.model_name, "AirPort") == 0)
        s->use_psk_key = 1;
    // The run continues with M2. build_m2 may still fall back to M2D when no password is found.
    s->state = SEND_M2;
    return true;
}

void handle_m3(wps_session *s, const wpa_buf *msg, const wps_attribute_table *attr) {
    // The state is set to NACK first, so every early return below answers with WSC_NACK and
    // handle_wsc_msg sends a fail event.
    s->state = SEND_WSC_NACK;
    if (pbc_refused(s)) return;
    if (wps_check_authenticator(s, attr->authenticator, msg) != 0) return;
    if (attr->e_hash1 == nullptr || attr->e_hash2 == nullptr) return;
    // E-Hash1 and E-Hash2 are kept until M5 and M7, whose secret nonces must reproduce them.
    memcpy(s->peer_hash1, attr->e_hash1, WPS_HASH_LEN);
    memcpy(s->peer_hash2, attr->e_hash2, WPS_HASH_LEN);
    s->state = SEND_M4;
}

// The decrypted settings of M5 or M7 with their table, after the enrollee's proof of
// one password half; null when anything fails (the state is then SEND_WSC_NACK).
wpa_buf *open_proof(wps_session *s, const wpa_buf *msg, const wps_attribute_table *attr, int part,
                    wps_attribute_table *eattr) {
    // The state is set to NACK first, as in handle_m3, so every failure below leaves the run
    // answering with WSC_NACK.
    s->state = SEND_WSC_NACK;
    if (pbc_refused(s)) return nullptr;
    if (wps_check_authenticator(s, attr->authenticator, msg) != 0) return nullptr;
    // The settings are decrypted with the run's keys. A message that fails to decrypt or parse
    // gets NACK without a config error being set here.
    wpa_buf *plain = wps_decrypt_settings(s, attr->encr_settings, attr->encr_settings_len);
    if (plain == nullptr) return nullptr;
    if (wps_parse_attributes(plain, eattr) != 0 ||
        wps_check_key_wrap_authenticator(s, plain, eattr->key_wrap_auth) != 0) {
        wpa_buf_clear_free(plain);
        return nullptr;
    }
    // Part 1 takes E-SNonce1 with psk1, and part 2 takes E-SNonce2 with psk2.
    const uint8_t *snonce = part == 1 ? eattr->e_snonce1 : eattr->e_snonce2;
    uint8_t hash[WPS_HASH_LEN];
    if (snonce == nullptr || wps_compute_hash(s, snonce, part == 1 ? s->psk1 : s->psk2, hash) != 0) {
        wpa_buf_clear_free(plain);
        return nullptr;
    }
    // The comparison takes the same time wherever the hashes differ.
    if (CRYPTO_memcmp(hash, part == 1 ? s->peer_hash1 : s->peer_hash2, WPS_HASH_LEN) != 0) {
        s->config_error = WPS_CFG_DEV_PASSWORD_AUTH_FAILURE;
        // A wrong second half means the enrollee guessed the first one: that PIN is burnt.
        if (part == 2) wps_registrar_invalidate_pin(s->wps->registrar, s->uuid_e);
        // The pwd-auth-fail event names which half, 1 or 2, did not match.
        wps_event_send_pwd_auth_fail(s->wps, 0, part, s->mac_addr_e);
        wpa_buf_clear_free(plain);
        return nullptr;
    }
    // The caller owns the buffer and frees it with wpa_buf_clear_free. The attributes in eattr are
    // read before that.
    return plain;
}

void handle_m5(wps_session *s, const wpa_buf *msg, const wps_attribute_table *attr) {
    wps_attribute_table eattr;
    // M5 carries nothing needed beyond the proof of the first half, so the plaintext is discarded
    // at once.
    wpa_buf *plain = open_proof(s, msg, attr, 1, &eattr);
    if (plain == nullptr) return;
    wpa_buf_clear_free(plain);
    s->state = SEND_M6;
}

// Hands an access point's settings to the owner as one Credential attribute.
int offer_ap_settings(wps_session *s) {
    const wps_device_context *wps = s->wps;
    // Without a credential callback there is no one to inform, and this counts as success.
    if (wps->cred_cb == nullptr) return 0;
    const wps_credential_record &c = s->cred;
    wpa_buf *body = wpa_buf_alloc(200);
    wpa_buf *cred = wpa_buf_alloc(220);
    int ret = -1;
    // The network attributes go into body, and body becomes the value of one Credential attribute
    // in cred. The callback gets both the parsed record and the encoded attribute.
    if (body != nullptr && cred != nullptr &&
        build_network(body, c.ssid, c.ssid_len, c.auth_type, c.encr_type, c.key, c.key_len, c.mac_addr) ==
            0 &&
        wps_build_attr(cred, ATTR_CRED, wpa_buf_head(body), wpa_buf_len(body)) == 0) {
        // cred_attr_len is non-zero only while the callback runs, and is reset afterwards.
        s->cred.cred_attr_len = static_cast<uint32_t>(wpa_buf_len(cred));
        ret = wps->cred_cb(wps->cb_ctx, &s->cred, wpa_buf_head(cred), wpa_buf_len(cred));
        s->cred.cred_attr_len = 0;
    }
    wpa_buf_clear_free(body);
    wpa_buf_clear_free(cred);
    return ret;
}

// The settings a station registrar learned or set, narrowed to one type each, to the owner.
void deliver_ap_settings(wps_session *s) {
    wps_credential_record &c = s->cred;
    // Keeps the strongest single type. For example, WPAPSK|WPA2PSK becomes WPA2-PSK and TKIP|AES
    // becomes AES. A value with neither bit, such as open or none, is left as it is.
    if (c.auth_type & WPS_AUTH_WPA2PSK)
        c.auth_type = WPS_AUTH_WPA2PSK;
    else if (c.auth_type & WPS_AUTH_WPAPSK)
        c.auth_type = WPS_AUTH_WPAPSK;
    if (c.encr_type & WPS_ENCR_AES)
        c.encr_type = WPS_ENCR_AES;
    else if (c.encr_type & WPS_ENCR_TKIP)
        c.encr_type = WPS_ENCR_TKIP;
    // The callback's result is not used here.
    offer_ap_settings(s);
}

void handle_m7(wps_session *s, const wpa_buf *msg, const wps_attribute_table *attr) {
    wps_attribute_table eattr;
    wpa_buf *plain = open_proof(s, msg, attr, 2, &eattr);
    if (plain == nullptr) return;
    wps_registrar_state *reg = s->wps->registrar;
    // Both halves are proven, so the PIN no longer counts as revealed. wps_session_destroy then
    // unlocks it instead of invalidating it, after the unlock and invalidate done here.
    s->pin_revealed = 0;
    wps_registrar_unlock_pin(reg, s->uuid_e);
    wps_registrar_invalidate_pin(reg, s->uuid_e);
    // An access point only needed the proof and answers with M8 carrying its credential.
    if (s->wps->ap) {
        wpa_buf_clear_free(plain);
        s->state = SEND_M8;
        return;
    }
    // A station registrar: the access point's current settings.
    const int parsed = wps_parse_ap_settings(&eattr, &s->cred);
    wpa_buf_clear_free(plain);
    // When the access point's settings cannot be parsed, the state from open_proof stays
    // SEND_WSC_NACK.
    if (parsed != 0) return;
    // The new settings replace SSID, types, key index and key. The MAC address stays as the access
    // point sent it in M7. M8 then carries the merged record.
    if (s->new_ap_settings != nullptr) {
        const wps_credential_record &n = *s->new_ap_settings;
        memcpy(s->cred.ssid, n.ssid, sizeof(s->cred.ssid));
        s->cred.ssid_len = n.ssid_len;
        s->cred.auth_type = n.auth_type;
        s->cred.encr_type = n.encr_type;
        s->cred.key_idx = n.key_idx;
        memcpy(s->cred.key, n.key, sizeof(s->cred.key));
        s->cred.key_len = n.key_len;
        s->state = SEND_M8;
        return;
    }
    // Only reading: the run ends here with the settings learned, narrowed to one type
    // each as at the end of a run that set them (a mixed-mode AP's WPA-PSK|WPA2-PSK and
    // TKIP|AES would leave the station with no single pairwise cipher).
    wps_registrar_pin_completed(reg);
    deliver_ap_settings(s);
}

wps_process_res handle_wsc_msg(wps_session *s, const wpa_buf *msg) {
    wps_attribute_table attr;
    // An unparsable message ends the run outright. A message without a type still gets a NACK.
    if (wps_parse_attributes(msg, &attr) != 0) return WPS_FAILURE;
    if (attr.msg_type == nullptr) {
        s->state = SEND_WSC_NACK;
        return WPS_CONTINUE;
    }
    const uint8_t type = *attr.msg_type;
    // Every message after M1 must echo the registrar nonce of this run. For example, an M3
    // carrying another run's nonce gives WPS_FAILURE without a NACK.
    if (type != WPS_M1 &&
        (attr.registrar_nonce == nullptr || memcmp(attr.registrar_nonce, s->nonce_r, WPS_NONCE_LEN) != 0))
        return WPS_FAILURE;
    switch (type) {
    case WPS_M1:
        // Each type is accepted only in the one state that expects it. A duplicate or out-of-order
        // message ends the run.
        if (s->state != RECV_M1 || !handle_m1(s, &attr)) return WPS_FAILURE;
        break;
    case WPS_M3:
        if (s->state != RECV_M3) return WPS_FAILURE;
        handle_m3(s, msg, &attr);
        break;
    case WPS_M5:
        if (s->state != RECV_M5) return WPS_FAILURE;
        handle_m5(s, msg, &attr);
        break;
    case WPS_M7:
        if (s->state != RECV_M7) return WPS_FAILURE;
        handle_m7(s, msg, &attr);
        break;
    default:
        return WPS_FAILURE;
    }
    // An M1 that led to M2D never reaches this path with the NACK state, so only failures of M3,
    // M5 and M7 are reported here, with the config error the handler set.
    if (s->state == SEND_WSC_NACK && type != WPS_M1)
        wps_event_send_fail(s->wps, s->mac_addr_e, type, s->config_error, s->error_indication);
    // The received message is kept because the Authenticator of our next message covers it.
    if (s->state != SEND_WSC_NACK && wps_session_keep_last_msg(s, msg) != 0) return WPS_FAILURE;
    return WPS_CONTINUE;
}

// Both nonces of the run and the given message type.
bool is_ours(const wps_session *s, const wps_attribute_table *attr, uint8_t type) {
    // The message type and both nonces must match, so a NACK or Done from another run is not
    // accepted.
    return attr->msg_type != nullptr && *attr->msg_type == type && attr->registrar_nonce != nullptr &&
           memcmp(attr->registrar_nonce, s->nonce_r, WPS_NONCE_LEN) == 0 && attr->enrollee_nonce != nullptr &&
           memcmp(attr->enrollee_nonce, s->nonce_e, WPS_NONCE_LEN) == 0;
}

wps_process_res handle_wsc_nack(wps_session *s, const wpa_buf *msg) {
    wps_attribute_table attr;
    // A NACK that does not match this run, or lacks a config error, ends the run without an event.
    if (wps_parse_attributes(msg, &attr) != 0 || !is_ours(s, &attr, WPS_WSC_NACK) ||
        attr.config_error == nullptr)
        return WPS_FAILURE;
    // The enrollee rejected the message we sent last.
    int rejected = 0;
    // The state tells which message we sent last. For example, waiting for M5 means our M4 was
    // rejected. In other states, no fail event is sent.
    switch (s->state) {
    case RECV_M3:
        rejected = WPS_M2;
        break;
    case RECV_M5:
        rejected = WPS_M4;
        break;
    case RECV_M7:
        rejected = WPS_M6;
        break;
    case RECV_DONE:
        rejected = WPS_M8;
        break;
    default:
        break;
    }
    // A matching NACK always ends the run as a failure, whatever state it arrived in.
    s->state = SEND_WSC_NACK;
    if (rejected != 0)
        wps_event_send_fail(s->wps, s->mac_addr_e, rejected, be16(attr.config_error), s->error_indication);
    return WPS_FAILURE;
}

wps_process_res handle_wsc_done(wps_session *s, const wpa_buf *msg) {
    wps_attribute_table attr;
    // WSC_Done counts only after M8, in RECV_DONE. Any other Done, or one that does not match the
    // run, is answered with NACK and a fail event.
    if (s->state != RECV_DONE || wps_parse_attributes(msg, &attr) != 0 || !is_ours(s, &attr, WPS_WSC_DONE)) {
        s->state = SEND_WSC_NACK;
        wps_event_send_fail(s->wps, s->mac_addr_e, WPS_WSC_DONE, s->config_error, s->error_indication);
        return WPS_FAILURE;
    }
    wps_registrar_state *reg = s->wps->registrar;
    wps_registrar_add_device(reg, &s->peer_dev, s->uuid_e);
    // A station registrar hands its settings to the owner here, after the access point confirmed
    // them. When M8 carried new settings, those are the ones delivered.
    if (!s->wps->ap) deliver_ap_settings(s);
    // The per-enrollee key from build_ap_credential reaches its owner only now, on success, and is
    // wiped right after.
    if (s->new_psk != nullptr) {
        if (reg->cb.new_psk_cb != nullptr)
            reg->cb.new_psk_cb(reg->cb.cb_ctx, s->mac_addr_e, s->p2p_dev_addr, s->new_psk, s->new_psk_len);
        explicit_bzero(s->new_psk, s->new_psk_len);
        free(s->new_psk);
        s->new_psk = nullptr;
        s->new_psk_len = 0;
    }
    if (reg->cb.reg_success_cb != nullptr)
        reg->cb.reg_success_cb(reg->cb.cb_ctx, s->mac_addr_e, s->uuid_e, s->dev_password,
                               s->dev_password_len);
    // A push-button run clears its PBC sessions and the button. The UUID is ignored for a while so
    // that its lingering Probe Requests do not count as a new push.
    if (s->pbc) {
        wps_registrar_remove_pbc_sessions(reg, s->uuid_e, s->p2p_dev_addr);
        wps_registrar_pbc_completed(reg);
        // Its Probe Requests may still show the button for a moment.
        wps_registrar_ignore_pbc_uuid(reg, s->uuid_e);
    } else {
        // A PIN run reports completion to the registrar instead.
        wps_registrar_pin_completed(reg);
    }
    wps_event_send_success(s->wps, s->mac_addr_e);
    return WPS_DONE;
}

} // namespace

wpa_buf *wps_registrar_get_msg(wps_session *s, wsc_op_code *op_code) {
    // Without a registrar state, there is nothing to send.
    if (s->wps->registrar == nullptr) return nullptr;
    wpa_buf *msg = nullptr;
    *op_code = WSC_MSG;
    switch (s->state) {
    case SEND_M2:
        msg = build_m2(s);
        break;
    case SEND_M2D:
        msg = build_m2d(s);
        break;
    case SEND_M4:
        msg = build_m4_m6(s, WPS_M4);
        break;
    case SEND_M6:
        msg = build_m4_m6(s, WPS_M6);
        break;
    case SEND_M8:
        msg = build_m8(s);
        break;
    // In RECV_DONE, after M8, the message sent is a WSC_ACK.
    case RECV_DONE:
        msg = wps_build_wsc_ack(s);
        *op_code = WSC_ACK;
        break;
    case SEND_WSC_NACK:
        msg = wps_build_wsc_nack(s);
        *op_code = WSC_NACK;
        break;
    default:
        // In states that only receive, there is nothing to send. The op code is left at WSC_MSG.
        return nullptr;
    }
    return msg;
}

wps_process_res wps_registrar_process_msg(wps_session *s, wsc_op_code op_code, const wpa_buf *msg) {
    // Without a registrar state, every message ends the run.
    if (s->wps->registrar == nullptr) return WPS_FAILURE;
    switch (op_code) {
    case WSC_MSG:
        return handle_wsc_msg(s, msg);
    case WSC_NACK:
        return handle_wsc_nack(s, msg);
    case WSC_Done:
        return handle_wsc_done(s, msg);
    default:
        return WPS_FAILURE;
    }
}
