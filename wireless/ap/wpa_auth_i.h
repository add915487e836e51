// The authenticator's records, shared by its files (wpa_auth*.cpp) and nothing else.
#pragma once

#include "wireless/ap/pmksa_auth.h"
#include "wireless/ap/wpa_auth.h"
#include "wireless/rsn/wpa.h"
#include "wireless/rsn/wpa_common.h"

#include <cstddef>
#include <cstdint>

enum { WPA_GMK_LEN = 32, WPA_REPLAY_COUNTERS = 4, WPA_AUTH_MAX_TIMEOUTS = 4, WPA_IP_POOL_MAX = 1000 };

struct wpa_auth_group {
    wpa_auth_group *next = nullptr;
    int vlan_id = 0;
    bool GInit = false;
    int GKeyDoneStations = 0;
    bool GTKReKey = false;
    int GTK_len = 0;
    int GN = 1, GM = 2;
    bool GTKAuthenticator = false;
    uint8_t Counter[WPA_NONCE_LEN] = {};
    int wpa_group_state = 0; // 0 GTK_INIT, 1 SETKEYS, 2 SETKEYSDONE, 3 FATAL_FAILURE
    uint8_t GMK[WPA_GMK_LEN] = {};
    uint8_t GTK[2][WPA_GTK_MAX_LEN] = {};
    uint8_t GNonce[WPA_NONCE_LEN] = {};
    bool changed = false;
    bool first_sta_seen = false;
    bool reject_4way_hs_for_entropy = false;
    // Counts the GTKs made: a station's 4/4 tells by it whether the 3/4 it answered carried
    // the GTK that is current now.
    unsigned gtk_seq = 0;
    // The group machine walks its stations (marking them for an update, or disconnecting
    // them after a fatal failure); the walk's caller runs the machine again afterwards.
    bool walking_stations = false;
    unsigned references = 0;
};

enum { WPA_GROUP_GTK_INIT = 0, WPA_GROUP_SETKEYS, WPA_GROUP_SETKEYSDONE, WPA_GROUP_FATAL_FAILURE };

struct wpa_key_replay_counter {
    uint8_t counter[WPA_REPLAY_COUNTER_LEN] = {};
    bool valid = false;
    unsigned gtk_seq = 0; // the group's GTK count when the frame went out
};

struct wpa_auth_station {
    wpa_auth_context *auth = nullptr;
    wpa_auth_group *group = nullptr;
    uint8_t addr[6] = {};
    uint8_t p2p_dev_addr[6] = {};
    bool has_p2p_dev_addr = false;

    int wpa_ptk_state = WPA_PTK_INITIALIZE;
    int wpa_ptk_group_state = WPA_PTK_GROUP_IDLE;

    bool Init = false, DeauthenticationRequest = false, AuthenticationRequest = false;
    bool ReAuthenticationRequest = false, Disconnect = false;
    int TimeoutCtr = 0, GTimeoutCtr = 0;
    bool TimeoutEvt = false, EAPOLKeyReceived = false, EAPOLKeyPairwise = false, EAPOLKeyRequest = false;
    bool MICVerified = false, GUpdateStationKeys = false;

