// The access point's 802.1X authenticator: one port per station with the Authenticator
// PAE, Backend Authentication, Reauthentication Timer, Key Transmit, Key Receive and
// Controlled Directions machines (IEEE 802.1X-2004 names), driving the integrated EAP
// server session of the station. The port talks to the rest of the access point only
// through the context's callbacks, so it runs without a station table.
#pragma once

#include "wireless/eap/eap_server.h"

#include <cstddef>
#include <cstdint>

struct eapol_auth_port;

struct eapol_auth_config {
    int eap_reauth_period; // seconds; 0: no re-authentication
    int wpa;               // WPA/RSN runs on the BSS: keys come from the WPA authenticator
    int individual_wep_key_len;
    int eap_server;
    void *ssl_ctx;
    void *msg_ctx;
    const char *eap_req_id_text; // may be null
    size_t eap_req_id_text_len;
    void *wps;
    int fragment_size;
    int pbc_in_m1;
    const uint8_t *server_id; // null: "apd"
    size_t server_id_len;
    void *ctx;                    // the owner, handed to every callback
    int eapol_version;            // of the frames the port builds itself (0: 2)
    int wep_key_index_workaround; // bit 7 of the key index on broadcast keys too
};

struct eapol_auth_callbacks {
    // Sends one EAPOL frame body of the packet type to the station.
    void (*eapol_send)(void *ctx, void *sta_ctx, uint8_t type, const uint8_t *data, size_t len);
    // The authentication ended: success 1/0, pre-authentication flag, remediation.
    void (*finished)(void *ctx, void *sta_ctx, int success, int preauth, int remediation);
    int (*get_eap_user)(void *ctx, const uint8_t *identity, size_t identity_len, int phase2, eap_user *user);
    // 1 while the station still exists.
    int (*sta_entry_alive)(void *ctx, const uint8_t *addr);
    // level 0 debug, 1 info, 2 warning
    void (*logger)(void *ctx, const uint8_t *addr, int level, const char *txt);
    void (*set_port_authorized)(void *ctx, void *sta_ctx, int authorized);
    void (*abort_auth)(void *ctx, void *sta_ctx);
    void (*tx_key)(void *ctx, void *sta_ctx);
    // 0: a state changed; 1: re-authenticate.
    void (*eapol_event)(void *ctx, void *sta_ctx, int type);
};

struct eapol_auth_context {
    eapol_auth_config conf;
    eapol_auth_callbacks cb;
    int default_wep_key_len; // a broadcast WEP key exists when positive
    // The current broadcast WEP key of dynamic WEP (null: none) and its key index.
    uint8_t *default_wep_key;
    int default_wep_key_idx;
};

enum eapol_auth_pae_state {
    AUTH_PAE_INITIALIZE,
    AUTH_PAE_DISCONNECTED,
    AUTH_PAE_CONNECTING,
    AUTH_PAE_AUTHENTICATING,
    AUTH_PAE_AUTHENTICATED,
    AUTH_PAE_ABORTING,
    AUTH_PAE_HELD,
    AUTH_PAE_FORCE_AUTH,
    AUTH_PAE_FORCE_UNAUTH,
    AUTH_PAE_RESTART,
};

enum eapol_be_state {
    BE_AUTH_REQUEST,
    BE_AUTH_RESPONSE,
    BE_AUTH_SUCCESS,
    BE_AUTH_FAIL,
    BE_AUTH_TIMEOUT,
    BE_AUTH_IDLE,
    BE_AUTH_INITIALIZE,
    BE_AUTH_IGNORE,
};

enum eapol_port_status { PORT_AUTHORIZED = 1, PORT_UNAUTHORIZED = 2 };
enum eapol_port_control { PORT_FORCE_UNAUTHORIZED = 1, PORT_AUTO = 2, PORT_FORCE_AUTHORIZED = 3 };

// Port flags.
constexpr unsigned EAPOL_PORT_PREAUTH = 0x01;
constexpr unsigned EAPOL_PORT_WAIT_START = 0x02;
constexpr unsigned EAPOL_PORT_USE_WPA = 0x04;
constexpr unsigned EAPOL_PORT_PMKSA_CACHE = 0x08;

struct eapol_auth_counters {
    unsigned authEntersConnecting, authEapLogoffsWhileConnecting, authEntersAuthenticating,
        authAuthSuccessesWhileAuthenticating, authAuthTimeoutsWhileAuthenticating,
        authAuthFailWhileAuthenticating, authAuthEapStartsWhileAuthenticating,
        authAuthEapLogoffWhileAuthenticating, authAuthReauthsWhileAuthenticated,
        authAuthEapStartsWhileAuthenticated, authAuthEapLogoffWhileAuthenticated;
    unsigned backendResponses, backendAccessChallenges, backendOtherRequestsToSupplicant,
        backendAuthSuccesses, backendAuthFails;
    unsigned dot1xAuthEapolFramesRx, dot1xAuthEapolFramesTx, dot1xAuthEapolStartFramesRx,
        dot1xAuthEapolLogoffFramesRx, dot1xAuthEapolRespIdFramesRx, dot1xAuthEapolRespFramesRx,
        dot1xAuthEapolReqIdFramesTx, dot1xAuthEapolReqFramesTx, dot1xAuthInvalidEapolFramesRx,
        dot1xAuthEapLengthErrorFramesRx, dot1xAuthLastEapolFrameVersion;
};

