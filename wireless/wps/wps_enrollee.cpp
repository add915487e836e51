// Enrollee side of a run: M1, M3, M5, M7 and WSC_Done out; M2, M2D, M4, M6, M8, WSC_ACK
// and WSC_NACK in. A station is the enrollee of push-button and PIN runs; an access point
// is the enrollee towards an outside registrar that knows its AP PIN.
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/crypto.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/wps/wps_crypto.h"
#include "wireless/wps/wps_i.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Config Methods of M1: an access point hides its push button while a PIN or a display
// is the way in, unless push button is asked for in M1.
uint16_t m1_config_methods(const wps_session *s) {
    uint16_t methods = s->wps->config_methods;
    // Example: an access point with methods 0x0284 and a PIN set sends 0x0284 & ~0x0680 = 0x0004;
    // a station's methods are never masked.
    if (s->wps->ap && !s->pbc_in_m1 && (s->dev_password_len > 0 || (methods & WPS_CONFIG_DISPLAY)))
        methods &= static_cast<uint16_t>(~WPS_CONFIG_PBC_BITS);
    return methods;
}

uint8_t m1_rf_bands(const wps_session *s) {
    const wps_device_context *wps = s->wps;
    if (wps->rf_band_cb != nullptr) {
        // Only the callback's low byte counts, and a zero result falls back to the device's
        // configured bands.
        const uint8_t bands = static_cast<uint8_t>(wps->rf_band_cb(wps->cb_ctx) & 0xff);
        if (bands != 0) return bands;
    }
    return wps->dev.rf_bands;
}

wpa_buf *build_m1(wps_session *s) {
    // A fresh enrollee nonce per M1; every later message must repeat it or handle_wsc_msg rejects
    // it.
    if (wps_random(s->nonce_e, WPS_NONCE_LEN) != 0) return nullptr;
    wpa_buf *msg = wps_start_msg(WPS_M1);
    if (msg == nullptr) return nullptr;
    const wps_device_context *wps = s->wps;
    const uint8_t state =
        wps->ap ? static_cast<uint8_t>(wps->wps_state) : static_cast<uint8_t>(WPS_STATE_NOT_CONFIGURED);
    // wps_build_public_key makes the key pair that wps_derive_keys finishes once M2 brings the
    // registrar's public key.
    if (wps_build_uuid_e(msg, s->uuid_e) || wps_build_mac_addr(msg, s->mac_addr_e) ||
        wps_build_enrollee_nonce(msg, s->nonce_e) || wps_build_public_key(s, msg) ||
        wps_build_auth_type_flags(msg) || wps_build_encr_type_flags(msg) || wps_build_conn_type_flags(msg) ||
        wps_build_config_methods(msg, m1_config_methods(s)) || wps_build_wps_state(msg, state) ||
        wps_build_device_attrs(&wps->dev, msg) || wps_build_rf_bands(&wps->dev, msg, m1_rf_bands(s)) ||
        wps_build_assoc_state(msg) || wps_build_dev_password_id(msg, s->dev_pw_id) ||
        wps_build_config_error(msg, WPS_CFG_NO_ERROR) || wps_build_os_version(&wps->dev, msg) ||
        wps_put_wfa_extension(msg, 0, nullptr, 0) || wps_build_vendor_ext_m1(&wps->dev, msg))
        return wps_drop_msg(msg);
    s->state = RECV_M2;
    return msg;
}

