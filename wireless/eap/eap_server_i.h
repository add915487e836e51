// The EAP server's session as its methods see it, the server method descriptor and the
// process-wide server method registry.
#pragma once

#include "wireless/eap/eap_server.h"

#include <cstddef>
#include <cstdint>

enum eap_server_state {
    EAP_SRV_DISABLED,
    EAP_SRV_INITIALIZE,
    EAP_SRV_IDLE,
    EAP_SRV_RECEIVED,
    EAP_SRV_INTEGRITY_CHECK,
    EAP_SRV_METHOD_RESPONSE,
    EAP_SRV_METHOD_REQUEST,
    EAP_SRV_PROPOSE_METHOD,
    EAP_SRV_SELECT_ACTION,
    EAP_SRV_SEND_REQUEST,
    EAP_SRV_DISCARD,
    EAP_SRV_NAK,
    EAP_SRV_RETRANSMIT,
    EAP_SRV_SUCCESS,
    EAP_SRV_FAILURE,
    EAP_SRV_TIMEOUT_FAILURE,
    EAP_SRV_PICK_UP_METHOD,
    EAP_SRV_INITIALIZE_PASSTHROUGH,
    EAP_SRV_IDLE2,
    EAP_SRV_RETRANSMIT2,
    EAP_SRV_RECEIVED2,
    EAP_SRV_DISCARD2,
    EAP_SRV_SEND_REQUEST2,
    EAP_SRV_AAA_REQUEST,
    EAP_SRV_AAA_RESPONSE,
    EAP_SRV_AAA_IDLE,
    EAP_SRV_TIMEOUT_FAILURE2,
    EAP_SRV_FAILURE2,
    EAP_SRV_SUCCESS2,
    EAP_SRV_INITIATE_REAUTH_START,
    EAP_SRV_INITIATE_RECEIVED,
};

enum eap_server_method_state { METHOD_PROPOSED, METHOD_CONTINUE, METHOD_END };
enum eap_server_decision {
    DECISION_SUCCESS,
    DECISION_FAILURE,
    DECISION_CONTINUE,
    DECISION_PASSTHROUGH,
    DECISION_INITIATE_REAUTH_START,
};
enum eap_server_pending { METHOD_PENDING_NONE, METHOD_PENDING_WAIT, METHOD_PENDING_CONT };

constexpr int EAP_SERVER_MAX_RETRANS = 5;
constexpr int EAP_SERVER_MAX_AUTH_ROUNDS = 50;

struct eap_server_method;

struct eap_server_session {
    eap_server_state state;
    int MaxRetrans;
    eap_eapol_interface eap_if;
    unsigned int currentMethod; // EAP type, or the vendor type of a vendor method
    int currentId;              // -1: none
    eap_server_method_state methodState;
    int retransCount;
    wpa_buf *lastReqData;
    int methodTimeout;
    bool rxResp;
    bool rxInitiate;
    int respId;
    unsigned int respMethod;
    int respVendor;
    uint32_t respVendorMethod;
    bool ignore;
    eap_server_decision decision;
    const eap_server_method *m;
    bool changed;
    void *owner;
    void *msg_ctx;
    const eap_server_callbacks *cb;
    void *eap_method_priv;
    uint8_t *identity;
    size_t identity_len;
    int lastId;
    eap_user *user;
    size_t user_eap_method_index;
    int init_phase2;
    void *ssl_ctx;
    bool backend_auth;
    bool update_user;
    int eap_server;
    int num_rounds;
    eap_server_pending method_pending;
    void *wps;
    wpa_buf *assoc_wps_ie;
    wpa_buf *assoc_p2p_ie;
    uint8_t peer_addr[6];
    int fragment_size;
    int pwd_group;
    int pbc_in_m1;
    uint8_t *server_id;
    size_t server_id_len;
    int erp;
    unsigned int tls_session_lifetime;
    bool start_reauth;
    bool initiate_reauth_start_sent;
    bool try_initiate_reauth;
};

constexpr int EAP_SERVER_METHOD_INTERFACE_VERSION = 1;

struct eap_server_method {
    int vendor;
    unsigned int method;
    const char *name;
    void *(*init)(eap_server_session *sm);
    void *(*initPickUp)(eap_server_session *sm);
    void (*reset)(eap_server_session *sm, void *priv);
    wpa_buf *(*buildReq)(eap_server_session *sm, void *priv, uint8_t id);
    int (*getTimeout)(eap_server_session *sm, void *priv);
    bool (*check)(eap_server_session *sm, void *priv, wpa_buf *respData); // true: ignore
    void (*process)(eap_server_session *sm, void *priv, wpa_buf *respData);
    bool (*isDone)(eap_server_session *sm, void *priv);
    uint8_t *(*getKey)(eap_server_session *sm, void *priv, size_t *len);
    bool (*isSuccess)(eap_server_session *sm, void *priv);
    void (*free)(eap_server_method *method);
    int version;
    eap_server_method *next;
    uint8_t *(*get_emsk)(eap_server_session *sm, void *priv, size_t *len);
    uint8_t *(*getSessionId)(eap_server_session *sm, void *priv, size_t *len);
};

// Helpers shared by the session's files.
void eap_server_free_bin(uint8_t *&p, size_t &len); // clears, frees, zeroes the length
void eap_server_free_user(eap_server_session *sm);
void eap_server_reset_method(eap_server_session *sm); // frees the method's state
void eap_server_drop_method(eap_server_session *sm);  // ... and forgets the method
bool eap_server_is_identity(const eap_server_method *m);
bool eap_server_method_done(eap_server_session *sm);
// Policy: the next method of the user's list (Identity while the station is unknown),
// the user's methods narrowed by a legacy NAK, and the decision of SELECT_ACTION.
void eap_server_next_method(eap_server_session *sm, int *vendor, unsigned int *type);
void eap_server_update_methods_by_nak(eap_server_session *sm, const uint8_t *nak, size_t len);
eap_server_decision eap_server_policy_decision(eap_server_session *sm);

eap_server_method *eap_server_method_new(int version, int vendor, unsigned int method, const char *name);
// 0 appended; -1 no name or another version, -2 vendor/type or name taken (freed in both).
int eap_server_method_add(eap_server_method *method);
const eap_server_method *eap_server_method_find(int vendor, unsigned int method);
// The type of a method name (vendor stored in *vendor); EAP_TYPE_NONE and vendor 0 when unknown.
unsigned int eap_server_method_type_by_name(const char *name, int *vendor);
// The name of a method: "expanded" for 0/254, "unknown" when not registered.
const char *eap_server_method_name(int vendor, unsigned int type);
void eap_server_methods_release_all();
