// The P2P module: the device-independent Wi-Fi Direct engine. It never touches the driver,
// the network or the control interface: everything that leaves it goes through the hooks
// of its configuration, everything from outside enters through an operation here. All on
// the supplicant's thread and event loop; its timers are event-loop timeouts keyed by the
// module.
#pragma once

#include "wireless/p2p/p2p_channel.h"

#include <cstddef>
#include <cstdint>

struct wpa_buf;
struct p2p_module;
struct p2p_peer_info;
struct p2p_group_params;

constexpr size_t P2P_MAX_SEC_DEV_TYPES = 5;
constexpr size_t P2P_MAX_SSID_POSTFIX = 23;
constexpr int P2P_MAX_PREF_FREQS = 100;

enum p2p_state : int {
    P2P_IDLE = 0,
    P2P_SEARCH = 1,
    P2P_CONNECT = 2,
    P2P_CONNECT_LISTEN = 3,
    P2P_GO_NEG = 4,
    P2P_LISTEN_ONLY = 5,
    P2P_WAIT_PEER_CONNECT = 6,
    P2P_WAIT_PEER_IDLE = 7,
    P2P_SD_DURING_FIND = 8,
    P2P_PROVISIONING = 9,
    P2P_PD_DURING_FIND = 10,
    P2P_INVITE = 11,
    P2P_INVITE_LISTEN = 12,
};

// Find types.
enum p2p_discovery_type : int {
    P2P_FIND_START_WITH_FULL = 0,
    P2P_FIND_ONLY_SOCIAL = 1,
    P2P_FIND_PROGRESSIVE = 2,
};

// Scan types of the start_scan hook.
enum p2p_scan_type : int {
    P2P_SCAN_SOCIAL = 0,
    P2P_SCAN_FULL = 1,
    P2P_SCAN_SPECIFIC = 2,
    P2P_SCAN_SOCIAL_PLUS_ONE = 3,
};

// Sent frame whose TX status is awaited.
enum p2p_pending_action : int {
    P2P_NO_PENDING_ACTION = 0,
    P2P_PENDING_GO_NEG_REQUEST,
    P2P_PENDING_GO_NEG_RESPONSE,
    P2P_PENDING_GO_NEG_RESPONSE_FAILURE,
    P2P_PENDING_GO_NEG_CONFIRM,
    P2P_PENDING_SD,
    P2P_PENDING_PD,
    P2P_PENDING_PD_RESPONSE,
    P2P_PENDING_INVITATION_REQUEST,
    P2P_PENDING_INVITATION_RESPONSE,
    P2P_PENDING_DEV_DISC_REQUEST,
    P2P_PENDING_DEV_DISC_RESPONSE,
    P2P_PENDING_GO_DISC_REQ,
};

// The kinds of frames that carry the operator's vendor elements ("VENDOR_ELEM_ADD"); the
// module places 0 to 12 in its own frames, the supplicant 13 and 14 in the station's.
enum p2p_vendor_elem_frame : int {
    VENDOR_ELEM_PROBE_REQ_P2P = 0,
    VENDOR_ELEM_PROBE_RESP_P2P = 1,
    VENDOR_ELEM_PROBE_RESP_P2P_GO = 2,
    VENDOR_ELEM_BEACON_P2P_GO = 3,
    VENDOR_ELEM_P2P_PD_REQ = 4,
    VENDOR_ELEM_P2P_PD_RESP = 5,
    VENDOR_ELEM_P2P_GO_NEG_REQ = 6,
    VENDOR_ELEM_P2P_GO_NEG_RESP = 7,
    VENDOR_ELEM_P2P_GO_NEG_CONF = 8,
    VENDOR_ELEM_P2P_INV_REQ = 9,
    VENDOR_ELEM_P2P_INV_RESP = 10,
    VENDOR_ELEM_P2P_ASSOC_REQ = 11,
    VENDOR_ELEM_P2P_ASSOC_RESP = 12,
    VENDOR_ELEM_ASSOC_REQ = 13,
    VENDOR_ELEM_PROBE_REQ = 14,
    NUM_VENDOR_ELEM_FRAMES = 15,
};

struct p2p_pref_chan {
    uint8_t op_class;
    uint8_t chan;
};

