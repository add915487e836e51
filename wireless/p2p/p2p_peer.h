// The P2P peer table: one record per P2P device heard of (scan results, probe requests,
// negotiation requests, a group owner's client list), newest first, bounded by the
// configured maximum, aged out 60 s after the last frame, and its text for the peer
// queries of the control interface.
#pragma once

#include "wireless/core/os.h"
#include "wireless/p2p/p2p_i.h"

struct p2p_message;

// What the device announces about itself.
struct p2p_peer_info {
    uint8_t p2p_device_addr[6];
    uint8_t pri_dev_type[8];
    char device_name[P2P_MAX_DEV_NAME + 1];
    char manufacturer[65];
    char model_name[33];
    char model_number[33];
    char serial_number[33];
    int level;
    uint16_t config_methods;
    uint8_t dev_capab;
    uint8_t group_capab;
    uint8_t wps_sec_dev_type_list[128];
    size_t wps_sec_dev_type_list_len;
    wpa_buf *wps_vendor_ext[P2P_MAX_WPS_VENDOR_EXT];
    wpa_buf *p2p_attrs;    // the P2P attributes of its last frame, compared to see changes
    wpa_buf *vendor_elems; // its other vendor elements
    wpa_buf *p2ps_instance;
};

// Peer flags; the ones with a text appear in the "flags=" line.
enum : uint32_t {
    P2P_DEV_PROBE_REQ_ONLY = 0x1,
    P2P_DEV_REPORTED = 0x2,
    P2P_DEV_NOT_YET_READY = 0x4,
    P2P_DEV_PD_PEER_DISPLAY = 0x20,
    P2P_DEV_PD_PEER_KEYPAD = 0x40,
    P2P_DEV_USER_REJECTED = 0x80,
    P2P_DEV_PEER_WAITING_RESPONSE = 0x100,
    P2P_DEV_PREFER_PERSISTENT_GROUP = 0x200,
    P2P_DEV_WAIT_GO_NEG_RESPONSE = 0x400,
    P2P_DEV_WAIT_GO_NEG_CONFIRM = 0x800,
    P2P_DEV_GROUP_CLIENT_ONLY = 0x1000,
    P2P_DEV_FORCE_FREQ = 0x2000,
    P2P_DEV_PD_FOR_JOIN = 0x4000,
    P2P_DEV_REPORTED_ONCE = 0x8000,
    P2P_DEV_PREFER_PERSISTENT_RECONN = 0x10000,
    P2P_DEV_PD_BEFORE_GO_NEG = 0x20000,
    P2P_DEV_NO_PREF_CHAN = 0x40000, // a persistent client invitation without channel constraints
    P2P_DEV_WAIT_INV_REQ_ACK = 0x80000,
    P2P_DEV_P2PS_REPORTED = 0x100000,
    P2P_DEV_PD_PEER_P2PS = 0x200000,
    P2P_DEV_LAST_SEEN_AS_GROUP_CLIENT = 0x400000,
};

struct p2p_peer {
    p2p_peer *next;
    os_reltime last_seen;
    int listen_freq;
    int oob_go_neg_freq;
    int wps_method;
    uint16_t oob_pw_id;
    p2p_peer_info info;
    uint8_t interface_addr[6];
    uint8_t member_in_go_dev[6];
    uint8_t member_in_go_iface[6];
    int connect_reqs;    // negotiation requests sent in this attempt (limit 120)
    int go_neg_req_sent; // of those, the ones not reported unacknowledged
    int go_state;        // 0 unknown, 1 local, 2 remote
    uint8_t dialog_token;
    uint8_t tie_breaker;
    uint8_t intended_addr[6];
    p2p_channels channels;
    char country[3];
    // Service discovery: the position of the next query for every peer still to send to
    // it (0: not counted yet, below 0: none left), and the requests sent in this find.
    int sd_pending_bcast_queries;
    unsigned int sd_reqs;
    int oper_freq;
    uint8_t oper_ssid[32];
    size_t oper_ssid_len;
    uint16_t req_config_methods;
    uint16_t prov_result;
    uint32_t flags;
    int status;
    unsigned int invitation_reqs;
    uint16_t ext_listen_period;
    uint16_t ext_listen_interval;
    // Configuration timeouts the peer announced (units of 10 ms).
    uint8_t go_timeout;
    uint8_t client_timeout;
    // The GO Negotiation Confirmation sent to it, kept for resends, with the number of
    // resends and their frequency.
    wpa_buf *go_neg_conf;
    int go_neg_conf_sent;
    unsigned int go_neg_conf_freq;
};

p2p_peer *p2p_peer_get(p2p_module *p2p, const uint8_t *addr);
p2p_peer *p2p_peer_get_by_iface(p2p_module *p2p, const uint8_t *addr);
// The known or a new peer (at the head). When the table is full the entry seen longest ago
// goes, other than keep (a record the caller still uses); none when only that one is left,
// or when out of memory.
p2p_peer *p2p_peer_add(p2p_module *p2p, const uint8_t *addr, const p2p_peer *keep = nullptr);
void p2p_peer_free(p2p_module *p2p, p2p_peer *peer);
void p2p_peer_flush(p2p_module *p2p);
void p2p_expire_stale_peers(p2p_module *p2p);
// A new find reports every peer again.
void p2p_peers_clear_reported(p2p_module *p2p);
// The peer's device data from a frame's elements; the configuration methods come from the
// WPS element before the Device Info attribute unless device_info_first.
void p2p_peer_update_info(p2p_module *p2p, p2p_peer *peer, int from_probe_req, const p2p_message *msg,
                          bool device_info_first);
// 0 when taken, -1 when the frame was refused.
int p2p_peer_from_scan(p2p_module *p2p, const uint8_t *addr, int freq, const os_reltime *rx_time, int level,
                       const uint8_t *ies, size_t ies_len, int from_scan);
// A scan result of the running find; results older than its start are left out.
int p2p_scan_result(p2p_module *p2p, const uint8_t *bssid, int freq, const os_reltime *rx_time, int level,
                    const uint8_t *ies, size_t ies_len);
void p2p_peer_from_probe_request(p2p_module *p2p, const uint8_t *addr, const uint8_t *ies, size_t ies_len);
// A GO Negotiation Request from a device not yet known, or known only from probe requests
// or a group's client list, completes or creates its record.
void p2p_peer_from_go_neg_request(p2p_module *p2p, const uint8_t *addr, const p2p_message *msg);
// The peer of addr, the first peer (addr none), or the one after addr (next set).
p2p_peer *p2p_peer_lookup_or_next(p2p_module *p2p, const uint8_t *addr, int next);
// The text of the peer's module details; 0 when its first part does not fit.
int p2p_peer_info_text(const p2p_peer *peer, char *buf, size_t size);
int p2p_reject_peer(p2p_module *p2p, const uint8_t *addr);
// 1 when a probe request's requested device types (WPS attributes) match the own ones or
// name none.
int p2p_match_requested_dev_type(p2p_module *p2p, const wpa_buf *wps);
