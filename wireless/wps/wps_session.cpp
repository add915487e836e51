// The run object: creation from the run input, release, and the dispatch of received
// and outgoing messages to the enrollee or the registrar side.
#include "wireless/core/wpabuf.h"
#include "wireless/crypto/crypto.h"
#include "wireless/wps/wps_i.h"

#include <cstdlib>
#include <cstring>

wps_session *wps_session_create(const wps_session_config *cfg) {
    if (cfg == nullptr || cfg->wps == nullptr) return nullptr;
    // calloc zeroes the run, so nonces, flags, pointers and the peer device data start empty.
    // wps_session_destroy can release a half-built run.
    auto *s = static_cast<wps_session *>(calloc(1, sizeof(wps_session)));
    if (s == nullptr) return nullptr;
    wps_device_context *wps = cfg->wps;
    s->wps = wps;
    // The side of the run is fixed at creation. wps_session_handle_msg and wps_session_next_msg
    // dispatch on it.
    s->registrar = cfg->registrar ? 1 : 0;
    if (s->registrar) {
        // A registrar knows its own UUID and waits for M1. An enrollee fills in its own MAC and
        // UUID and sends M1 first.
        memcpy(s->uuid_r, wps->uuid, WPS_UUID_LEN);
        s->state = RECV_M1;
    } else {
        memcpy(s->mac_addr_e, wps->dev.mac_addr, 6);
        memcpy(s->uuid_e, wps->uuid, WPS_UUID_LEN);
        s->state = SEND_M1;
    }

    if (cfg->pin != nullptr) {
        // Asks for at least one byte, so an empty PIN still gives a non-null password.
        s->dev_password = static_cast<uint8_t *>(malloc(cfg->pin_len > 0 ? cfg->pin_len : 1));
        if (s->dev_password == nullptr) {
            wps_session_destroy(s);
            return nullptr;
        }
        memcpy(s->dev_password, cfg->pin, cfg->pin_len);
        s->dev_password_len = cfg->pin_len;
        s->dev_pw_id = cfg->dev_pw_id;
    }
    // Push button replaces any PIN given: the old copy is wiped, and the password becomes eight
    // '0' characters with the push-button ID.
    if (cfg->pbc) {
        // Push button uses the all-zero PIN.
        if (s->dev_password != nullptr) explicit_bzero(s->dev_password, s->dev_password_len);
        free(s->dev_password);
        s->dev_password = static_cast<uint8_t *>(malloc(8));
        if (s->dev_password == nullptr) {
            wps_session_destroy(s);
            return nullptr;
        }
        memcpy(s->dev_password, "00000000", 8);
        s->dev_password_len = 8;
        s->dev_pw_id = DEV_PW_PUSHBUTTON;
        s->pbc = 1;
    }

    // Only the Request Type is taken from the association element. When parsing fails,
    // request_type stays zero.
    if (cfg->assoc_wps_ie != nullptr) {
        wps_attribute_table attr;
        if (wps_parse_attributes(cfg->assoc_wps_ie, &attr) == 0 && attr.request_type != nullptr)
            s->request_type = *attr.request_type;
    }
    if (cfg->new_ap_settings != nullptr) {
        // The settings are copied, so the caller's record need not outlive the run. The copy is
        // wiped in wps_session_destroy.
        s->new_ap_settings = static_cast<wps_credential_record *>(malloc(sizeof(wps_credential_record)));
        if (s->new_ap_settings == nullptr) {
            wps_session_destroy(s);
            return nullptr;
        }
        memcpy(s->new_ap_settings, cfg->new_ap_settings, sizeof(wps_credential_record));
    }
    if (cfg->peer_addr != nullptr) memcpy(s->peer_dev.mac_addr, cfg->peer_addr, 6);
    s->use_psk_key = cfg->use_psk_key;
    if (cfg->p2p_dev_addr != nullptr) memcpy(s->p2p_dev_addr, cfg->p2p_dev_addr, 6);
    s->pbc_in_m1 = cfg->pbc_in_m1;
    if (cfg->peer_pubkey_hash != nullptr) {
        memcpy(s->peer_pubkey_hash, cfg->peer_pubkey_hash, WPS_OOB_PUBKEY_HASH_LEN);
        s->peer_pubkey_hash_set = 1;
    }
    return s;
}

void wps_session_destroy(wps_session *s) {
    if (s == nullptr) return;
    // Only a registrar run with a registrar state touches the PIN. A revealed PIN is invalidated
    // and any other PIN is unlocked.
    if (s->registrar && s->wps != nullptr && s->wps->registrar != nullptr) {
        // A PIN whose first half the enrollee may have learned from M6 is burnt unless
        // the run completed; otherwise it may serve again.
        if (s->pin_revealed)
            wps_registrar_invalidate_pin(s->wps->registrar, s->uuid_e);
        else
            wps_registrar_unlock_pin(s->wps->registrar, s->uuid_e);
    }
    // The private key and the password buffers are wiped. The public keys and the last message are
    // just freed.
    wpa_buf_clear_free(s->dh_privkey);
    wpa_buf_free(s->dh_pubkey_e);
    wpa_buf_free(s->dh_pubkey_r);
    wpa_buf_free(s->last_msg);
    if (s->dev_password != nullptr) explicit_bzero(s->dev_password, s->dev_password_len);
    free(s->dev_password);
    if (s->new_psk != nullptr) explicit_bzero(s->new_psk, s->new_psk_len);
    free(s->new_psk);
    wps_device_data_free(&s->peer_dev);
    if (s->new_ap_settings != nullptr) explicit_bzero(s->new_ap_settings, sizeof(*s->new_ap_settings));
    free(s->new_ap_settings);
    crypto_dh5_free(s->dh_ctx);
    // The whole structure is wiped before it is freed.
    explicit_bzero(s, sizeof(*s));
    free(s);
}

wps_process_res wps_session_handle_msg(wps_session *s, wsc_op_code op_code, const wpa_buf *msg) {
    // A null run or message fails instead of reaching either side.
    if (s == nullptr || msg == nullptr) return WPS_FAILURE;
    return s->registrar ? wps_registrar_process_msg(s, op_code, msg)
                        : wps_enrollee_process_msg(s, op_code, msg);
}

wpa_buf *wps_session_next_msg(wps_session *s, wsc_op_code *op_code) {
    if (s == nullptr || op_code == nullptr) return nullptr;
    // Whichever side builds the message, a message is kept only when its op code is WSC_MSG.
    wpa_buf *msg = s->registrar ? wps_registrar_get_msg(s, op_code) : wps_enrollee_get_msg(s, op_code);
    // Each message (not ACK, NACK or Done) is kept: the next one's Authenticator covers it.
    if (msg != nullptr && *op_code == WSC_MSG && wps_session_keep_last_msg(s, msg) != 0) {
        wpa_buf_free(msg);
        return nullptr;
    }
    return msg;
}

int wps_session_keep_last_msg(wps_session *s, const wpa_buf *msg) {
    // The copy is made first, so a failed copy leaves the previous message in place.
    wpa_buf *copy = wpa_buf_dup(msg);
    if (copy == nullptr) return -1;
    wpa_buf_free(s->last_msg);
    s->last_msg = copy;
    return 0;
}