    uint8_t ANonce[WPA_NONCE_LEN] = {};
    uint8_t SNonce[WPA_NONCE_LEN] = {};
    uint8_t alt_SNonce[WPA_NONCE_LEN] = {};
    uint8_t alt_replay_counter[WPA_REPLAY_COUNTER_LEN] = {};
    unsigned alt_gtk_seq = 0;
    // The GTK count of the 3/4 the station's 4/4 answered.
    unsigned m3_gtk_seq = 0;
    uint8_t PMK[48] = {};
    size_t pmk_len = 0;
    wpa_ptk_keys PTK{};
    bool PTK_valid = false, pairwise_set = false;
    int keycount = 0;
    bool Pair = false;
    wpa_key_replay_counter key_replay[WPA_REPLAY_COUNTERS];
    wpa_key_replay_counter prev_key_replay[WPA_REPLAY_COUNTERS];
    bool PInitAKeys = false, PTKRequest = false, has_GTK = false, PtkGroupInit = false;
    // A new rekey began while the station's group handshake waited for its answer: the
    // 1/2 goes out again at once with the new GTK, within the try that is running.
    bool GResendNewGtk = false;
    // A new 4-way handshake ended while the station's group key handshake waited for its
    // answer: its frames took the retransmission timer, and the group tries go on now.
    bool GPtkDoneInRekey = false;
    // The lowest replay counter a late 2/2 may carry (see wpa_auth_receive): that of the
    // first 1/2 of the station's group handshake, moved past every pairwise frame sent
    // since. From there on only group 1/2s went out, under the PTK the station holds now:
    // a 1/4 or 3/4 is no group message, and a 1/2 sent before a new 4-way handshake
    // belongs to the PTK that handshake replaced.
    uint8_t group_late_from[WPA_REPLAY_COUNTER_LEN] = {};
    // A late 2/2 started the tries of the running group handshake again: no other does.
    bool GLateAnswerTaken = false;

    uint8_t *last_rx_eapol_key = nullptr;
    size_t last_rx_eapol_key_len = 0;

    bool changed = false, in_step_loop = false, pending_deinit = false, started = false,
         mgmt_frame_prot = false;
    bool rx_eapol_key_secure = false, update_snonce = false, alt_snonce_valid = false, is_wnmsleep = false;

    uint8_t req_replay_counter[WPA_REPLAY_COUNTER_LEN] = {};
    bool req_replay_counter_used = false;

    uint8_t *wpa_ie = nullptr;
    size_t wpa_ie_len = 0;

    int wpa = 0; // 0 none, 1 WPA, 2 RSN
    uint32_t pairwise = 0;
    uint32_t wpa_key_mgmt = 0;
    pmksa_auth_entry *pmksa = nullptr;

    unsigned dot11RSNAStatsTKIPLocalMICFailures = 0;
    unsigned dot11RSNAStatsTKIPRemoteMICFailures = 0;
    bool pending_1_of_4_timeout = false;
    uint8_t ip_addr[4] = {};
};

struct wpa_auth_context {
    wpa_auth_group *group = nullptr;
    wpa_auth_config conf;
    wpa_auth_hooks cb;
    uint8_t *wpa_ie = nullptr;
    size_t wpa_ie_len = 0;
    uint8_t addr[6] = {};
    pmksa_auth_cache *pmksa = nullptr;
    uint8_t *ip_pool = nullptr; // one byte per address: 1 handed out
    size_t ip_pool_size = 0;
};