// The 32 hooks, in slot order. The first argument of each is the owner context.
struct p2p_hooks {
    void (*debug_text)(void *ctx, int level, const char *text);
    int (*start_scan)(void *ctx, int type, int freq, unsigned int num_req_dev_types,
                      const uint8_t *req_dev_types, const uint8_t *dev_id, uint16_t pw_id);
    int (*send_probe_response)(void *ctx, const wpa_buf *buf, unsigned int freq);
    int (*tx_action)(void *ctx, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                     const uint8_t *bssid, const uint8_t *buf, size_t len, unsigned int wait_time);
    void (*action_tx_done)(void *ctx);
    int (*start_listen)(void *ctx, unsigned int freq, unsigned int duration, const wpa_buf *probe_resp_ie);
    void (*stop_listen)(void *ctx);
    // The Notice of Absence attribute body of the group run on the interface with that
    // address: its length (0: none), or -1 when no interface has the address.
    int (*group_noa)(void *ctx, const uint8_t *interface_addr, uint8_t *buf, size_t len);
    void (*device_found)(void *ctx, const uint8_t *addr, const p2p_peer_info *info, int new_device);
    void (*device_lost)(void *ctx, const uint8_t *dev_addr);
    void (*find_stopped)(void *ctx);
    void (*go_neg_request)(void *ctx, const uint8_t *src, uint16_t dev_passwd_id, uint8_t go_intent);
    void (*go_neg_completed)(void *ctx, const p2p_group_params *res);
    void (*sd_request)(void *ctx, int freq, const uint8_t *sa, uint8_t dialog_token, uint16_t update_indic,
                       const uint8_t *tlvs, size_t tlvs_len);
    void (*sd_response)(void *ctx, const uint8_t *sa, uint16_t update_indic, const uint8_t *tlvs,
                        size_t tlvs_len);
    void (*pd_request)(void *ctx, const uint8_t *peer, uint16_t config_methods, const uint8_t *dev_addr,
                       const uint8_t *pri_dev_type, const char *dev_name, uint16_t supp_config_methods,
                       uint8_t dev_capab, uint8_t group_capab, const uint8_t *group_id, size_t group_id_len);
    void (*pd_response)(void *ctx, const uint8_t *peer, uint16_t config_methods);
    // status: 1 timeout, 2 rejected, 3 timeout of a join, 4 information unavailable (the
    // provision-discovery failure numbering, not the P2P status codes); adv_id with
    // its deferred flag and session text for P2PS.
    void (*pd_failure)(void *ctx, const uint8_t *peer, int status, uint32_t adv_id, int deferred,
                       const char *deferred_session_resp);
    uint8_t (*invitation_decision)(void *ctx, const uint8_t *sa, const uint8_t *bssid,
                                   const uint8_t *go_dev_addr, const uint8_t *ssid, size_t ssid_len, int *go,
                                   uint8_t *group_bssid, int *force_freq, int persistent_group,
                                   const p2p_channels *channels, int dev_pw_id);
    void (*invitation_received)(void *ctx, const uint8_t *sa, const uint8_t *bssid, const uint8_t *ssid,
                                size_t ssid_len, const uint8_t *go_dev_addr, uint8_t status, int op_freq);
    void (*invitation_result)(void *ctx, int status, const uint8_t *bssid, const p2p_channels *channels,
                              const uint8_t *addr, int freq, int peer_oper_freq);
    int (*connected_to_go)(void *ctx, const uint8_t *go_dev_addr);
    void (*presence_response)(void *ctx, const uint8_t *src, uint8_t status, const uint8_t *noa,
                              size_t noa_len);
    int (*other_iface_active)(void *ctx);
    int (*operation_pending)(void *ctx);
    int (*persistent_group)(void *ctx, const uint8_t *addr, const uint8_t *ssid, size_t ssid_len,
                            uint8_t *go_dev_addr, uint8_t *ret_ssid, size_t *ret_ssid_len,
                            uint8_t *intended_iface_addr);
    int (*go_info)(void *ctx, uint8_t *intended_addr, uint8_t *ssid, size_t *ssid_len, int *group_iface,
                   unsigned int *freq);
    int (*remove_stale_group)(void *ctx, const uint8_t *peer, const uint8_t *go, const uint8_t *ssid,
                              size_t ssid_len);
    void (*p2ps_pd_completed)(void *ctx, int status, const uint8_t *dev, const uint8_t *adv_mac,
                              const uint8_t *ses_mac, const uint8_t *grp_mac, uint32_t adv_id,
                              uint32_t ses_id, uint8_t conncap, int passwd_id, const uint8_t *persist_ssid,
                              size_t persist_ssid_size, int response_done, int prov_start,
                              const char *session_info, const uint8_t *feat_cap, size_t feat_cap_len,
                              unsigned int freq, const uint8_t *group_ssid, size_t group_ssid_len);
    int (*p2ps_group_start)(void *ctx, const uint8_t *ssid, size_t ssid_len, const uint8_t *go_dev_addr,
                            int persistent);
    uint8_t (*p2ps_group_capability)(void *ctx, uint8_t incoming, uint8_t role, unsigned int *force_freq,
                                     unsigned int *pref_freq);
    int (*preferred_freqs)(void *ctx, int go, unsigned int *len, unsigned int *freq_list);
};

