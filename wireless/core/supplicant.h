// The supplicant's start routine, its global and per-interface contexts and their life
// cycle. Everything here runs on the thread of the task "Supplicant".
#pragma once

#include "wireless/core/config.h"
#include "wireless/core/driver.h"
#include "wireless/core/os.h"
#include "wireless/core/rrm.h"

#include <cstddef>
#include <cstdint>

struct wpa_ctrl_iface_priv;
struct wpa_ctrl_iface_global_priv;
struct l2_packet_data;
struct eapol_supp_sm;
struct rsn_supplicant;
struct ap_interface;

enum wpa_states {
    WPA_DISCONNECTED = 0,
    WPA_INTERFACE_DISABLED,
    WPA_INACTIVE,
    WPA_SCANNING,
    WPA_AUTHENTICATING,
    WPA_ASSOCIATING,
    WPA_ASSOCIATED,
    WPA_4WAY_HANDSHAKE,
    WPA_GROUP_HANDSHAKE,
    WPA_COMPLETED,
};

const char *supplicant_state_txt(int state);

struct wpa_params {
    int debug_level;
    char *ctrl_interface; // global control socket path
    char *ctrl_interface_group;
    char *override_driver;
    char *override_ctrl_interface;
    char *entropy_file;
    char *conf_p2p_dev;
    // Before the event loop runs, wait until a monitor attaches to each interface's
    // control socket.
    int wait_for_monitor;
};

struct wpa_iface_params {
    const char *confname;
    const char *confanother;
    const char *ctrl_interface;
    const char *driver;
    const char *driver_param;
    const char *ifname;
    const char *bridge_ifname;
    int p2p_mgmt;
};

struct wpa_iface;
struct wmm_ac_state;

struct wpa_global {
    wpa_iface *ifaces; // newest first
    wpa_params params;
    wpa_ctrl_iface_global_priv *ctrl_iface;
    void **drv_priv; // one per entry of the driver list, filled on first use
    size_t drv_count;
    // P2P state of the process, owned by the P2P module: the interface that initialised
    // it, the one forming a group and the one of a pending invitation.
    void *p2p;
    wpa_iface *p2p_init_iface;
    wpa_iface *p2p_group_formation;
    wpa_iface *p2p_invite_group;
    // When a group owner that formed a group began to wait for its first client (zero: no
    // owner waits). The connection glue sets and clears it; until 10 s have passed, P2P
    // operations count as pending so that nothing takes the radio off the group's channel.
    os_reltime p2p_go_wait_client;
    uint8_t p2p_dev_addr[6];
    // Stored persistent groups: what the process keeps between their steps
    // (wireless/p2p/p2p_conn.h), null until first needed.
    struct supp_p2p_persist *p2p_persist;
    // Frequencies P2P must not use ("P2P_SET disallow_freq"), those the driver asks it to
    // avoid, and whether the 2.4 GHz social channels are usable.
    freq_range_list p2p_disallow_freq;
    freq_range_list p2p_go_avoid_freq;
    int p2p_24ghz_social_channels;
    // P2PS: a group owner to start once the provision discovery response that agreed on
    // it went out, and its frequency (wireless/p2p/p2p_p2ps.h).
    int p2ps_group_pending;
    int p2ps_group_pending_freq;
    os_reltime suspend_time;
    int conc_pref;
    // Group owners may share a station link as their uplink ("P2P_SET cross_connect").
    int p2p_cross_connect;
    // "P2P_SET per_sta_psk": clients of our group owners get a PSK each.
    int p2p_per_sta_psk;
    // The local services that answer P2P service discovery (wireless/p2p/p2p_sd_services.h).
    struct supp_p2p_services *p2p_services;
};

struct radio_work;
struct wpa_bss;
struct wpa_buf;
struct hw_mode_info;

// Bit of wpa_radio::flags: a scan that this supplicant did not request runs on the radio.
constexpr unsigned int RADIO_EXTERNAL_SCAN_RUNNING = 0x1;

struct wpa_radio {
    char name[16];
    wpa_iface *ifaces;
    unsigned int flags;
    unsigned int num_active_works;
    radio_work *works; // queue order
};

