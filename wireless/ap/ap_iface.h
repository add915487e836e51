// The access point's three records: the interface (one radio in AP operation), its BSSes
// (one SSID with its own address each) and the stations a BSS knows; the hooks through
// which the AP reports to its owner; the bring-up and tear-down of an interface and its
// BSSes with the event lines "AP-ENABLED " and "AP-DISABLED ".
#pragma once

#include "wireless/core/driver.h"
#include "wireless/core/os.h"

#include <cstddef>
#include <cstdint>

struct ap_config;
struct ap_bss_config;
struct ap_bss;
struct wpa_buf;
struct wpa_iface;
struct hw_mode_info;
struct ap_list;
struct eapol_auth_port;
struct wpa_auth_station;

enum ap_iface_state {
    AP_IFACE_UNINITIALIZED = 0,
    AP_IFACE_DISABLED = 1,
    AP_IFACE_COUNTRY_UPDATE = 2,
    AP_IFACE_ACS = 3,
    AP_IFACE_HT_SCAN = 4,
    AP_IFACE_DFS = 5,
    AP_IFACE_ENABLED = 6,
};

// Flag bits of ap_interface::flags.
enum : unsigned int {
    AP_IFACE_WAIT_CHANNEL_LIST = 0x1,
    AP_IFACE_DRIVER_TEARDOWN = 0x4,
    AP_IFACE_START_IN_SYNC = 0x8,
    AP_IFACE_READY_IN_SYNC = 0x10,
};

// Station flags.
enum : uint32_t {
    AP_STA_AUTH = 0x1,
    AP_STA_ASSOC = 0x2,
    AP_STA_AUTHORIZED = 0x20,
    AP_STA_PENDING_POLL = 0x40,
    AP_STA_SHORT_PREAMBLE = 0x80,
    AP_STA_PREAUTH = 0x100,
    AP_STA_WMM = 0x200,
    AP_STA_MFP = 0x400,
    AP_STA_WPS = 0x1000,
    AP_STA_MAYBE_WPS = 0x2000,
    AP_STA_WDS = 0x4000,
    AP_STA_ASSOC_REQ_OK = 0x8000,
    AP_STA_WPS2 = 0x10000,
    AP_STA_GAS = 0x20000,
    AP_STA_VHT = 0x40000,
    AP_STA_WNM_SLEEP_MODE = 0x80000,
    AP_STA_VHT_OPMODE = 0x100000,
    AP_STA_VENDOR_VHT = 0x200000,
    AP_STA_PENDING_DISASSOC_CB = 0x20000000,
    AP_STA_PENDING_DEAUTH_CB = 0x40000000,
    AP_STA_NONERP = 0x80000000,
};

struct ap_station {
    ap_station *next;  // list
    ap_station *hnext; // hash chain
    uint8_t addr[6];
    uint32_t ipaddr;
    uint16_t aid;
    uint32_t flags;
    uint16_t capability;
    uint16_t listen_interval;
    uint8_t supported_rates[32];
    int supported_rates_len;
    uint8_t qosinfo;
    int timeout_next;
    int session_timeout_set;
    wpa_buf *p2p_ie;
    uint8_t p2p_dev_addr[6];
    int non_p2p_counted;
    os_reltime connected_time; // zero: none recorded

    // Management-frame bookkeeping.
    uint16_t deauth_reason, disassoc_reason;
    uint16_t last_seq_ctrl; // 0xffff: none
    uint8_t last_subtype;
    uint16_t auth_alg;
    uint8_t *challenge;    // shared-key challenge (128 bytes)
    uint8_t capab_counted; // AP_STA_COUNTED_* bits: the interface counts this station
    int added_unassoc;     // added to the driver before association
    int ecsa_supported;
    int acct_terminate_cause;
    int session_timeout_armed;
    wpa_buf *wps_ie;
    uint8_t *supp_op_classes; // a length byte and the station's element body, or null
    uint8_t rrm_enabled_capa[5];
    // The station's 802.1X port, and an EAPOL frame that came before its association
    // was confirmed (handled once it is).
    eapol_auth_port *eapol_sm;
    wpa_buf *pending_eapol;
    os_reltime pending_eapol_rx;
    wpa_auth_station *wpa_sm; // the WPA authenticator's state of the station, or null
};

// Capabilities the interface counts per station (ap_station::capab_counted).
enum : uint8_t {
    AP_STA_COUNTED_NONERP = 0x1,
    AP_STA_COUNTED_NO_SHORT_SLOT = 0x2,
    AP_STA_COUNTED_NO_SHORT_PREAMBLE = 0x4,
    AP_STA_COUNTED_HT_NO_GF = 0x8,
    AP_STA_COUNTED_NO_HT = 0x10,
    AP_STA_COUNTED_HT_20MHZ = 0x40,
};