struct p2p_module_config {
    char country[3];
    uint8_t reg_class;
    uint8_t channel;
    uint8_t channel_forced;
    uint8_t op_reg_class;
    uint8_t op_channel;
    uint8_t cfg_op_channel;
    p2p_channels channels;
    p2p_channels cli_channels;
    unsigned int num_pref_chan;
    p2p_pref_chan *pref_chan;
    uint8_t pri_dev_type[8];
    uint8_t sec_dev_type[P2P_MAX_SEC_DEV_TYPES][8];
    size_t num_sec_dev_types;
    uint8_t dev_addr[6];
    char *dev_name;
    char *manufacturer;
    char *model_name;
    char *model_number;
    char *serial_number;
    uint8_t uuid[16];
    uint16_t config_methods;
    int concurrent_operations;
    size_t max_peers;
    int p2p_intra_bss;
    uint8_t ssid_postfix[P2P_MAX_SSID_POSTFIX];
    size_t ssid_postfix_len;
    unsigned int max_listen;
    unsigned int passphrase_len;
    void *cb_ctx;
    p2p_hooks hooks;
};

p2p_module *p2p_module_create(const p2p_module_config *cfg);
void p2p_module_destroy(p2p_module *p2p);
// Stops find and listen, forgets the operation peers and the deferred frame.
void p2p_flush_all(p2p_module *p2p);

const char *p2p_state_name(int state);
const char *p2p_current_state_text(const p2p_module *p2p);
int p2p_module_state(const p2p_module *p2p);
void p2p_set_state(p2p_module *p2p, int new_state);
void p2p_set_timeout(p2p_module *p2p, unsigned int sec, unsigned int usec);
void p2p_clear_timeout(p2p_module *p2p);

int p2p_start_find(p2p_module *p2p, unsigned int timeout, int type, unsigned int num_req_dev_types,
                   const uint8_t *req_dev_types, const uint8_t *dev_id, unsigned int search_delay,
                   uint8_t seek_count, const char **seek_string, int freq);
void p2p_stop_find(p2p_module *p2p);
void p2p_stop_find_for_freq(p2p_module *p2p, int freq);
void p2p_return_to_idle(p2p_module *p2p);
int p2p_listen(p2p_module *p2p, unsigned int timeout_ms);
void p2p_stop_listen_only(p2p_module *p2p);
int p2p_set_ext_listen(p2p_module *p2p, unsigned int period, unsigned int interval);
void p2p_continue_find(p2p_module *p2p);
int p2p_operation_in_progress(const p2p_module *p2p);

// Events from the glue.
void p2p_scan_requested(p2p_module *p2p, int res);
void p2p_scan_done(p2p_module *p2p);
void p2p_listen_started(p2p_module *p2p, unsigned int freq, unsigned int duration);
int p2p_listen_ended(p2p_module *p2p, unsigned int freq);
// Called when the TX status of a frame sent by the after-scan work arrives.
void p2p_after_scan_tx_done(p2p_module *p2p);

int p2p_send_action(p2p_module *p2p, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                    const uint8_t *bssid, const uint8_t *buf, size_t len, unsigned int wait_time);