wpa_buf *build_m3(wps_session *s) {
    // Without a device password no M3 is built and the call returns null.
    if (s->dev_password == nullptr) return nullptr;
    if (wps_derive_psk(s, s->dev_password, s->dev_password_len) != 0) return nullptr;
    // An access point hands out its settings later in the run: its keys must come from a
    // pool that is ready.
    if (s->wps->ap && !random_pool_is_ready()) return nullptr;
    // One draw fills both secret nonces: the first half commits in E-Hash1 and is revealed in M5,
    // the second in E-Hash2 and M7.
    if (wps_random(s->snonce, sizeof(s->snonce)) != 0) return nullptr;
    // Both public keys go into each hash, so both must be present.
    if (s->dh_pubkey_e == nullptr || s->dh_pubkey_r == nullptr) return nullptr;
    uint8_t hash1[WPS_HASH_LEN], hash2[WPS_HASH_LEN];
    if (wps_compute_hash(s, s->snonce, s->psk1, hash1) != 0 ||
        wps_compute_hash(s, s->snonce + WPS_SECRET_NONCE_LEN, s->psk2, hash2) != 0)
        return nullptr;
    wpa_buf *msg = wps_start_msg(WPS_M3);
    if (msg == nullptr) return nullptr;
    // M3 names the registrar nonce; the Authenticator is appended last.
    if (wps_build_registrar_nonce(msg, s->nonce_r) ||
        wps_build_attr(msg, ATTR_E_HASH1, hash1, WPS_HASH_LEN) ||
        wps_build_attr(msg, ATTR_E_HASH2, hash2, WPS_HASH_LEN) || wps_put_wfa_extension(msg, 0, nullptr, 0) ||
        wps_build_authenticator(s, msg))
        return wps_drop_msg(msg);
    s->state = RECV_M4;
    return msg;
}

// The access point's current settings for M7.
int build_ap_settings(const wps_session *s, wpa_buf *plain) {
    const wps_device_context *wps = s->wps;
    uint16_t auth = wps->ap_auth_type;
    // The strongest single type is chosen: flags 0x0022 (WPA-PSK and WPA2-PSK) give 0x0020; flags
    // with none of the three stay as they are.
    if (auth & WPS_AUTH_WPA2PSK)
        auth = WPS_AUTH_WPA2PSK;
    else if (auth & WPS_AUTH_WPAPSK)
        auth = WPS_AUTH_WPAPSK;
    else if (auth & WPS_AUTH_OPEN)
        auth = WPS_AUTH_OPEN;
    uint16_t encr = wps->ap_encr_type;
    // For PSK types AES wins over TKIP: 0x000c becomes 0x0008; with open authentication the
    // encryption flags are sent unchanged.
    if (auth == WPS_AUTH_WPA2PSK || auth == WPS_AUTH_WPAPSK) {
        if (encr & WPS_ENCR_AES)
            encr = WPS_ENCR_AES;
        else if (encr & WPS_ENCR_TKIP)
            encr = WPS_ENCR_TKIP;
    }
    if (wps_build_attr(plain, ATTR_SSID, wps->ssid, wps->ssid_len) ||
        wps_build_mac_addr(plain, wps->dev.mac_addr) || wps_build_attr_be16(plain, ATTR_AUTH_TYPE, auth) ||
        wps_build_attr_be16(plain, ATTR_ENCR_TYPE, encr) ||
        wps_build_attr(plain, ATTR_NETWORK_KEY, wps->network_key,
                       wps->network_key ? wps->network_key_len : 0))
        return -1;
    return 0;
}