using ap_probe_handler = int (*)(void *ctx, const uint8_t *sa, const uint8_t *da, const uint8_t *bssid,
                                 const uint8_t *ie, size_t ie_len, int ssi_signal);
struct ap_probe_entry {
    ap_probe_handler cb;
    void *ctx;
};

constexpr int AP_STA_HASH_SIZE = 256;
constexpr int AP_AID_WORDS = 63;

// The records of full channel surveys for one channel, the newest last (at most
// AP_CHAN_SURVEY_KEEP: older ones give way), and the lowest noise floor among them.
constexpr size_t AP_CHAN_SURVEY_KEEP = 8;
struct ap_chan_survey {
    int freq;
    int8_t min_nf;
    size_t count;
    freq_survey records[AP_CHAN_SURVEY_KEEP];
};

struct ap_interface {
    void *registry; // always null: no registry of AP interfaces here
    wpa_iface *owner;
    ap_config *conf;
    char phy[16];
    int state;
    size_t num_bss;
    ap_bss **bss;
    unsigned int flags;
    uint32_t drv_flags;
    unsigned int smps_modes;
    unsigned int probe_resp_offloads;
    const uint8_t *extended_capa, *extended_capa_mask;
    unsigned int extended_capa_len;
    unsigned int drv_max_acl_mac_addrs;
    hw_mode_info *hw_features;
    uint16_t num_hw_features;
    hw_mode_info *current_mode;
    int *current_rates;
    int num_rates;
    int *basic_rates;
    int freq;
    int num_sta_non_erp, num_sta_no_short_slot_time, num_sta_no_short_preamble, num_sta_ht_no_gf,
        num_sta_no_ht, num_sta_ht_20mhz, olbc;
    uint8_t cs_oper_class;
    int cac_started;
    os_reltime dfs_cac_start;
    void *seen_stations;
    int num_seen_stations;
    ap_list *aplist; // other access points heard, null until the first one
    // The owner's way of putting its radio back into AP operation on the interface's
    // frequency after a disable: 0 with the first BSS holding the driver context again,
    // or -1. Without it an interface once disabled stays down.
    int (*driver_restart_cb)(void *ctx);
    void *driver_restart_cb_ctx;
    // Channel surveys: the utilisation of the operating channel (0-255) and the channel
    // and busy times of the last survey of it; per surveyed channel its records, the
    // number of records taken and the lowest noise floor of all.
    uint8_t channel_utilization;
    uint64_t last_channel_time, last_channel_time_busy;
    ap_chan_survey *chan_surveys;
    size_t num_chan_surveys;
    int chans_surveyed;
    int8_t lowest_nf;
};

struct ap_hook {
    void *fn;
    void *ctx;
};

struct ap_bss {
    ap_interface *iface;
    ap_config *iconf;
    ap_bss_config *conf;
    int interface_added;
    uint8_t started;
    uint8_t own_addr[6];
    int num_sta;
    ap_station *sta_list;
    ap_station *sta_hash[AP_STA_HASH_SIZE];
    uint32_t sta_aid[AP_AID_WORDS];
    const wpa_driver_ops *driver;
    void *drv_priv;
    void (*new_assoc_sta_cb)(ap_bss *bss, ap_station *sta, int reassoc);
    void *msg_ctx;
    void *msg_ctx_parent;
    void *eapol_auth;
    void *wpa_auth;
    void *acl_queries;
    os_reltime michael_mic_failure;
    int michael_mic_failures;
    int tkip_countermeasures;
    int ctrl_sock;
    void *ctrl_dst;
    wpa_buf *time_adv;
    void *wps;
    int ap_pin_failures;
    // The registrar's current WPS elements of Beacon and Probe Response (null: none).
    wpa_buf *wps_beacon_ie;
    wpa_buf *wps_probe_resp_ie;
    ap_probe_entry *probereq_cb;
    size_t num_probereq_cb;

    // Hooks to the owner, each with its context.
    int (*public_action_cb)(void *ctx, const uint8_t *buf, size_t len, int freq);
    void *public_action_cb_ctx;
    int (*public_action_cb2)(void *ctx, const uint8_t *buf, size_t len, int freq);
    void *public_action_cb2_ctx;
    int (*vendor_action_cb)(void *ctx, const uint8_t *buf, size_t len, int freq);
    void *vendor_action_cb_ctx;
    void (*wps_reg_success_cb)(void *ctx, const uint8_t *mac_addr, const uint8_t *uuid_e);
    void *wps_reg_success_cb_ctx;
    void (*wps_event_cb)(void *ctx, int event, const void *data);
    void *wps_event_cb_ctx;
    void (*sta_authorized_cb)(void *ctx, const uint8_t *mac_addr, int authorized,
                              const uint8_t *p2p_dev_addr);
    void *sta_authorized_cb_ctx;
    void (*setup_complete_cb)(void *ctx);
    void *setup_complete_cb_ctx;
    void (*new_psk_cb)(void *ctx, const uint8_t *mac_addr, const uint8_t *p2p_dev_addr, const uint8_t *psk,
                       size_t psk_len);
    void *new_psk_cb_ctx;