// Configuration setters: 0, or -1 as noted in each.
int p2p_set_dev_name(p2p_module *p2p, const char *dev_name);
int p2p_set_manufacturer(p2p_module *p2p, const char *manufacturer);
int p2p_set_model_name(p2p_module *p2p, const char *model_name);
int p2p_set_model_number(p2p_module *p2p, const char *model_number);
int p2p_set_serial_number(p2p_module *p2p, const char *serial_number);
void p2p_set_config_methods(p2p_module *p2p, uint16_t config_methods);
void p2p_set_uuid(p2p_module *p2p, const uint8_t *uuid);
int p2p_set_pri_dev_type(p2p_module *p2p, const uint8_t *pri_dev_type);
int p2p_set_sec_dev_types(p2p_module *p2p, const uint8_t dev_types[][8], size_t num_dev_types);
int p2p_set_country(p2p_module *p2p, const char *country);
int p2p_set_pref_chan(p2p_module *p2p, unsigned int num_pref_chan, const p2p_pref_chan *pref_chan);
int p2p_configure_listen_channel(p2p_module *p2p, uint8_t reg_class, uint8_t channel, int forced);
int p2p_set_oper_channel(p2p_module *p2p, uint8_t op_reg_class, uint8_t op_channel, int cfg_op_channel);
int p2p_configure_ssid_postfix(p2p_module *p2p, const uint8_t *postfix, size_t len);
int p2p_set_no_go_freq(p2p_module *p2p, const freq_range_list *list);
void p2p_update_channel_list(p2p_module *p2p, const p2p_channels *chan, const p2p_channels *cli_chan);
void p2p_set_intra_bss_dist(p2p_module *p2p, int enabled);
void p2p_set_cross_connect(p2p_module *p2p, int enabled);
void p2p_set_managed_operations(p2p_module *p2p, int enabled);
void p2p_set_client_discoverability(p2p_module *p2p, int enabled);
void p2p_configure_peer_filter(p2p_module *p2p, const uint8_t *addr);
int p2p_configure_disc_interval(p2p_module *p2p, int min_disc_int, int max_disc_int, int max_disc_tu);
void p2p_set_best_channels(p2p_module *p2p, int freq_24, int freq_5, int freq_overall);
void p2p_set_own_freq_preference(p2p_module *p2p, int freq);
int p2p_set_passphrase_len(p2p_module *p2p, unsigned int len);
void p2p_set_own_pref_freq_list(p2p_module *p2p, const unsigned int *list, unsigned int len);
void p2p_set_config_timeout(p2p_module *p2p, uint8_t go_timeout, uint8_t client_timeout);
void p2p_set_intended_addr(p2p_module *p2p, const uint8_t *intended_addr);
int p2p_add_wps_vendor_extension(p2p_module *p2p, const wpa_buf *vendor_ext);
// The table of vendor elements per frame kind (NUM_VENDOR_ELEM_FRAMES entries, each null or
// complete elements); the glue owns it and keeps it alive while the module uses it. Null
// detaches it.
void p2p_attach_vendor_elements(p2p_module *p2p, wpa_buf **vendor_elem);
void p2p_remove_wps_vendor_extensions(p2p_module *p2p);
const p2p_module_config *p2p_get_config(const p2p_module *p2p);

// ---- Group-owner negotiation (p2p_go_neg.cpp) ----

// Starts a negotiation with a known peer: 0, or -1 (unknown peer, no usable channel).
int p2p_connect(p2p_module *p2p, const uint8_t *peer_addr, int wps_method, int go_intent,
                const uint8_t *own_interface_addr, unsigned int force_freq, int persistent_group,
                const uint8_t *force_ssid, size_t force_ssid_len, int pd_before_go_neg, unsigned int pref_freq,
                uint16_t oob_pw_id);
// Prepares for a negotiation the peer will start, sending nothing: 0, or -1.
int p2p_authorize(p2p_module *p2p, const uint8_t *peer_addr, int wps_method, int go_intent,
                  const uint8_t *own_interface_addr, unsigned int force_freq, int persistent_group,
                  const uint8_t *force_ssid, size_t force_ssid_len, unsigned int pref_freq, uint16_t oob_pw_id);
int p2p_unauthorize(p2p_module *p2p, const uint8_t *addr);
// The glue's report of the end of group formation.
void p2p_wps_success_notify(p2p_module *p2p, const uint8_t *mac_addr);
void p2p_group_formation_failed_notify(p2p_module *p2p);

// ---- Provision discovery (p2p_pd.cpp) ----