// M5 and M7: our secret nonce (and for M7 at an access point its settings) encrypted.
wpa_buf *build_m5_m7(wps_session *s, uint8_t type) {
    const bool m7 = type == WPS_M7;
    // The plaintext holds a secret nonce and maybe the network key, so every path frees it with
    // clearing.
    wpa_buf *plain = wpa_buf_alloc(500);
    if (plain == nullptr) return nullptr;
    int ret = wps_build_attr(plain, m7 ? ATTR_E_SNONCE2 : ATTR_E_SNONCE1,
                             s->snonce + (m7 ? WPS_SECRET_NONCE_LEN : 0), WPS_SECRET_NONCE_LEN);
    // A station's M7 carries only its secret nonce; only an access point adds its settings.
    if (ret == 0 && m7 && s->wps->ap) ret = build_ap_settings(s, plain);
    // The Key Wrap Authenticator covers the plaintext built so far and is added to it before
    // encryption.
    if (ret == 0) ret = wps_build_key_wrap_auth(s, plain);
    // An earlier failure leaves msg null and goes to the shared cleanup below.
    wpa_buf *msg = ret == 0 ? wps_start_msg(type) : nullptr;
    if (msg == nullptr || wps_build_registrar_nonce(msg, s->nonce_r) ||
        wps_build_encr_settings(s, msg, plain) || wps_put_wfa_extension(msg, 0, nullptr, 0) ||
        wps_build_authenticator(s, msg)) {
        wpa_buf_clear_free(plain);
        return wps_drop_msg(msg);
    }
    wpa_buf_clear_free(plain);
    if (m7) {
        // The outside registrar that now knows our settings joins the device list.
        if (s->wps->ap && s->wps->registrar != nullptr)
            wps_registrar_add_device(s->wps->registrar, &s->peer_dev, s->uuid_r);
        s->state = RECV_M8;
    } else {
        s->state = RECV_M6;
    }
    return msg;
}

wpa_buf *build_wsc_done(wps_session *s) {
    // WSC_Done repeats both nonces.
    wpa_buf *msg = wps_start_msg(WPS_WSC_DONE);
    if (msg == nullptr) return nullptr;
    if (wps_build_enrollee_nonce(msg, s->nonce_e) || wps_build_registrar_nonce(msg, s->nonce_r) ||
        wps_put_wfa_extension(msg, 0, nullptr, 0))
        return wps_drop_msg(msg);
    // An access point waits for the registrar's ACK before it reports success; a station reports
    // it now and is finished.
    if (s->wps->ap) {
        s->state = RECV_ACK;
    } else {
        wps_event_send_success(s->wps, s->peer_dev.mac_addr);
        s->state = WPS_FINISHED;
    }
    return msg;
}

// ---- received messages ----

// Sends the failure event for a rejected M4, M6 or M8.
void report_failure(wps_session *s, int msg_type) {
    // Only a handler that left the state at SEND_WSC_NACK caused a rejection; msg_type names the
    // message rejected.
    if (s->state == SEND_WSC_NACK)
        wps_event_send_fail(s->wps, s->peer_dev.mac_addr, msg_type, s->config_error, s->error_indication);
}

bool dev_pw_id_matches(uint16_t ours, uint16_t theirs) {
    // Ours DEFAULT and theirs REGISTRAR_SPECIFIED match, as do ours PUSHBUTTON and theirs DEFAULT;
    // ours PUSHBUTTON and theirs REGISTRAR_SPECIFIED do not.
    if (theirs == ours) return true;
    // A registrar may name registrar-specified for our default PIN, or the default for
    // registrar-specified and push button.
    if (theirs == DEV_PW_REGISTRAR_SPECIFIED && ours == DEV_PW_DEFAULT) return true;
    return theirs == DEV_PW_DEFAULT && (ours == DEV_PW_REGISTRAR_SPECIFIED || ours == DEV_PW_PUSHBUTTON);
}