struct wpa_iface {
    wpa_global *global;
    wpa_radio *radio;
    wpa_iface *radio_next;
    wpa_iface *parent;
    wpa_iface *p2pdev;
    wpa_iface *next;

    uint8_t own_addr[6];
    uint8_t perm_addr[6];
    // A random address in use instead of the permanent one, with when and in which style
    // (1 fully random, 2 the permanent OUI kept) it was chosen.
    int mac_addr_changed;
    os_reltime last_mac_addr_change;
    int last_mac_addr_style;
    // The last address step opened the EAPOL socket with the present address (or the
    // interface needs none): 0 after a refused socket, until a step opens it again.
    int eapol_ready;
    char ifname[100];
    char bridge_ifname[16];
    char *confname;
    char *confanother;
    wpa_config *conf;

    uint8_t bssid[6];
    uint8_t pending_bssid[6];
    int reassociate;
    int disconnected;
    wpa_network *current_ssid;
    wpa_network *prev_ssid;
    int assoc_freq;
    int pairwise_cipher, group_cipher, key_mgmt, wpa_proto, mgmt_group_cipher;

    void *drv_priv;
    void *global_drv_priv;
    const wpa_driver_ops *driver;
    int ap_scan_disabled;

    wpa_ctrl_iface_priv *ctrl_iface;
    int wpa_state;

    int scan_req;
    int new_connection;
    int scan_interval;
    int auto_reconnect_disabled;
    int disabled_by_command;

    int drv_capa_known;
    wpa_driver_capa drv_capa;
    uint64_t drv_flags;
    unsigned int max_remain_on_chan;
    unsigned int num_multichan_concurrent;
    int p2p_mgmt;
    // Created as a virtual interface by the global INTERFACE_ADD ... create: removing it
    // deletes the virtual interface again.
    int added_vif;

    // Hardware modes of the radio as the driver reported them.
    hw_mode_info *hw_modes;
    uint16_t num_hw_modes;
    int max_chwidth_capa; // 0 none, 1 HT, 2 HT40, 3 VHT

    // Radio works of this interface (radio_work.h).
    radio_work *scan_work;
    radio_work *p2p_scan_work;
    radio_work *connect_work;
    int ext_work_in_progress;

    // The BSS table (bss.h): update order (newest last) and id order.
    wpa_bss *bss_first, *bss_last;
    wpa_bss *bss_id_first, *bss_id_last;
    unsigned int num_bss;
    unsigned int bss_next_id;
    unsigned int bss_update_idx;
    wpa_bss **last_scan_res;
    unsigned int last_scan_res_used;
    unsigned int last_scan_res_size;
    os_reltime last_scan;
    wpa_bss *current_bss;
    uint8_t *bssid_filter;
    size_t bssid_filter_count;

    // Scanning (scan.h).
    int scan_req_running; // kind of the running scan
    unsigned int scan_run_count;
    int scanning;
    int scan_prev_wpa_state;
    wpa_network *prev_scan_ssid; // SSID cursor; WILDCARD_SSID_SCAN for the wildcard position
    int prev_scan_wildcard;
    int normal_scans;
    int scan_for_connection;
    int *next_scan_freqs;
    int *manual_scan_freqs;
    int manual_scan_passive, manual_scan_use_id, manual_scan_only_new;
    unsigned int manual_scan_id;
    int scan_id[16];
    size_t scan_id_count;
    wpa_driver_scan_ssid *ssids_from_scan_req;
    size_t num_ssids_from_scan_req;
    int own_scan_requested, own_scan_running;
    int clear_driver_scan_cache;
    uint8_t next_scan_bssid[6];
    os_reltime scan_trigger_time, scan_start_time;
    void (*scan_res_handler)(wpa_iface *iface, wpa_scan_results *res);
    int next_scan_freq_count; // single-frequency rescan counter
    int next_scan_freq;
    int reattach;
    unsigned int mac_addr_rand_enable;                           // kinds 1 scan, 2 sched, 4 PNO
    uint8_t *mac_addr_scan, *mac_addr_sched_scan, *mac_addr_pno; // address then mask, 12 bytes
    int setband;                                                 // 0 all, 1 5 GHz, 2 2.4 GHz
    int *pno_freqs;

