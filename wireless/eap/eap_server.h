// The EAP server of the access point: one RFC 4137 authenticator state machine per
// station, run by the station's 802.1X port. It chooses methods from the station's user
// entry, builds requests, retransmits them with back-off and decides success or failure.
// Its owner exchanges the lower-layer variables (eapResp, eapReq, retransWhile, ...)
// through eap_server_interface and counts retransWhile down once a second.
#pragma once

#include "wireless/eap/eap_methods.h"

#include <cstddef>
#include <cstdint>

struct wpa_buf;
struct eap_server_session;

// The variables shared with the lower layer (the 802.1X port). The owner replaces (and
// frees) eapRespData, aaaEapReqData and aaaEapKeyData; what is left at the end is freed
// with the session. eapReqData belongs to the session.
struct eap_eapol_interface {
    bool eapResp;
    wpa_buf *eapRespData;
    bool portEnabled;
    int retransWhile;
    bool eapRestart;
    int eapSRTT;
    int eapRTTVAR;
    bool eapReq;
    bool eapNoReq;
    bool eapSuccess;
    bool eapFail;
    bool eapTimeout;
    wpa_buf *eapReqData;
    uint8_t *eapKeyData;
    size_t eapKeyDataLen;
    uint8_t *eapSessionId;
    size_t eapSessionIdLen;
    bool eapKeyAvailable;
    // The pass-through (AAA) side; nothing answers it in this system.
    bool aaaEapReq;
    bool aaaEapNoReq;
    bool aaaSuccess;
    bool aaaFail;
    wpa_buf *aaaEapReqData;
    uint8_t *aaaEapKeyData;
    size_t aaaEapKeyDataLen;
    bool aaaEapKeyAvailable;
    int aaaMethodTimeout;
    bool aaaEapResp;
    wpa_buf *aaaEapRespData;
    bool aaaTimeout;
};

constexpr size_t EAP_USER_MAX_METHODS = 8;

// A station's user entry: the methods to offer in order (ended by vendor 0, type 0) and
// the password that goes with them (for WSC: the access point's PIN).
struct eap_user {
    eap_method_type methods[EAP_USER_MAX_METHODS];
    uint8_t *password; // malloc'd; cleared and freed with the entry
    size_t password_len;
    int password_hash;
    int phase2;
    int force_version;
    int ttls_auth;
    int remediation;
};

struct eap_server_callbacks {
    // Fills *user (zeroed by the caller) for an identity; 0 found, -1 none.
    int (*get_eap_user)(void *ctx, const uint8_t *identity, size_t identity_len, int phase2, eap_user *user);
    // The text of the Identity request (may be null for none).
    const char *(*get_eap_req_id_text)(void *ctx, size_t *len);
    void (*log_msg)(void *ctx, const char *msg);
    int (*get_erp_send_reauth_start)(void *ctx);
    const char *(*get_erp_domain)(void *ctx);
    void *(*erp_get_key)(void *ctx, const char *keyname);
    int (*erp_add_key)(void *ctx, void *erp);
};

// The server's configuration; create copies what it keeps.
struct eap_server_config {
    void *ssl_ctx;
    void *msg_ctx;    // where the event lines go
    int eap_server;   // 1: this is a local server (no pass-through)
    int backend_auth; // 1: the first response comes from a lower layer that already started
    void *wps;        // the WPS context of the access point
    const wpa_buf *assoc_wps_ie;
    const wpa_buf *assoc_p2p_ie;
    const uint8_t *peer_addr; // 6 bytes, or null
    int fragment_size;        // for fragmenting methods; 0: the method's default
    int pwd_group;
    int pbc_in_m1;
    const uint8_t *server_id; // null: "apd"
    size_t server_id_len;
    int erp;
    unsigned int tls_session_lifetime;
};

eap_server_session *eap_server_session_create(void *owner, const eap_server_callbacks *cb,
                                              const eap_server_config *conf);
void eap_server_session_destroy(eap_server_session *sm);
// Runs the state machine until it settles; 1 when anything changed.
int eap_server_step(eap_server_session *sm);
// A cached PMKSA skipped EAP: the session counts as succeeded.
void eap_server_notify_cached(eap_server_session *sm);
// A method that waited for something outside may go on.
void eap_server_resume_pending_method(eap_server_session *sm);
const uint8_t *eap_server_get_identity(eap_server_session *sm, size_t *len);
void eap_server_clear_identity(eap_server_session *sm);
eap_eapol_interface *eap_server_interface(eap_server_session *sm);
void eap_server_log_text(eap_server_session *sm, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The server methods of the access point: Identity, then WSC.
int eap_server_register_methods();
int eap_server_register_identity();
int eap_server_register_wsc();