void handle_m2(wps_session *s, const wpa_buf *msg, const wps_attribute_table *attr) {
    // Every early return below leaves a NACK to send; only the end of the checks moves on to
    // SEND_M3.
    s->state = SEND_WSC_NACK;
    if (attr->registrar_nonce == nullptr) return;
    // The registrar nonce is stored before any check, so whatever answers this M2, a NACK
    // included, can name it.
    memcpy(s->nonce_r, attr->registrar_nonce, WPS_NONCE_LEN);
    if (attr->enrollee_nonce == nullptr || memcmp(attr->enrollee_nonce, s->nonce_e, WPS_NONCE_LEN) != 0)
        return;
    if (attr->uuid_r == nullptr) return;
    memcpy(s->uuid_r, attr->uuid_r, WPS_UUID_LEN);
    if (attr->dev_password_id == nullptr || !dev_pw_id_matches(s->dev_pw_id, be16(attr->dev_password_id)))
        return;
    const wps_device_context *wps = s->wps;
    // At an access point only lock values 0 and 2 pass here, and a missing device password is
    // reported as setup locked as well.
    if (wps->ap && ((wps->ap_setup_locked != 0 && wps->ap_setup_locked != 2) || s->dev_password == nullptr)) {
        s->config_error = WPS_CFG_SETUP_LOCKED;
        return;
    }
    if (attr->public_key == nullptr || attr->public_key_len == 0) return;
    // With an out-of-band hash known, the first 20 bytes of the SHA-256 of the registrar's public
    // key must match it.
    if (s->peer_pubkey_hash_set) {
        uint8_t hash[32];
        const uint8_t *addr[1] = {attr->public_key};
        const size_t len[1] = {attr->public_key_len};
        if (crypto_sha256_vector(1, addr, len, hash) != 0 ||
            memcmp(hash, s->peer_pubkey_hash, WPS_OOB_PUBKEY_HASH_LEN) != 0) {
            s->config_error = WPS_CFG_PUBLIC_KEY_HASH_MISMATCH;
            return;
        }
    }
    // Any earlier registrar key is replaced.
    wpa_buf_free(s->dh_pubkey_r);
    s->dh_pubkey_r = wpa_buf_alloc_copy(attr->public_key, attr->public_key_len);
    if (s->dh_pubkey_r == nullptr) return;
    // Keys are derived before the Authenticator is checked, since the check needs the new AuthKey.
    if (wps_derive_keys(s) != 0) return;
    if (wps_check_authenticator(s, attr->authenticator, msg) != 0) return;
    // The registrar's device texts and primary type are required; missing ones fail the M2.
    if (wps_process_device_attrs(&s->peer_dev, attr) != 0) return;
    s->state = SEND_M3;
}

// Decrypts the Encrypted Settings and checks their Key Wrap Authenticator; the plaintext
// and its table, or null.
wpa_buf *open_settings(wps_session *s, const wps_attribute_table *attr, wps_attribute_table *eattr) {
    wpa_buf *plain = wps_decrypt_settings(s, attr->encr_settings, attr->encr_settings_len);
    if (plain == nullptr) return nullptr;
    // The plaintext is parsed before its Key Wrap Authenticator is checked; callers finish with
    // eattr before freeing the plaintext.
    if (wps_parse_attributes(plain, eattr) != 0 ||
        wps_check_key_wrap_authenticator(s, plain, eattr->key_wrap_auth)) {
        wpa_buf_clear_free(plain);
        return nullptr;
    }
    return plain;
}

// M4 (part 1) and M6 (part 2): the registrar proves its half of the device password.
void handle_m4_m6(wps_session *s, const wpa_buf *msg, const wps_attribute_table *attr, int part) {
    s->state = SEND_WSC_NACK;
    // The Authenticator is checked first, before anything of the message is stored.
    if (wps_check_authenticator(s, attr->authenticator, msg) != 0) return;
    if (part == 1) {
        // M4 brings both registrar hashes; M6 is checked against R-Hash2 kept from M4.
        if (attr->r_hash1 == nullptr || attr->r_hash2 == nullptr) return;
        memcpy(s->peer_hash1, attr->r_hash1, WPS_HASH_LEN);
        memcpy(s->peer_hash2, attr->r_hash2, WPS_HASH_LEN);
    }
    wps_attribute_table eattr;
    wpa_buf *plain = open_settings(s, attr, &eattr);
    if (plain == nullptr) return;
    const uint8_t *snonce = part == 1 ? eattr.r_snonce1 : eattr.r_snonce2;
    uint8_t hash[WPS_HASH_LEN];
    // The revealed secret nonce and our PSK half recompute the hash; a missing nonce or a failed
    // computation ends with a NACK and no event.
    const bool ok =
        snonce != nullptr && wps_compute_hash(s, snonce, part == 1 ? s->psk1 : s->psk2, hash) == 0;
    wpa_buf_clear_free(plain);
    if (!ok) return;
    // Compared in constant time; a mismatch sends the password failure event with the part, 1 or
    // 2.
    if (CRYPTO_memcmp(hash, part == 1 ? s->peer_hash1 : s->peer_hash2, WPS_HASH_LEN) != 0) {
        s->config_error = WPS_CFG_DEV_PASSWORD_AUTH_FAILURE;
        wps_event_send_pwd_auth_fail(s->wps, 1, part, s->peer_dev.mac_addr);
        return;
    }
    // AP PIN success is only reported after the second half has matched.
    if (part == 2 && s->wps->ap) wps_event_send_ap_pin_success(s->wps);
    s->state = part == 1 ? SEND_M5 : SEND_M7;
}

