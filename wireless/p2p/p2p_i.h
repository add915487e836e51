// The P2P module record and the helpers its files share.
#pragma once

#include "wireless/core/text.h"
#include "wireless/p2p/p2p.h"
#include "wireless/p2p/p2p_attr.h"

#include <cstdarg>

struct p2p_peer;
struct p2p_go_group;
struct p2p_message;

enum p2p_after_scan : int {
    P2P_AFTER_SCAN_NOTHING = 0,
    P2P_AFTER_SCAN_LISTEN = 1,
    P2P_AFTER_SCAN_CONNECT = 2,
};

// An action frame kept until the running p2p_scan completes.
struct p2p_pending_action_tx {
    unsigned int freq;
    uint8_t dst[6];
    uint8_t src[6];
    uint8_t bssid[6];
    unsigned int wait_time;
    size_t len;
    // The frame bytes follow the record.
};

// An ASP advertisement of this device: one allocation holding the record, the service
// name and, when there is one, the service information text.
struct p2ps_advertisement {
    p2ps_advertisement *next;
    const char *svc_info; // into the allocation, or null
    uint32_t id;
    uint16_t config_methods; // the requested ones the device has
    uint8_t state;           // 0: the service is not available
    uint8_t auto_accept;     // 0 ask the user, else the role accepted (1 any, 2 client, 4 GO)
    uint8_t hash[6];
    uint8_t cpt_mask;                       // OR of the priority list
    uint8_t cpt_priority[P2PS_MAX_CPT + 1]; // zero-terminated
    char svc_name[];
};

struct p2p_module {
    p2p_module_config *cfg;
    int state;

    int min_disc_int;
    int max_disc_int;
    int max_disc_tu;

    p2p_peer *peers;
    p2p_peer *go_neg_peer;
    p2p_peer *invite_peer;
    p2p_peer *sd_peer;
    p2p_peer *last_p2p_find_oper;
    uint8_t sd_query_no_ack[6];
    // Service discovery (p2p_sd.cpp): the queries (newest first), how many are for every
    // peer, the one in flight, the update indicator, the next handle and dialog token; the
    // fragmented answer served to a peer (destination, token, position, next fragment id)
    // and the one gathered from a peer (its update indicator and expected fragment id).
    struct p2p_sd_query *sd_queries;
    unsigned int num_p2p_sd_queries;
    struct p2p_sd_query *sd_query;
    uint16_t srv_update_indic;
    uint64_t sd_next_handle;
    uint8_t sd_dialog_token;
    wpa_buf *sd_resp;
    uint8_t sd_resp_addr[6];
    uint8_t sd_resp_dialog_token;
    size_t sd_resp_pos;
    uint8_t sd_frag_id;
    wpa_buf *sd_rx_resp;
    uint16_t sd_rx_update_indic;
    uint8_t sd_rx_frag_id;

    uint8_t intended_addr[6];
    uint8_t go_intent;
    uint8_t next_tie_breaker;

    uint8_t ssid[32];
    size_t ssid_len;
    int ssid_set;

    uint8_t op_reg_class;
    uint8_t op_channel;
    p2p_channels channels;
    freq_range_list no_go_freq;

    int pending_action_state;
    unsigned int pending_listen_freq;
    unsigned int pending_listen_sec;
    unsigned int pending_listen_usec;

    uint8_t dev_capab;
    int in_listen;
    unsigned int drv_in_listen;

    wpa_buf *wps_vendor_ext[P2P_MAX_WPS_VENDOR_EXT];

    int user_initiated_pd;
    int pd_retries;
    unsigned int invite_req_count;
    unsigned int pending_client_disc_freq;

    int find_type;
    unsigned int find_timeout;
    uint8_t last_prog_scan_class;
    uint8_t last_prog_scan_chan;

    int p2p_scan_running;
    int start_after_scan;
    uint8_t after_scan_peer[6];
    p2p_pending_action_tx *after_scan_tx;
    int after_scan_tx_in_progress;

