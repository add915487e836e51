// The access point's WPA authenticator: the authenticator side of the 4-way and group-key
// handshakes for every station of a BSS that uses WPA or RSN. It keeps the group keys
// (GMK, GTK), derives each station's PTK from its PMK (a pre-shared key, a cached PMKSA
// or the 802.1X session key), builds and checks EAPOL-Key frames, installs keys and opens
// the station's port. It knows nothing of the AP itself: everything it needs goes through
// the hooks table the AP fills (send EAPOL, set key, disconnect, log, ...). Everything
// runs on the event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_auth_context;
struct wpa_auth_station;
struct pmksa_auth_entry;

// The authenticator's configuration; the numbers are the AP configuration's.
struct wpa_auth_config {
    uint32_t wpa = 0;          // protocols: bit 0 WPA, bit 1 RSN, bit 3 OSEN
    uint32_t wpa_key_mgmt = 0; // WPA_KEY_MGMT_* set
    uint32_t wpa_pairwise = 0; // WPA pairwise cipher set
    uint32_t wpa_group = 0;    // group cipher
    int wpa_group_rekey = 0;   // s, 0: no periodic GTK rekey
    int wpa_strict_rekey = 0;  // rekey the GTK when a station that had it leaves
    int wpa_gmk_rekey = 0;     // s
    int wpa_ptk_rekey = 0;     // s
    uint32_t rsn_pairwise = 0; // RSN pairwise cipher set
    int rsn_preauth = 0;       // advertise pre-authentication
    int eapol_version = 2;     // EAPOL header version of the frames sent
    int peerkey = 0;           // advertise PeerKey
    int wmm_enabled = 0;       // capabilities 0x000c in the RSN element
    int wmm_uapsd = 0;         //
    int disable_pmksa_caching = 0;
    int okc = 0;         // opportunistic key caching
    int tx_status = 0;   // the driver reports EAPOL TX status: short first retry
    int disable_gtk = 0; // random bytes instead of the GTK in the KDE
    int ap_mlme = 0;     //
    // P2P group owner: its address, netmask and the pool handed to clients (network order).
    uint8_t ip_addr_go[4] = {};
    uint8_t ip_addr_mask[4] = {};
    uint8_t ip_addr_start[4] = {};
    uint8_t ip_addr_end[4] = {};
};

// Log levels of the log hook.
enum { WPA_AUTH_LOG_DEBUG = 0, WPA_AUTH_LOG_INFO = 1, WPA_AUTH_LOG_WARNING = 2 };

// The 802.1X port variables the authenticator sets and reads through the hooks.
enum wpa_eapol_variable {
    WPA_EAPOL_portEnabled = 0,
    WPA_EAPOL_portValid = 1,
    WPA_EAPOL_authorized = 2,
    WPA_EAPOL_portControl_Auto = 3,
    WPA_EAPOL_keyRun = 4,
    WPA_EAPOL_keyAvailable = 5,
    WPA_EAPOL_keyDone = 6,
    WPA_EAPOL_inc_EapolFramesTx = 7,
};

// Events of a station's association (wpa_auth_station_event).
enum wpa_auth_event {
    WPA_AUTH = 0,
    WPA_ASSOC = 1,
    WPA_DISASSOC = 2,
    WPA_DEAUTH = 3,
    WPA_REAUTH = 4,
    WPA_REAUTH_EAPOL = 5,
    WPA_ASSOC_FT = 6,
};

// Results of the check of a station's WPA/RSN element; callers turn them into reason
// codes with wpa_auth_element_reason.
enum {
    WPA_IE_OK = 0,
    WPA_INVALID_IE = 1,
    WPA_INVALID_GROUP = 2,
    WPA_INVALID_PAIRWISE = 3,
    WPA_INVALID_AKMP = 4,
    WPA_NOT_ENABLED = 5,
    WPA_ALLOC_FAIL = 6,
    WPA_INVALID_PROTO = 10,
};

