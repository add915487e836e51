// The state of one WPS registration protocol run, shared by the run object, the key
// functions, the enrollee and the registrar sides. Not for users of the run: they go
// through wps_session.h.
#pragma once

#include "wireless/core/wps_credential.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_session.h"

#include <cstddef>
#include <cstdint>

struct crypto_dh5_ctx;
struct wpa_buf;

// One numbering for both roles.
enum wps_session_state {
    // enrollee
    SEND_M1 = 0,
    RECV_M2 = 1,
    SEND_M3 = 2,
    RECV_M4 = 3,
    SEND_M5 = 4,
    RECV_M6 = 5,
    SEND_M7 = 6,
    RECV_M8 = 7,
    RECEIVED_M2D = 8,
    WPS_MSG_DONE = 9,
    RECV_ACK = 10,
    WPS_FINISHED = 11,
    // both
    SEND_WSC_NACK = 12,
    // registrar
    RECV_M1 = 13,
    SEND_M2 = 14,
    RECV_M3 = 15,
    SEND_M4 = 16,
    RECV_M5 = 17,
    SEND_M6 = 18,
    RECV_M7 = 19,
    SEND_M8 = 20,
    RECV_DONE = 21,
    SEND_M2D = 22,
    RECV_M2D_ACK = 23,
};

struct wps_session {
    wps_device_context *wps;
    int registrar;
    wps_session_state state;

    uint8_t uuid_e[WPS_UUID_LEN];
    uint8_t uuid_r[WPS_UUID_LEN];
    uint8_t mac_addr_e[6];
    uint8_t nonce_e[WPS_NONCE_LEN]; // N1
    uint8_t nonce_r[WPS_NONCE_LEN]; // N2

    uint8_t psk1[WPS_PSK_LEN];
    uint8_t psk2[WPS_PSK_LEN];
    uint8_t snonce[2 * WPS_SECRET_NONCE_LEN]; // own S1 then S2
    uint8_t peer_hash1[WPS_HASH_LEN];
    uint8_t peer_hash2[WPS_HASH_LEN];

    wpa_buf *dh_privkey;
    wpa_buf *dh_pubkey_e;
    wpa_buf *dh_pubkey_r;
    uint8_t authkey[WPS_AUTHKEY_LEN];
    uint8_t keywrapkey[WPS_KEYWRAPKEY_LEN];
    uint8_t emsk[WPS_EMSK_LEN];

    wpa_buf *last_msg; // for the Authenticator of the next message

    uint8_t *dev_password;
    size_t dev_password_len;
    uint16_t dev_pw_id;
    int pbc;

    uint8_t peer_pubkey_hash[WPS_OOB_PUBKEY_HASH_LEN];
    int peer_pubkey_hash_set;

    uint8_t request_type; // of the peer's association element

    // Registrar side: the negotiated types and a PSK generated for the enrollee.
    uint16_t encr_type;
    uint16_t auth_type;
    uint8_t *new_psk;
    size_t new_psk_len;

    int pin_revealed; // the registrar has sent M6

    wps_credential_record cred;
    wps_device_data peer_dev;

    uint16_t config_error;
    uint16_t error_indication;

    wps_credential_record *new_ap_settings;
    crypto_dh5_ctx *dh_ctx;

    int use_psk_key;
    uint8_t p2p_dev_addr[6];
    int pbc_in_m1;
};

// A new message of this type with its Version and Message Type attributes, in a buffer of
// that room; null on failure.
wpa_buf *wps_start_msg(uint8_t type, size_t room = WPS_MSG_ROOM);
// Frees a message being built and gives null, for the builders' failure paths.
wpa_buf *wps_drop_msg(wpa_buf *msg);

// WSC_ACK and WSC_NACK (with the run's configuration error) of the run; null on failure.
wpa_buf *wps_build_wsc_ack(wps_session *s);
wpa_buf *wps_build_wsc_nack(wps_session *s);

// Enrollee side of a run (wps_enrollee.cpp).
wpa_buf *wps_enrollee_get_msg(wps_session *s, wsc_op_code *op_code);
wps_process_res wps_enrollee_process_msg(wps_session *s, wsc_op_code op_code, const wpa_buf *msg);

// Registrar side of a run (wps_registrar_msgs.cpp) and the registrar's lists
// (wps_registrar.cpp).
wpa_buf *wps_registrar_get_msg(wps_session *s, wsc_op_code *op_code);
wps_process_res wps_registrar_process_msg(wps_session *s, wsc_op_code op_code, const wpa_buf *msg);
int wps_registrar_invalidate_pin(wps_registrar_state *reg, const uint8_t *uuid);
int wps_registrar_unlock_pin(wps_registrar_state *reg, const uint8_t *uuid);
// Records a device that completed a run with us (or, on an access point, the outside
// registrar that read its settings).
void wps_registrar_add_device(wps_registrar_state *reg, const wps_device_data *dev, const uint8_t *uuid);

// Replaces the run's last message (the base of the next Authenticator) by a copy.
int wps_session_keep_last_msg(wps_session *s, const wpa_buf *msg);
