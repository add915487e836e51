// The access point's configuration: one radio record with its BSS records, the defaults
// every AP starts from, the derivation of the security policy and its ciphers, the
// consistency check, PSK derivation and the lookups the rest of the AP makes in it. There
// is no configuration file: the supplicant glue fills a default record from the network
// block that starts the AP.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_buf;

// One PSK the AP accepts: for every station (group entry) or for one station address.
// Entries are calloc'd and released with free by whoever drops them.
struct ap_psk_entry {
    ap_psk_entry *next;
    int group;
    uint8_t psk[32];
    uint8_t addr[6];
    uint8_t p2p_dev_addr[6];
};

struct ap_wep_keys {
    uint8_t idx; // transmit key index
    uint8_t *key[4];
    size_t len[4];
    int keys_set;
    size_t default_len; // dynamic WEP key length
};

enum ap_security_policy {
    AP_SEC_PLAINTEXT = 0,
    AP_SEC_STATIC_WEP = 1,
    AP_SEC_IEEE8021X = 2,
    AP_SEC_WPA_PSK = 3,
    AP_SEC_WPA = 4,
    AP_SEC_OSEN = 5,
};

struct ap_ssid_config {
    uint8_t ssid[32];
    size_t ssid_len;
    int ssid_set;
    ap_psk_entry *wpa_psk;
    char *wpa_passphrase;
    char *wpa_psk_file;
    ap_wep_keys wep;
    int security_policy;
    size_t dyn_wep_key_len; // default WEP key length for 802.1X
    size_t individual_wep_key_len;
};

// An access-list entry: an address and its VLAN description (the untagged id here).
struct ap_mac_acl_entry {
    uint8_t addr[6];
    int vlan_id;
};

enum ap_macaddr_acl { AP_ACCEPT_UNLESS_DENIED = 0, AP_DENY_UNLESS_ACCEPTED = 1 };

// A VLAN description: the untagged id and up to 32 tagged ids (0 = unused).
constexpr int AP_MAX_VLAN_TAGGED = 32;
struct ap_vlan_desc {
    int notempty;
    int untagged;
    int tagged[AP_MAX_VLAN_TAGGED];
};
struct ap_vlan_entry {
    ap_vlan_entry *next;
    int vlan_id;
    char ifname[17];
};

struct ap_wps_device {
    uint8_t uuid[16];
    char *device_name;
    char *friendly_name;
    char *manufacturer;
    char *model_name;
    char *model_number;
    char *serial_number;
    uint8_t device_type[8];
    uint8_t os_version[4];
    char *config_methods;
    int pbc_in_m1;
};

struct ap_bss_config {
    char iface[17];
    char bridge[17];
    unsigned int logger_syslog_level, logger_stdout_level;
    unsigned int logger_syslog, logger_stdout;

    int max_num_sta;
    int dtim_period;
    int bss_load_update_period;

    int ieee802_1x;
    int eapol_version;
    int eap_server;
    void *eap_user; // none in this system
    int wep_rekeying_period;
    int broadcast_key_idx_min, broadcast_key_idx_max;
    int eap_reauth_period;

    ap_ssid_config ssid;

    int macaddr_acl;
    ap_mac_acl_entry *accept_mac;
    int num_accept_mac;
    ap_mac_acl_entry *deny_mac;
    int num_deny_mac;

    int auth_algs; // bit 0 open, bit 1 shared key
    int isolate;

    int wpa; // bit 0 WPA, bit 1 RSN
    int wpa_key_mgmt;
    int wpa_pairwise;
    int wpa_group;
    int wpa_group_rekey;
    int wpa_strict_rekey;
    int wpa_gmk_rekey;
    int wpa_ptk_rekey;
    int rsn_pairwise;
    int rsn_preauth;
    int peerkey;

    int ignore_broadcast_ssid; // 0 off, 1 empty SSID, 2 zero-filled SSID
    int ap_max_inactivity;
    int max_listen_interval;
    int wmm_enabled; // -1 = follow the radio's HT flag
    int wmm_uapsd;
    int disable_pmksa_caching;
    int okc;