// The AP's side: every slot gets the hooks' context (the AP's BSS).
struct wpa_auth_hooks {
    void *ctx = nullptr;
    void (*log)(void *ctx, const uint8_t *addr, int level, const char *text) = nullptr;
    void (*disconnect)(void *ctx, const uint8_t *addr, uint16_t reason) = nullptr;
    // 1 when TKIP countermeasures started.
    int (*mic_failure_report)(void *ctx, const uint8_t *addr) = nullptr;
    // A station's message 2/4 matched no configured PSK (wpa_auth_psk_mismatch_text).
    void (*psk_failure_report)(void *ctx, const uint8_t *addr) = nullptr;
    void (*set_eapol)(void *ctx, const uint8_t *addr, int variable, int value) = nullptr;
    int (*get_eapol)(void *ctx, const uint8_t *addr, int variable) = nullptr;
    // The next PSK (32 bytes) for the station after prev_psk (null: the first); null when
    // no more match.
    const uint8_t *(*get_psk)(void *ctx, const uint8_t *addr, const uint8_t *p2p_dev_addr,
                              const uint8_t *prev_psk) = nullptr;
    // The 802.1X session key, cut to *len; -1 without one.
    int (*get_msk)(void *ctx, const uint8_t *addr, uint8_t *msk, size_t *len) = nullptr;
    // alg: the driver algorithm (wpa_cipher_driver_alg); 0 with a null key removes.
    int (*set_key)(void *ctx, int vlan_id, int alg, const uint8_t *addr, int idx, const uint8_t *key,
                   size_t key_len) = nullptr;
    int (*get_seqnum)(void *ctx, const uint8_t *addr, int idx, uint8_t *seq) = nullptr;
    int (*send_eapol)(void *ctx, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt) = nullptr;
    // Calls cb with each station's WPA state until one returns non-zero (that value).
    int (*for_each_sta)(void *ctx, int (*cb)(wpa_auth_station *sm, void *cb_ctx), void *cb_ctx) = nullptr;
    // Each authenticator of the interface registry; -1 without a registry.
    int (*for_each_auth)(void *ctx, int (*cb)(wpa_auth_context *a, void *cb_ctx), void *cb_ctx) = nullptr;
    int (*send_ether)(void *ctx, const uint8_t *dst, uint16_t proto, const uint8_t *data,
                      size_t len) = nullptr;
};

// ---- the authenticator ------------------------------------------------------------
wpa_auth_context *wpa_auth_init(const uint8_t *own_addr, const wpa_auth_config *conf,
                                const wpa_auth_hooks *hooks);
// Runs the group machine with GInit, then without: -1 when the group failed (no GTK).
int wpa_auth_init_keys(wpa_auth_context *auth);
void wpa_auth_deinit(wpa_auth_context *auth);
// Replaces both GTKs at once (TKIP countermeasures).
void wpa_auth_gtk_rekey_now(wpa_auth_context *auth);
const uint8_t *wpa_auth_get_own_elements(wpa_auth_context *auth, size_t *len);
// The authenticator's PMKSA cache, and its text and flush for the control interface.
struct pmksa_auth_cache *wpa_auth_pmksa(wpa_auth_context *auth);
int wpa_auth_pmksa_list_text(wpa_auth_context *auth, char *buf, size_t size);
void wpa_auth_pmksa_flush(wpa_auth_context *auth);

// ---- per station -------------------------------------------------------------------
wpa_auth_station *wpa_auth_station_new(wpa_auth_context *auth, const uint8_t *addr,
                                       const uint8_t *p2p_dev_addr);
void wpa_auth_station_free(wpa_auth_station *sm);
void wpa_auth_station_no_wpa(wpa_auth_station *sm);
// The station's element from its (re)association request: a WPA_* result above.
int wpa_auth_check_station_element(wpa_auth_context *auth, wpa_auth_station *sm, const uint8_t *ie,
                                   size_t len);