    // Scheduled scans and PNO (sched_scan.h).
    int sched_scanning, sched_scan_stop_req, sched_scan_timed_out;
    wpa_network *prev_sched_ssid;
    int sched_scan_timeout;
    int first_sched_scan;
    unsigned int sched_scan_cur_interval;
    int pno, pno_sched_pending;
    sched_scan_plan *sched_scan_plans;
    size_t sched_scan_plans_num;
    int sched_scan_changed_state;

    // External radio works, vendor elements and other run-time settings.
    wpa_buf *vendor_elem[15];
    int set_uapsd;
    int sta_uapsd;
    // U-APSD of the group owners this P2P device starts ("P2P_SET go_apsd").
    int set_ap_uapsd;
    int ap_uapsd;
    // No IP address is asked for in the 4-way handshake of a P2P client
    // ("P2P_SET disable_ip_addr_req").
    int p2p_disable_ip_addr_req;
    int no_keep_alive;
    int wps_fragment_size;
    // WPS on the station (wps_station.h): the context, the run counter (never 0), the
    // run's success, the after-WPS count (scans stay on the WPS frequency while it is
    // positive), the WPS frequency, the PIN start time, the APs seen with WPS elements.
    struct wps_device_context *wps;
    unsigned int wps_run;
    int wps_success;
    int wps_ap_avoided; // the failed AP of this attempt is blacklisted already
    int after_wps;
    int known_wps_freq;
    int wps_freq;
    os_reltime wps_pin_start_time;
    struct wps_ap_entry *wps_ap;
    size_t num_wps_ap;
    int wps_ap_iter;
    wpa_buf *lci;
    os_reltime lci_time;
    uint8_t *disallow_aps_bssid;
    size_t disallow_aps_bssid_count;
    struct wpa_ssid_value *disallow_aps_ssid;
    size_t disallow_aps_ssid_count;
    void *bgscan_priv;
    const struct bgscan_ops *bgscan;
    wpa_network *bgscan_ssid;
    // EAPOL: the layer-2 socket on the interface, the 802.1X supplicant, the source of
    // the last EAPOL frame and the frames received in this association.
    l2_packet_data *l2;
    eapol_supp_sm *eapol;
    uint8_t last_eapol_src[6];
    unsigned int eapol_received;
    int eapol_failed; // the expected-failure bit of the last result
    // The external password store when the configuration names one (null: none), and
    // the smart-card context (none in this system: no card reader is driven).
    void *ext_pw;
    void *scard;

    // Association road: the RSN supplicant, the bridge's EAPOL socket, station management,
    // the attempt's bits, the EAPOL frame that came before its association event, the
    // keys known cleared and TKIP countermeasures.
    rsn_supplicant *wpa;
    l2_packet_data *l2_br;
    struct {
        uint8_t ssid[32];
        size_t ssid_len;
        int freq;
        int auth_alg; // OPEN 1, SHARED 2, LEAP 4
        uint8_t assoc_req_ie[200];
        size_t assoc_req_ie_len;
        uint8_t prev_bssid[6];
        int prev_bssid_set;
        int obss_scan_in_progress;
        int obss_scan_int;
        int sec_chan; // 0 unknown, 1 above, 2 below
        int rrm_used;
    } sme;
    int ap_ies_from_associnfo;
    int reassoc_same_bss, reassoc_same_ess;
    unsigned int keys_cleared; // bit n: key index n is known cleared
    int last_eapol_matches_bssid;
    wpa_buf *pending_eapol_rx;
    os_reltime pending_eapol_rx_time;
    uint8_t pending_eapol_rx_src[6];
    int countermeasures;
    int mic_failure_seen; // a Michael MIC failure was reported since the interface started
    os_reltime last_michael_mic_error;
    unsigned int pending_mic_errors;
    int assoc_status_code;
    int disconnect_reason;
    int interface_removed;
    int best_freqs[3]; // 2.4 GHz, 5 GHz, overall

