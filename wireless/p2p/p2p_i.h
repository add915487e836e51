// The P2P module record and the helpers its files share.
#pragma once

#include "wireless/core/text.h"
#include "wireless/p2p/p2p.h"
#include "wireless/p2p/p2p_attr.h"

#include <cstdarg>

struct p2p_peer;
struct p2p_go_group;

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
    int send_action_in_progress;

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
void p2p_clear_after_scan_tx(p2p_module *p2p);
void p2p_find_timeout(void *eloop_ctx, void *timeout_ctx);
void p2p_scan_timeout(void *eloop_ctx, void *timeout_ctx);
void p2p_ext_listen_timeout(void *eloop_ctx, void *timeout_ctx);
void p2p_pd_retry_step(p2p_module *p2p);