// 802.11 reason code for a refusal of the element check.
uint16_t wpa_auth_element_reason(int result);
int wpa_auth_station_associated(wpa_auth_context *auth, wpa_auth_station *sm);
int wpa_auth_station_event(wpa_auth_station *sm, wpa_auth_event event);
// Runs the station's machine from the event loop (after the current callback).
void wpa_auth_notify(wpa_auth_station *sm);
// One EAPOL frame (802.1X header and EAPOL-Key body) from the station.
void wpa_auth_receive(wpa_auth_context *auth, wpa_auth_station *sm, const uint8_t *data, size_t len);
void wpa_auth_eapol_tx_status(wpa_auth_context *auth, wpa_auth_station *sm, int ack);
// Adds a PMKSA entry for an RSN station from the 802.1X session key, with what its port
// knows (identity, EAP type, ...; may be null): 0 or -1.
struct pmksa_auth_eapol;
int wpa_auth_cache_pmk(wpa_auth_station *sm, const uint8_t *msk, size_t len, int session_timeout,
                       const pmksa_auth_eapol *eapol = nullptr);

// Removes the station's PTK, here and in the driver (the MLME's delete-keys).
void wpa_auth_remove_ptk(wpa_auth_station *sm);
int wpa_auth_station_pairwise_set(const wpa_auth_station *sm);
int wpa_auth_station_key_mgmt(const wpa_auth_station *sm);
int wpa_auth_station_version(const wpa_auth_station *sm);
uint32_t wpa_auth_station_pairwise_cipher(const wpa_auth_station *sm);
int wpa_auth_station_ptk_state(const wpa_auth_station *sm);
int wpa_auth_station_group_state(const wpa_auth_station *sm);
pmksa_auth_entry *wpa_auth_station_pmksa(const wpa_auth_station *sm);
void wpa_auth_station_clear_pmksa(wpa_auth_station *sm, const pmksa_auth_entry *entry);
int wpa_auth_station_local_mic_failure(wpa_auth_station *sm); // the count after one more
// The address the station was given from the pool (4 bytes, network order); -1 without.
int wpa_auth_station_ip_addr(const wpa_auth_station *sm, uint8_t *addr);
int wpa_auth_station_mib_text(const wpa_auth_station *sm, char *buf, size_t size);

// An EAPOL frame with an EAPOL-Key body, taken apart: every pointer points into the
// frame. The parser checks the 802.1X header (type 3), that the body holds the key
// descriptor with a MIC of mic_len bytes, and that the key data fits in the body.
struct wpa_eapol_key_view {
    size_t frame_len = 0; // the 802.1X header and body, without trailing padding
    uint8_t type = 0;     // descriptor type: 2 RSN, 254 WPA
    uint16_t key_info = 0;
    uint16_t key_length = 0;
    const uint8_t *replay_counter = nullptr; // 8 bytes
    const uint8_t *nonce = nullptr;          // 32
    const uint8_t *iv = nullptr;             // 16
    const uint8_t *rsc = nullptr;            // 8
    const uint8_t *mic = nullptr;            // mic_len
    size_t mic_len = 0;
    const uint8_t *key_data = nullptr;
    size_t key_data_len = 0;
};
int wpa_auth_parse_eapol_key(const uint8_t *data, size_t len, size_t mic_len, wpa_eapol_key_view *out);

// "AP-STA-POSSIBLE-PSK-MISMATCH " and the address: the event line of the PSK failure hook.
int wpa_auth_psk_mismatch_text(const uint8_t *addr, char *buf, size_t size);

// PTK machine states (wpa_auth_station_ptk_state) and per-station group states.
enum {
    WPA_PTK_INITIALIZE = 0,
    WPA_PTK_DISCONNECT,
    WPA_PTK_DISCONNECTED,
    WPA_PTK_AUTHENTICATION,
    WPA_PTK_AUTHENTICATION2,
    WPA_PTK_INITPMK,
    WPA_PTK_INITPSK,
    WPA_PTK_PTKSTART,
    WPA_PTK_PTKCALCNEGOTIATING,
    WPA_PTK_PTKCALCNEGOTIATING2,
    WPA_PTK_PTKINITNEGOTIATING,
    WPA_PTK_PTKINITDONE,
};
enum {
    WPA_PTK_GROUP_IDLE = 0,
    WPA_PTK_GROUP_REKEYNEGOTIATING,
    WPA_PTK_GROUP_REKEYESTABLISHED,
    WPA_PTK_GROUP_KEYERROR
};