constexpr size_t P2PS_MAX_CPT = 2;
constexpr size_t P2PS_MAX_SESSION_INFO = 1024;
// P2PS feature-capability transports.
enum : uint8_t { P2PS_FEATURE_CAPAB_UDP_TRANSPORT = 0x01, P2PS_FEATURE_CAPAB_MAC_TRANSPORT = 0x02 };
// P2PS connection capability bits.
enum : uint8_t { P2PS_SETUP_NONE = 0, P2PS_SETUP_NEW = 0x01, P2PS_SETUP_CLIENT = 0x02, P2PS_SETUP_GROUP_OWNER = 0x04 };

// The P2PS provisioning record of one exchange (at most one, owned by the module once
// handed to p2p_prov_disc_request; heap-allocated with the session text after it).
struct p2ps_provision {
    int pd_seeker;
    int status; // -1 none yet, else a P2P status code
    uint32_t adv_id;
    uint32_t session_id;
    uint16_t method;
    uint8_t conncap;
    uint8_t role;
    uint8_t session_mac[6];
    uint8_t adv_mac[6];
    uint8_t cpt_mask;
    uint8_t cpt_priority[P2PS_MAX_CPT + 1]; // zero-terminated
    unsigned int force_freq;
    unsigned int pref_freq;
    char info[]; // session information, NUL-terminated (may be empty)
};

// Sends (or queues while the module is busy) a Provision Discovery Request; takes the
// P2PS record over in every case. 0, or -1.
int p2p_prov_disc_request(p2p_module *p2p, const uint8_t *peer_addr, p2ps_provision *p2ps_prov,
                          uint16_t config_methods, int join, int force_freq, int user_initiated_pd);
void p2p_reset_pending_pd(p2p_module *p2p);
void p2ps_prov_free(p2p_module *p2p);
// The configuration method agreed with a peer by provision discovery (0 none), and its
// clearing once a group formed with it.
uint16_t p2p_get_provisioning_info(p2p_module *p2p, const uint8_t *addr);
void p2p_clear_provisioning_info(p2p_module *p2p, const uint8_t *addr);

// ---- Invitation (p2p_invitation.cpp) ----

enum p2p_invite_role : int {
    P2P_INVITE_ROLE_GO = 0,        // this device will be GO of a persistent group
    P2P_INVITE_ROLE_ACTIVE_GO = 1, // this device is the running GO
    P2P_INVITE_ROLE_CLIENT = 2,    // this device is a client
};
int p2p_invite(p2p_module *p2p, const uint8_t *peer, int role, const uint8_t *bssid, const uint8_t *ssid,
               size_t ssid_len, unsigned int force_freq, const uint8_t *go_dev_addr, int persistent_group,
               unsigned int pref_freq, int dev_pw_id);

// ---- Peer queries for the glue (p2p_peer.cpp) ----

// The interface address of a device (0), or -1 when unknown.
int p2p_get_interface_addr(p2p_module *p2p, const uint8_t *dev_addr, uint8_t *iface_addr);
// The device address of an interface address (0), or -1 when unknown.
int p2p_get_dev_addr(p2p_module *p2p, const uint8_t *iface_addr, uint8_t *dev_addr);
// The operating frequency of the group owner with that interface address, or -1.
int p2p_get_oper_freq(p2p_module *p2p, const uint8_t *iface_addr);
// 1 when the device is known from more than its probe requests.
int p2p_peer_known(p2p_module *p2p, const uint8_t *addr);

// ---- P2P services: ASP advertisements and service hashes (p2p_p2ps.cpp) ----

struct p2ps_advertisement;
// The 6-byte service hash of a name (first bytes of SHA-256 of the lowered name): 1 when
// one was produced (names of 256 characters or more have none; empty = wildcard).
int p2p_service_hash(const char *name, uint8_t *hash);
int p2p_asp_add(p2p_module *p2p, int auto_accept, uint32_t adv_id, const char *adv_str, uint8_t svc_state,
                uint16_t config_methods, const char *svc_info, const uint8_t *cpt_priority);
int p2p_asp_delete(p2p_module *p2p, uint32_t adv_id);
void p2p_asp_flush(p2p_module *p2p);
p2ps_advertisement *p2p_asp_find(p2p_module *p2p, uint32_t adv_id);