    unsigned int num_req_dev_types;
    uint8_t *req_dev_types;
    uint8_t find_dev_id_buf[6];
    const uint8_t *find_dev_id;
    os_reltime find_start;

    // The groups this device owns (p2p_group.cpp).
    p2p_go_group **groups;
    int num_groups;
    // A Device Discoverability Request being served as owner (p2p_go_disc.cpp): its
    // dialog token (0: none), searcher and channel.
    uint8_t pending_dev_disc_token;
    uint8_t pending_dev_disc_addr[6];
    unsigned int pending_dev_disc_freq;
    // A Device Discoverability Request this device sent as searcher (p2p_dev_disc.cpp): the
    // group owner asked (device address; set flag) and the client it should wake.
    uint8_t pending_client_disc_go[6];
    int pending_client_disc_go_set;
    uint8_t pending_client_disc_addr[6];

    int ext_listen_only;
    unsigned int ext_listen_period;
    unsigned int ext_listen_interval;
    unsigned int ext_listen_interval_sec;
    unsigned int ext_listen_interval_usec;

    uint8_t peer_filter[6];
    int cross_connect;

    int best_freq_24;
    int best_freq_5;
    int best_freq_overall;
    int own_freq_preference;

    uint8_t go_timeout;
    uint8_t client_timeout;

    unsigned int search_delay;
    int in_search_delay;

    uint8_t pending_reg_class;
    uint8_t pending_channel;
    uint8_t pending_channel_forced;

    uint8_t wild_card_hash[6];
    int p2ps_seek;
    uint8_t p2ps_seek_hash[6 * 6];
    uint8_t p2ps_seek_count;

    unsigned int pref_freq_list[P2P_MAX_PREF_FREQS];
    unsigned int num_pref_freq;

    // The glue must be told action_tx_done when the current exchange ends.
    int wait_done_pending;

    // Provision discovery (p2p_pd.cpp): the peer a request is pending for, its forced
    // frequency, and the P2PS provisioning record of the exchange.
    uint8_t pending_pd_devaddr[6];
    int pd_force_freq;
    p2ps_provision *p2ps_prov;
    // P2PS advertisements of this device (p2p_p2ps.cpp), newest first.
    struct p2ps_advertisement *p2ps_adv_list;

    // Invitation (p2p_invitation.cpp): the invitation being sent...
    int inv_role;
    uint8_t inv_bssid[6];
    int inv_bssid_set;
    uint8_t inv_ssid[32];
    size_t inv_ssid_len;
    int inv_persistent;
    uint8_t inv_go_dev_addr[6];
    int inv_go_dev_addr_set;
    int invite_dev_pw_id;
    int retry_invite_req;
    int retry_invite_req_sent;
    // ...and the answer to a received one, kept until its TX status.
    uint8_t inv_sa[6];
    uint8_t inv_group_bssid[6];
    int inv_group_bssid_set;
    uint8_t inv_answer_ssid[32];
    size_t inv_answer_ssid_len;
    uint8_t inv_answer_go_dev_addr[6];
    uint8_t inv_status;
    int inv_op_freq;

    // The operator's vendor elements per frame kind (p2p_vendor_elem_frame), owned by the
    // glue; null when none are attached.
    wpa_buf **vendor_elem;
};