    // Network selection, enabling and back-off (network_select.h, network_enable.h).
    struct wpa_blacklist *blacklist;   // newest first
    int extra_blacklist_count;         // largest counts of earlier clearings
    unsigned int blacklist_cleared;    // clearings because nothing else matched
    int own_disconnect_req;            // the next disconnect was asked for by the supplicant
    wpa_network *next_ssid;            // the next network to try, preferred in its group
    wpa_network *last_ssid;            // the network last selected
    wpa_network *connect_without_scan; // started by the scan handler instead of a scan

    // The access point this interface runs (null when none), see wireless/ap/.
    ap_interface *ap_iface;
    // Off-channel action frames (offchannel.h) and P2P discovery's radio use
    // (wireless/p2p/p2p_glue.h); each made on first use.
    struct offchannel_state *offchannel;
    struct supp_p2p_disc *p2p_disc;
    // Called once when the AP is up and beaconing, then cleared (a P2P group owner reports
    // its start from it).
    void (*ap_configured_cb)(void *ctx, void *data);
    void *ap_configured_cb_ctx;
    void *ap_configured_cb_data;
    // The P2P group this interface runs (wireless/p2p/p2p_go.h), null when none.
    struct supp_p2p_go *p2p_go;
    // P2P connection request and group formation (wireless/p2p/p2p_conn.h).
    struct supp_p2p_conn *p2p_conn;
    // Cross connection, frequency conflicts and PSK failures (wireless/p2p/p2p_running.h).
    struct supp_p2p_run *p2p_run;
    // P2PS: the enrollee address the P2PS default PIN is for (zero: any), and whether a
    // group owner coming up offers that PIN (wireless/p2p/p2p_p2ps.h).
    uint8_t p2ps_join_addr[6];
    int p2ps_method_config_any;
    // P2P group interfaces (wireless/p2p/p2p_group_iface.h): the one made for a group still
    // to start (name, empty for none; address; the driver type it was made with) and
    // whether a provision discovery made it; the interface's role as a group interface
    // (0 none, 2 group owner, 3 client); the counter of the group names it made.
    char pending_group_ifname[100];
    uint8_t pending_group_iface_addr[6];
    int pending_group_iftype;
    int pending_group_iface_for_pd;
    int p2p_group_interface;
    int p2p_group_idx;
    // WMM admission control (wmm_ac.h): null until an association with a WMM AP.
    wmm_ac_state *wmm_ac;
    supp_rrm_state rrm; // radio measurement (rrm.h)
};

int supplicant_start(const char *start_text);
wpa_global *supplicant_init(const wpa_params *params);
wpa_iface *supplicant_add_iface(wpa_global *global, const wpa_iface_params *iface, wpa_iface *parent);
int supplicant_remove_iface(wpa_global *global, wpa_iface *iface, int terminate);
wpa_iface *supplicant_get_iface(wpa_global *global, const char *ifname);
int supplicant_run(wpa_global *global);
void supplicant_deinit(wpa_global *global);
void supplicant_deinit_iface(wpa_iface *iface, int notify, int terminate);
void supplicant_request_terminate(wpa_global *global);
int supplicant_reload_configuration(wpa_iface *iface);
void supplicant_apply_config_changes(wpa_iface *iface);
int wpa_is_p2p_preferred(wpa_iface *iface);
void supplicant_set_state(wpa_iface *iface, int state);

// A descriptor the event loop also serves while the supplicant runs: the owning task's
// message pipe, so that a stop request reaches the loop as a terminate request. Set
// before supplicant_start; the handler gets the global context.
using supplicant_external_handler = void (*)(int fd, wpa_global *global, void *ctx);
void supplicant_set_external_sock(int fd, supplicant_external_handler handler, void *ctx);

// Driver wrappers: an empty slot gives the caller's default.
int wpa_drv_get_capa(wpa_iface *iface, wpa_driver_capa *capa);
int wpa_drv_set_countermeasures(wpa_iface *iface, int enabled);
int wpa_drv_deauthenticate(wpa_iface *iface, const uint8_t *addr, int reason);
int wpa_drv_set_operstate(wpa_iface *iface, int state);
const char *wpa_drv_get_radio_name(wpa_iface *iface);

// Chooses and initialises the back end named by a (comma-separated) driver text.
int supplicant_set_driver(wpa_iface *iface, const char *name);