    // Channel switch (requested parameters, count, block-TX, running). While the
    // parameters name a channel the beacons and probe responses announce the switch; the
    // offsets of the count bytes of the channel switch and extended channel switch
    // elements in the last beacon tail and probe response built (0: none).
    wpa_freq_params cs_freq_params;
    uint8_t cs_count;
    int cs_block_tx;
    unsigned int cs_c_off_beacon, cs_c_off_proberesp;
    unsigned int cs_c_off_ecsa_beacon, cs_c_off_ecsa_proberesp;
    int csa_in_progress;
    int beacon_set_done;         // a beacon went to the driver: later ones update it
    int bss_load_update_timeout; // the BSS-load timer's period in TU (0: not running)

    void *p2p;
    void *p2p_group;
    wpa_buf *p2p_beacon_ie;
    wpa_buf *p2p_probe_resp_ie;
    int num_sta_no_p2p;
    int noa_enabled, noa_start, noa_duration;
    void *nr_db; // ap_neighbour_entry list (ap_neighbor.h)
    // Radio-measurement requests of this BSS that wait for a report: bit 0 LCI, bit 1 range.
    uint8_t rrm_pending;
    uint8_t rrm_lci_token, rrm_range_token;
};

// ---- Lookups and iteration ---------------------------------------------------------
ap_station *ap_station_find(ap_bss *bss, const uint8_t *addr);
ap_station *ap_station_find_by_p2p_dev_addr(ap_bss *bss, const uint8_t *addr);
int ap_for_each_station(ap_bss *bss, int (*fn)(ap_bss *bss, ap_station *sta, void *ctx), void *ctx);
int ap_register_probe_handler(ap_bss *bss, ap_probe_handler cb, void *ctx);
void ap_iface_set_state(ap_interface *iface, int state);
int apd_any_bss_switching_channel(ap_interface *iface);

// ---- Life cycle --------------------------------------------------------------------
// A zeroed interface record for the owner (null when memory is short).
ap_interface *ap_iface_alloc(wpa_iface *owner);
// A BSS record for the interface and one of its BSS configurations.
ap_bss *ap_bss_alloc(ap_interface *iface, ap_config *conf, ap_bss_config *bss_conf);
// Brings the interface up after its BSS records exist: 0 (possibly still completing
// later), or -1 with the state disabled and "AP-DISABLED " emitted.
int ap_iface_setup(ap_interface *iface);
int ap_iface_setup_complete(ap_interface *iface, int err);
// Tears the BSSes down (stations, keys, "AP-DISABLED " per BSS) and releases their data.
void ap_iface_deinit(ap_interface *iface);
// Frees the configuration, the BSS records and the interface record.
void ap_iface_free(ap_interface *iface);
// Takes the interface down ("AP-DISABLED "): stations, BSS data, AP operation in the
// driver. 0, or -1 when it holds no driver context.
int ap_iface_disable(ap_interface *iface);
// Brings a disabled interface up again through the owner's restart hook and the full
// set-up (a channel check first on a radar channel): 0 (possibly still completing), or
// -1 with the interface left disabled.
int ap_iface_enable(ap_interface *iface);
// Flushes the BSS's stations in the driver and over the air and frees their records.
void ap_bss_flush_stations(ap_bss *bss, int reason);

// ---- Steps of the beacons, DFS and rates (filled by their modules) ------------------
// The WPA/RSN element of an associating station: 0, or the reason code of a refusal.
int ap_wpa_check_element(ap_bss *bss, ap_station *sta, const uint8_t *ie, size_t ie_len);
int ap_beacon_update(ap_bss *bss);
int ap_select_hw_mode(ap_interface *iface);
int ap_check_ht_capab(ap_interface *iface);
int ap_prepare_rates(ap_interface *iface, hw_mode_info *mode);
int ap_dfs_check(ap_interface *iface);
int ap_wps_init(ap_bss *bss);
void ap_wps_deinit(ap_bss *bss);
void ap_wps_complete(ap_bss *bss);
int ap_ieee802_1x_init(ap_bss *bss);
void ap_ieee802_1x_deinit(ap_bss *bss);
int ap_wpa_auth_init(ap_bss *bss);
void ap_wpa_auth_deinit(ap_bss *bss);
// The group keys of the WPA authenticator: 0, or -1 when they could not be set (the BSS
// cannot take WPA stations then).
int ap_wpa_auth_init_keys(ap_bss *bss);
int ap_acl_init(ap_bss *bss);
void ap_acl_deinit(ap_bss *bss);