// ---- wpa_auth.cpp ------------------------------------------------------------------
void wpa_auth_logf(wpa_auth_context *auth, const uint8_t *addr, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void wpa_auth_set_eapol(wpa_auth_context *auth, const uint8_t *addr, int var, int value);
int wpa_auth_get_eapol(wpa_auth_context *auth, const uint8_t *addr, int var);
const uint8_t *wpa_auth_get_psk(wpa_auth_context *auth, const uint8_t *addr, const uint8_t *p2p_dev_addr,
                                const uint8_t *prev_psk);
int wpa_auth_set_key(wpa_auth_context *auth, int vlan_id, int alg, const uint8_t *addr, int idx,
                     const uint8_t *key, size_t key_len);
bool wpa_key_mgmt_8021x_type(uint32_t akm);
bool wpa_key_mgmt_psk_type(uint32_t akm);
bool wpa_key_mgmt_suite_b(uint32_t akm);
// First-station handling of the group: fresh GMK, Counter and GTK.
void wpa_group_ensure_init(wpa_auth_context *auth, wpa_auth_group *group);
void wpa_group_sm_step(wpa_auth_context *auth, wpa_auth_group *group);
int wpa_auth_rekey_gtk_now(wpa_auth_context *auth);
void wpa_auth_free_station(wpa_auth_station *sm);
void wpa_auth_ip_take(wpa_auth_station *sm);
void wpa_auth_random(uint8_t *buf, size_t len);
// The station's PTK rekey timer (the configured interval), and its cancellation.
void wpa_auth_ptk_rekey_arm(wpa_auth_station *sm);
void wpa_auth_ptk_rekey_cancel(wpa_auth_station *sm);

// ---- wpa_auth_sm.cpp ---------------------------------------------------------------
int wpa_sm_step(wpa_auth_station *sm);
void wpa_remove_ptk(wpa_auth_station *sm);
void wpa_request_new_ptk(wpa_auth_station *sm);
int wpa_derive_ptk_for(const wpa_auth_station *sm, const uint8_t *snonce, const uint8_t *pmk, size_t pmk_len,
                       wpa_ptk_keys *ptk);
// The PTK of this SNonce under which the frame's MIC verifies, tried with every PSK that
// may be the station's (PSK key management) or with its PMK; the station is left as it
// is. 0 with *ptk and, for PSK types, *psk the PSK that verified; -1 when none does
// (*tried_psk tells whether a PSK was tried).
int wpa_ptk_for_mic(const wpa_auth_station *sm, const uint8_t *snonce, const uint8_t *frame, size_t len,
                    wpa_ptk_keys *ptk, const uint8_t **psk, bool *tried_psk);
// Makes a verified PTK (and the PSK it came from, when not null) the station's; clears *ptk.
void wpa_take_ptk(wpa_auth_station *sm, wpa_ptk_keys *ptk, const uint8_t *psk);
// A message 2/4 whose MIC verified under none of the station's keys: logged, and reported
// as a possible PSK mismatch when PSKs were tried.
void wpa_msg2_mic_failed(wpa_auth_station *sm, bool tried_psk);
void wpa_send_eapol_timeout(void *eloop_ctx, void *timeout_ctx);

// ---- wpa_auth_key.cpp --------------------------------------------------------------
// Builds, signs and sends an EAPOL-Key frame; arms the retransmission timer, unless
// keep_timer and one runs already (a frame sent again within the try it belongs to).
void wpa_send_eapol(wpa_auth_context *auth, wpa_auth_station *sm, int key_info, const uint8_t *key_rsc,
                    const uint8_t *nonce, const uint8_t *kde, size_t kde_len, int keyidx, int encr,
                    bool keep_timer = false);
int wpa_verify_key_mic(const wpa_auth_station *sm, const wpa_ptk_keys *ptk, const uint8_t *data, size_t len);
void wpa_replay_counter_mark_invalid(wpa_key_replay_counter *ctr, const uint8_t *replay_counter);

// ---- wpa_auth_ie.cpp ---------------------------------------------------------------
int wpa_auth_build_elements(wpa_auth_context *auth);
// The parsed EAPOL-Key key data of the authenticator side.
struct wpa_auth_kde {
    const uint8_t *rsn_ie = nullptr;
    size_t rsn_ie_len = 0;
    const uint8_t *wpa_ie = nullptr;
    size_t wpa_ie_len = 0;
    const uint8_t *osen = nullptr;
    size_t osen_len = 0;
    const uint8_t *pmkid = nullptr;
    const uint8_t *gtk = nullptr;
    size_t gtk_len = 0;
    const uint8_t *mac_addr = nullptr;
    size_t mac_addr_len = 0;
    const uint8_t *ip_addr_req = nullptr;
    const uint8_t *ip_addr_alloc = nullptr;
};
int wpa_kde_parse(const uint8_t *buf, size_t len, wpa_auth_kde *out);
uint8_t *wpa_kde_put(uint8_t *pos, uint32_t selector, const uint8_t *data, size_t data_len,
                     const uint8_t *data2, size_t data2_len);