struct eapol_auth_port {
    // timers, seconds
    int aWhile, quietWhile, reAuthWhen;
    bool authAbort, authFail, authStart, authTimeout, authSuccess, eapolEap, initialize, keyDone, keyRun,
        keyTxEnabled, portValid, reAuthenticate;
    eapol_port_status authPortStatus;
    eapol_port_control portControl;
    eapol_auth_pae_state auth_pae_state;
    bool eapolLogoff, eapolStart;
    eapol_port_control portMode;
    unsigned reAuthCount, quietPeriod, reAuthMax;
    eapol_be_state be_auth_state;
    unsigned serverTimeout;
    int reauth_timer_state; // 0 INITIALIZE, 1 REAUTHENTICATE
    unsigned reAuthPeriod;
    bool reAuthEnabled;
    int auth_key_tx_state; // 0 NO_KEY_TRANSMIT, 1 KEY_TRANSMIT
    int key_rx_state;      // 0 NO_KEY_RECEIVE, 1 KEY_RECEIVE
    bool rxKey;
    int ctrl_dir_state; // 0 FORCE_BOTH, 1 IN_OR_BOTH
    int adminControlledDirections, operControlledDirections;
    bool operEdge;
    eapol_auth_counters c;

    uint8_t addr[6];
    unsigned flags;
    eap_eapol_interface *eap_if;
    uint8_t last_eap_id;
    int eap_type_authsrv; // type of the last request sent
    int eap_type_supp;    // type of the last response received
    eap_server_session *eap;
    bool initializing;
    bool changed;
    eapol_auth_context *ctx;
    void *sta;
    int remediation;
    // The identity the station authenticated with when it came from a cached PMKSA (the
    // EAP server then has none), and the accounting multi-session id.
    uint8_t *identity;
    size_t identity_len;
    uint64_t acct_multi_session_id;
};

eapol_auth_context *eapol_auth_init(const eapol_auth_config *conf, const eapol_auth_callbacks *cb);
void eapol_auth_deinit(eapol_auth_context *ctx);

// Creates the port of a station and runs its machines once; null on failure.
eapol_auth_port *eapol_auth_port_create(eapol_auth_context *ctx, const uint8_t *addr, unsigned flags,
                                        const wpa_buf *assoc_wps_ie, const wpa_buf *assoc_p2p_ie, void *sta);
void eapol_auth_port_free(eapol_auth_port *port);
// Runs the machines until they settle.
void eapol_auth_port_run(eapol_auth_port *port);
// Runs the machines from the event loop at once.
void eapol_auth_port_schedule(eapol_auth_port *port);
// The one-second port timer's body: counts the timers down and runs the machines.
void eapol_auth_port_tick(eapol_auth_port *port);

enum eapol_rx_result {
    EAPOL_RX_HANDLED = 0,
    EAPOL_RX_IGNORED,      // too short, or of a type or code the port does not take
    EAPOL_RX_LENGTH_ERROR, // body length past the frame
    EAPOL_RX_INVALID,      // unknown packet type
    EAPOL_RX_MALFORMED,    // EAP-Packet without a whole EAP packet
    EAPOL_RX_WPA_KEY,      // a WPA/RSN EAPOL-Key frame: for the WPA authenticator
};

// One EAPOL frame (header and body) from the port's station. Counts it, takes EAP
// responses, EAPOL-Start and EAPOL-Logoff, and schedules a run.
eapol_rx_result eapol_auth_port_rx(eapol_auth_port *port, const uint8_t *frame, size_t len);

// Whether the EAP server gave up waiting for the station (the abort callback disconnects
// such a station).
bool eapol_auth_port_eap_timed_out(const eapol_auth_port *port);
// The key material of the finished EAP method, or null.
const uint8_t *eapol_auth_port_key(const eapol_auth_port *port, size_t *len);
// The station's EAP port is (no longer) usable; the machines run from the event loop.
void eapol_auth_port_set_enabled(eapol_auth_port *port, bool enabled);

// What the MIB text needs from the station record.
struct eapol_mib_info {
    int aid;
    int key_mgmt_8021x;    // the station's key management is an 802.1X one
    unsigned session_time; // seconds since the port was authorised
    unsigned long long acct_session_id;
    unsigned long long acct_multi_session_id; // 0: none
};

// The port's MIB lines into buf (always terminated); the length written.
int eapol_auth_port_mib_text(const eapol_auth_port *port, const eapol_mib_info *info, char *buf, size_t size);

// One WEP key in an RC4 EAPOL-Key frame.
constexpr size_t EAPOL_WEP_KEY_HDR_LEN = 44; // descriptor up to and with the signature
struct eapol_wep_key_params {
    uint8_t eapol_version;
    const uint8_t *eap_key; // the EAP key material: at least 64 bytes
    size_t eap_key_len;
    const uint8_t *key; // the WEP key, 1 to 32 bytes
    size_t key_len;
    int index;
    bool unicast;
    bool index_workaround;
    uint64_t replay_counter;
    uint8_t iv[16];
};
// The whole frame (EAPOL header and key descriptor) into frame; its length, or -1 when
// the key material is short, the key out of range or the buffer too small.
int eapol_wep_key_frame(const eapol_wep_key_params *k, uint8_t *frame, size_t size);
// Sends a key to the port's station with a fresh IV and the time as replay counter
// (for the owner's transmit-key callback); 0 or -1.
int eapol_auth_port_tx_wep_key(eapol_auth_port *port, const uint8_t *key, size_t key_len, int index,
                               bool unicast);