// Hands one credential to the owner; 0 taken, -2 skipped, -1 the message fails.
int offer_credential(wps_session *s, const uint8_t *raw, size_t raw_len) {
    // The credential is offered with its raw length set, and the length is reset after the
    // callback; without a callback it counts as taken.
    s->cred.cred_attr = 0;
    s->cred.cred_attr_len = static_cast<uint32_t>(raw_len);
    if (s->wps->cred_cb == nullptr) return 0;
    const int ret = s->wps->cred_cb(s->wps->cb_ctx, &s->cred, raw, raw_len);
    s->cred.cred_attr_len = 0;
    // Any callback result other than 0 or -2 becomes -1.
    return ret == 0 || ret == -2 ? ret : -1;
}

// The credentials of M8 at a station: at least one must be taken.
int take_credentials(wps_session *s, const wps_attribute_table *eattr) {
    size_t taken = 0;
    // A credential that fails to parse fails the whole M8; a WEP one is skipped with the error
    // set; any other type fails.
    for (size_t i = 0; i < eattr->num_cred; i++) {
        wps_attribute_table cattr;
        memset(&s->cred, 0, sizeof(s->cred));
        if (wps_parse_attributes_raw(eattr->cred[i], eattr->cred_len[i], &cattr) != 0 ||
            wps_parse_credential(&cattr, &s->cred) != 0)
            return -1;
        const uint16_t encr = s->cred.encr_type;
        if (encr & (WPS_ENCR_NONE | WPS_ENCR_TKIP | WPS_ENCR_AES)) {
            // The raw bytes are the whole Credential attribute, its header included.
            const int ret = offer_credential(s, eattr->cred[i] - 4, eattr->cred_len[i] + 4u);
            if (ret < 0 && ret != -2) return -1;
            if (ret == 0) taken++;
        } else if (encr == WPS_ENCR_WEP) {
            s->error_indication = WPS_EI_SECURITY_WEP_PROHIBITED;
        } else {
            return -1;
        }
    }
    // Example: WEP and AES credentials, AES taken, gives 0; a WEP credential alone gives -1.
    return taken > 0 ? 0 : -1;
}

// New settings for an access point; only reached while its setup is unlocked.
int take_ap_settings(wps_session *s, const wps_attribute_table *eattr, const wpa_buf *plain) {
    if (wps_parse_ap_settings(eattr, &s->cred) != 0) return -1;
    if (s->cred.encr_type & (WPS_ENCR_NONE | WPS_ENCR_TKIP | WPS_ENCR_AES)) {
        // Mixed mode keeps stations that only know the older suite.
        if (s->cred.encr_type == WPS_ENCR_TKIP) s->cred.encr_type = WPS_ENCR_TKIP | WPS_ENCR_AES;
        if (s->cred.auth_type == WPS_AUTH_WPAPSK) s->cred.auth_type = WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK;
        // The raw bytes are the whole decrypted plaintext; here a callback result of -2 also fails
        // the message.
        return offer_credential(s, wpa_buf_head(plain), wpa_buf_len(plain)) == 0 ? 0 : -1;
    }
    if (s->cred.encr_type == WPS_ENCR_WEP) s->error_indication = WPS_EI_SECURITY_WEP_PROHIBITED;
    return -1;
}