// One debug line through the debug hook (level 2 unless given); nothing is formatted
// without a hook.
void p2p_dbg(p2p_module *p2p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void p2p_info(p2p_module *p2p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void p2p_err(p2p_module *p2p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The find cycle's pieces shared between the module's files.
void p2p_state_timeout(void *eloop_ctx, void *timeout_ctx);
void p2p_search(p2p_module *p2p);
int p2p_run_after_scan(p2p_module *p2p);
void p2p_listen_in_find(p2p_module *p2p, int dev_disc);
wpa_buf *p2p_build_probe_resp_ies(p2p_module *p2p);
// The probe-response IEs; with the service hashes of a P2PS probe request (count of 6-byte
// hashes) they also carry the matching advertisements.
wpa_buf *p2p_probe_response_ies(p2p_module *p2p, const uint8_t *hashes, size_t count);
void p2p_clear_after_scan_tx(p2p_module *p2p);
void p2p_find_timeout(void *eloop_ctx, void *timeout_ctx);
void p2p_scan_timeout(void *eloop_ctx, void *timeout_ctx);
void p2p_ext_listen_timeout(void *eloop_ctx, void *timeout_ctx);
void p2p_pd_retry_step(p2p_module *p2p);
// Ends the module's listen (timer, driver listen) unless it runs on freq (> 0) for an
// expected response: true when it goes on.
bool p2p_stop_listen_for_freq(p2p_module *p2p, int freq);

// The operator's vendor elements of a frame kind: their length (0 when none) and the
// bytes appended to a frame being built, which must have that room.
size_t p2p_vendor_elems_len(const p2p_module *p2p, int frame);
void p2p_buf_add_vendor_elems(const p2p_module *p2p, wpa_buf *buf, int frame);

// ---- Group-owner negotiation (p2p_go_neg.cpp) ----

// P2P status codes of negotiation, provisioning and invitation answers.
enum p2p_status_code : uint8_t {
    P2P_SC_SUCCESS = 0,
    P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE = 1,
    P2P_SC_FAIL_INCOMPATIBLE_PARAMS = 2,
    P2P_SC_FAIL_LIMIT_REACHED = 3,
    P2P_SC_FAIL_INVALID_PARAMS = 4,
    P2P_SC_FAIL_UNABLE_TO_ACCOMMODATE = 5,
    P2P_SC_FAIL_PREV_PROTOCOL_ERROR = 6,
    P2P_SC_FAIL_NO_COMMON_CHANNELS = 7,
    P2P_SC_FAIL_UNKNOWN_GROUP = 8,
    P2P_SC_FAIL_BOTH_GO_INTENT_15 = 9,
    P2P_SC_FAIL_INCOMPATIBLE_PROV_METHOD = 10,
    P2P_SC_FAIL_REJECTED_BY_USER = 11,
};

// Chooses the operating class and channel for a negotiation, invitation or P2PS
// provisioning with the peer: 0, or -1 when no usable channel results.
int p2p_prepare_channel(p2p_module *p2p, p2p_peer *peer, unsigned int force_freq, unsigned int pref_freq,
                        int go);
// Takes the peer's Channel List attribute into peer->channels (intersected with the own
// list for the check): 0, or -1 (country mismatch, malformed, no common channel).
int p2p_peer_channels(p2p_module *p2p, p2p_peer *peer, const uint8_t *channel_list, size_t channel_list_len);
// The same against a given own list.
int p2p_peer_channels_check(p2p_module *p2p, const p2p_channels *own, p2p_peer *peer,
                            const uint8_t *channel_list, size_t channel_list_len);
// The operating-channel check as GO against peer->channels; sets *status to 7 when no
// common channel is left (it also makes the group SSID when none is set yet).
void p2p_go_neg_check_channel(p2p_module *p2p, p2p_peer *peer, uint8_t *status);
// Re-selects the operating channel from an intersection.
void p2p_reselect_channel(p2p_module *p2p, const p2p_channels *intersection);
// The preferred-frequency step after a peer's operating-channel preference.
void p2p_check_pref_freqs(p2p_module *p2p, int go, p2p_peer *peer, const p2p_message *msg);
int p2p_send_go_neg_request(p2p_module *p2p, p2p_peer *peer);
// The WPS device password ID that announces the method chosen for the peer (the default
// ID without a peer).
uint16_t p2p_method_pw_id(const p2p_peer *peer);
void p2p_go_neg_failed(p2p_module *p2p, int status);
void p2p_go_neg_complete(p2p_module *p2p, p2p_peer *peer);
// Received frames: data and len from the dialog token on.
void p2p_rx_go_neg_request(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len, int rx_freq);
void p2p_rx_go_neg_response(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len, int rx_freq);
void p2p_rx_go_neg_confirm(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len);
// TX status of pending actions 1 to 4 for the frame sent to dst; result as p2p_tx_status
// gets it.
void p2p_go_neg_tx_status(p2p_module *p2p, int pending_action, const uint8_t *dst, int result);
// A probe request from addr was handled (results 3 and 4): a negotiation or invitation
// waiting for that peer is resent from a zero-delay timer.
void p2p_go_neg_peer_seen(p2p_module *p2p, const uint8_t *addr);
void p2p_invite_peer_seen(p2p_module *p2p, const uint8_t *addr);
// The state-timeout steps of negotiation and invitation (p2p_state_timeout calls them).
void p2p_timeout_connect(p2p_module *p2p);
void p2p_timeout_connect_listen(p2p_module *p2p);
// The driver ended a listen between negotiation requests (a negotiation peer is set): 1
// when the next request went out.
int p2p_go_neg_listen_ended(p2p_module *p2p);
void p2p_timeout_invite_listen(p2p_module *p2p);
// Module teardown: the negotiation's and the invitation's own timers.
void p2p_go_neg_cancel_timers(p2p_module *p2p);
void p2p_invite_cancel_timers(p2p_module *p2p);

// ---- Provision discovery (p2p_pd.cpp) ----

int p2p_send_prov_disc_request(p2p_module *p2p, p2p_peer *peer, int join, int force_freq);
void p2p_process_prov_disc_request(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len,
                                   int rx_freq);
void p2p_process_prov_disc_response(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len);
// TX status of pending actions 6 and 7.
void p2p_pd_tx_status(p2p_module *p2p, int pending_action, int result);
// The find's offer to a peer: sends its postponed Provision Discovery Request. 1 when a
// frame went out.
int p2p_pd_find_operation(p2p_module *p2p, p2p_peer *peer);

// ---- P2P services (p2p_p2ps.cpp) ----

// 1 when one of the hashes names an advertisement (the wildcard hash names every
// advertisement of a "org.wi-fi.wfds" service).
int p2p_asp_match_hashes(p2p_module *p2p, const uint8_t *hashes, size_t count);
// The Advertised Service Info of the advertisements the hashes name, in P2P elements of
// their own; nothing when none matches.
void p2p_buf_add_service_instance(p2p_module *p2p, wpa_buf *buf, const uint8_t *hashes, size_t count);
// P2P attribute bytes wrapped into as many P2P elements as they need (251 bytes each), and
// the room that takes; nothing is written when the buffer lacks the room.
size_t p2p_p2p_elements_len(size_t attrs_len);
void p2p_buf_add_p2p_elements(wpa_buf *buf, const uint8_t *attrs, size_t len);

// ---- Invitation (p2p_invitation.cpp) ----

int p2p_invite_send(p2p_module *p2p, p2p_peer *peer, const uint8_t *go_dev_addr, int dev_pw_id);
void p2p_process_invitation_request(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len,
                                    int rx_freq);
void p2p_process_invitation_response(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len);
void p2p_invitation_request_tx_done(p2p_module *p2p, int success);
void p2p_invitation_response_tx_done(p2p_module *p2p, int success);

// ---- Client discoverability, the searcher's side (p2p_dev_disc.cpp) ----

// Asks the group owner of a peer that is a client of its group to wake it (Device
// Discoverability Request): 0 once sent, -1 when the owner or the channel is unknown.
int p2p_dev_disc_request_send(p2p_module *p2p, p2p_peer *peer);
// TX status of that request (pending action 10).
void p2p_dev_disc_request_tx_done(p2p_module *p2p, int success);
// The owner's answer, data from its dialog token on.
void p2p_dev_disc_response_received(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len);
// A client of a group: its owner asks it to stay awake for a searcher (GO Discoverability
// Request), received on freq.
void p2p_go_disc_request_received(p2p_module *p2p, const uint8_t *sa, unsigned int freq);

// ---- Presence (p2p_presence.cpp) ----

// P2P Presence Request and Response, data from the dialog token on; da is the frame's
// destination.
void p2p_process_presence_request(p2p_module *p2p, const uint8_t *da, const uint8_t *sa, const uint8_t *data,
                                  size_t len, int rx_freq);
void p2p_process_presence_response(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len);