    int wps_state; // 0 off, 1 not configured, 2 configured
    int ap_setup_locked;
    char *ap_pin;
    ap_wps_device wps;
    int fragment_size;

    int disassoc_low_ack;
    wpa_buf *vendor_elements;
    wpa_buf *assocresp_elements;
    uint8_t radio_measurements[5];
    int p2p; // bit 0 enabled, bit 1 group owner, bit 2 group formation
    uint8_t ip_addr_go[4], ip_addr_mask[4], ip_addr_start[4], ip_addr_end[4];
    int wpa_psk_per_enrollee;
    int ftm_responder, ftm_initiator;
    int osen;
    uint8_t bssid[6]; // all zeros = none
};

// Transmit-queue parameters {AIFS, CWmin, CWmax, burst in 100 us} of voice, video, best
// effort, background.
struct ap_tx_queue_params {
    int aifs, cwmin, cwmax, burst;
};

// WMM access-category parameters of best effort, background, video, voice: CW exponents,
// AIFSN, TXOP limit in 32 us, admission control mandatory.
struct ap_wmm_ac_params {
    int cwmin, cwmax, aifs, txop_limit, admission_control_mandatory;
};

struct ap_config {
    ap_bss_config **bss;
    size_t num_bss;

    int beacon_int;
    int rts_threshold;
    int fragm_threshold;
    int send_probe_response;

    int hw_mode; // HW_MODE_* of the shared 802.11 helpers
    int channel;
    char country[3]; // two letters and the environment byte
    int ieee80211d;
    int ieee80211h;
    int local_pwr_constraint;
    int spectrum_mgmt_required;
    int preamble; // 0 long, 1 short

    ap_tx_queue_params tx_queue[4];
    ap_wmm_ac_params wmm_ac_params[4];

    int ieee80211n;
    uint16_t ht_capab;
    int ht_op_mode_fixed;
    int secondary_channel;
    int ieee80211ac;
    int vht_oper_chwidth;
    int vht_oper_centr_freq_seg0_idx;
    int vht_oper_centr_freq_seg1_idx;
    int pbss;
    int p2p_go_ctwindow;

    int ap_table_max_size;
    int ap_table_expiration_time;
    int track_sta_max_num;
    int track_sta_max_age;

    wpa_buf *lci;
    wpa_buf *civic;

    // Basic and supported rates in 100 kbit/s, each ended by -1 (null: the mode's own).
    int *basic_rates;
    int *supported_rates;

    // Stations must support HT / VHT (the rate elements then carry the membership selector).
    int require_ht;
    int require_vht;
    // The WMM parameter-set count announced in the QoS info (low four bits).
    int wmm_param_count;
};

// Access-list decisions.
enum { AP_ACL_REJECT = 0, AP_ACL_ACCEPT = 1, AP_ACL_PENDING = 2 };

ap_config *apd_config_new_default();
void apd_config_release(ap_config *conf);
// Fills one BSS record with its defaults (also used for further BSSes).
void ap_bss_config_defaults(ap_bss_config *bss);

void ap_config_set_security(ap_bss_config *bss, int full);
int ap_config_check(ap_config *conf, int full);
int ap_config_derive_psk(ap_bss_config *bss);
const uint8_t *ap_config_get_psk(const ap_bss_config *bss, const uint8_t *addr, const uint8_t *p2p_dev_addr,
                                 const uint8_t *prev_psk);
int ap_config_maclist_find(const ap_mac_acl_entry *list, int num, const uint8_t *addr, int *vlan_id);
int ap_config_check_acl(const ap_bss_config *bss, const uint8_t *addr, int *vlan_id);
int ap_config_rate_found(const int *list, int rate);
int ap_config_vlan_valid(int vlan_support, const ap_vlan_desc *desc);
const char *ap_config_vlan_ifname(const ap_vlan_entry *list, int vlan_id);