void handle_m8(wps_session *s, const wpa_buf *msg, const wps_attribute_table *attr) {
    s->state = SEND_WSC_NACK;
    if (wps_check_authenticator(s, attr->authenticator, msg) != 0) return;
    // Here any nonzero lock value rejects the settings, unlike the check on M2.
    if (s->wps->ap && s->wps->ap_setup_locked != 0) {
        s->config_error = WPS_CFG_SETUP_LOCKED;
        return;
    }
    wps_attribute_table eattr;
    wpa_buf *plain = open_settings(s, attr, &eattr);
    if (plain == nullptr) return;
    const int ret = s->wps->ap ? take_ap_settings(s, &eattr, plain) : take_credentials(s, &eattr);
    // The parsed credential is zeroed whatever the outcome, before the plaintext is freed.
    explicit_bzero(&s->cred, sizeof(s->cred));
    wpa_buf_clear_free(plain);
    // WPS_MSG_DONE makes the next outgoing message WSC_Done.
    if (ret == 0) s->state = WPS_MSG_DONE;
}

wps_process_res handle_wsc_msg(wps_session *s, const wpa_buf *msg) {
    wps_attribute_table attr;
    // A parse failure or a wrong enrollee nonce ends the run at once, with no NACK.
    if (wps_parse_attributes(msg, &attr) != 0) return WPS_FAILURE;
    if (attr.enrollee_nonce == nullptr || memcmp(attr.enrollee_nonce, s->nonce_e, WPS_NONCE_LEN) != 0)
        return WPS_FAILURE;
    // A message without a type is answered with a NACK but the run goes on.
    if (attr.msg_type == nullptr) {
        s->state = SEND_WSC_NACK;
        return WPS_CONTINUE;
    }
    switch (*attr.msg_type) {
    case WPS_M2:
        // A message out of order ends the run instead of being NACKed.
        if (s->state != RECV_M2) return WPS_FAILURE;
        handle_m2(s, msg, &attr);
        break;
    case WPS_M2D:
        if (s->state != RECV_M2) return WPS_FAILURE;
        // The acknowledgement names this registrar's nonce.
        if (attr.registrar_nonce != nullptr) memcpy(s->nonce_r, attr.registrar_nonce, WPS_NONCE_LEN);
        wps_event_send_m2d(s->wps, &attr);
        // From RECEIVED_M2D the next outgoing message is a NACK at an access point, or an ACK at a
        // station, which then waits for M2 again.
        s->state = RECEIVED_M2D;
        return WPS_CONTINUE;
    case WPS_M4:
        if (s->state != RECV_M4) return WPS_FAILURE;
        handle_m4_m6(s, msg, &attr, 1);
        report_failure(s, WPS_M4);
        break;
    case WPS_M6:
        if (s->state != RECV_M6) return WPS_FAILURE;
        handle_m4_m6(s, msg, &attr, 2);
        report_failure(s, WPS_M6);
        break;
    case WPS_M8:
        if (s->state != RECV_M8) return WPS_FAILURE;
        handle_m8(s, msg, &attr);
        report_failure(s, WPS_M8);
        break;
    default:
        return WPS_FAILURE;
    }
    // A message is kept only when it was accepted; failing to keep it ends the run.
    if (s->state != SEND_WSC_NACK && wps_session_keep_last_msg(s, msg) != 0) return WPS_FAILURE;
    return WPS_CONTINUE;
}

// Both nonces of the run and the given message type.
bool is_ours(const wps_session *s, const wps_attribute_table *attr, uint8_t type) {
    // The message type and both nonces must all match.
    return attr->msg_type != nullptr && *attr->msg_type == type && attr->registrar_nonce != nullptr &&
           memcmp(attr->registrar_nonce, s->nonce_r, WPS_NONCE_LEN) == 0 && attr->enrollee_nonce != nullptr &&
           memcmp(attr->enrollee_nonce, s->nonce_e, WPS_NONCE_LEN) == 0;
}

wps_process_res handle_wsc_ack(wps_session *s, const wpa_buf *msg) {
    wps_attribute_table attr;
    if (wps_parse_attributes(msg, &attr) != 0 || !is_ours(s, &attr, WPS_WSC_ACK)) return WPS_FAILURE;
    // Only an access point waits for an ACK, and only after WSC_Done.
    if (s->state != RECV_ACK || !s->wps->ap) return WPS_FAILURE;
    wps_event_send_success(s->wps, s->peer_dev.mac_addr);
    s->state = WPS_FINISHED;
    return WPS_DONE;
}

wps_process_res handle_wsc_nack(wps_session *s, const wpa_buf *msg) {
    wps_attribute_table attr;
    // A NACK without Config Error ends the run like any malformed message.
    if (wps_parse_attributes(msg, &attr) != 0 || !is_ours(s, &attr, WPS_WSC_NACK) ||
        attr.config_error == nullptr)
        return WPS_FAILURE;
    // The registrar rejected the message we sent last.
    int rejected = 0;
    // In any other state the NACK still ends the run, with no failure event.
    switch (s->state) {
    case RECV_M4:
        rejected = WPS_M3;
        break;
    case RECV_M6:
        rejected = WPS_M5;
        break;
    case RECV_M8:
        rejected = WPS_M7;
        break;
    default:
        break;
    }
    if (rejected != 0)
        wps_event_send_fail(s->wps, s->peer_dev.mac_addr, rejected, be16(attr.config_error),
                            s->error_indication);
    s->state = SEND_WSC_NACK;
    return WPS_FAILURE;
}

} // namespace

wpa_buf *wps_enrollee_get_msg(wps_session *s, wsc_op_code *op_code) {
    wpa_buf *msg = nullptr;
    // States with nothing to send return null and leave op_code unset.
    switch (s->state) {
    case SEND_M1:
        msg = build_m1(s);
        *op_code = WSC_MSG;
        break;
    case SEND_M3:
        msg = build_m3(s);
        *op_code = WSC_MSG;
        break;
    case SEND_M5:
        msg = build_m5_m7(s, WPS_M5);
        *op_code = WSC_MSG;
        break;
    case SEND_M7:
        msg = build_m5_m7(s, WPS_M7);
        *op_code = WSC_MSG;
        break;
    case RECEIVED_M2D:
        if (s->wps->ap) {
            msg = wps_build_wsc_nack(s);
            *op_code = WSC_NACK;
        } else {
            // Another registrar may still answer with M2.
            msg = wps_build_wsc_ack(s);
            *op_code = WSC_ACK;
            // The state goes back to RECV_M2 only if the ACK was built.
            if (msg != nullptr) s->state = RECV_M2;
        }
        break;
    case WPS_MSG_DONE:
        msg = build_wsc_done(s);
        *op_code = WSC_Done;
        break;
    case SEND_WSC_NACK:
        msg = wps_build_wsc_nack(s);
        *op_code = WSC_NACK;
        break;
    default:
        return nullptr;
    }
    return msg;
}

wps_process_res wps_enrollee_process_msg(wps_session *s, wsc_op_code op_code, const wpa_buf *msg) {
    // Any other op code ends the run.
    switch (op_code) {
    case WSC_MSG:
        return handle_wsc_msg(s, msg);
    case WSC_ACK:
        return handle_wsc_ack(s, msg);
    case WSC_NACK:
        return handle_wsc_nack(s, msg);
    default:
        return WPS_FAILURE;
    }
}
