// P2P connections inside the supplicant: the connection request of "P2P_CONNECT" and
// "P2P_PROV_DISC" kept on the P2P device interface, the join of a running group, group
// formation after a negotiation, a join or an invitation (WPS as registrar or enrollee,
// its timeouts and outcomes), and persistent groups with their re-invocation by
// invitation. A group runs on a group interface of its own when the radio uses them
// (p2p_group_iface.h), else on the interface itself (for a dedicated P2P device
// interface, on its parent).
#pragma once

#include "wireless/core/os.h"

#include <cstddef>
#include <cstdint>

struct p2p_channels;
struct p2p_group_params;
struct p2p_module_config;
struct wpa_global;
struct wpa_iface;
struct wpa_network;

// Group-formation flags of the connection request.
enum : unsigned int {
    SUPP_P2P_AUTO_JOIN = 0x1,
    SUPP_P2P_JOIN_SCAN_FOR_PD = 0x2, // a provision discovery waits for the join scan
    SUPP_P2P_PERSISTENT = 0x4,
    SUPP_P2P_FALLBACK_ALLOWED = 0x8, // a failed join may fall back to GO negotiation
    SUPP_P2P_PD_BEFORE_GO_NEG = 0x10,
    SUPP_P2P_HT40 = 0x20,
    SUPP_P2P_VHT = 0x40,
    SUPP_P2P_JOIN = 0x80,
    SUPP_P2P_USER_INITIATED_PD = 0x100,
};

// The P2P connection state of one interface (wpa_iface::p2p_conn), made on first use.
struct supp_p2p_conn {
    // The connection request, kept on the P2P device interface.
    uint8_t peer_dev_addr[6];
    uint8_t peer_iface_addr[6];
    int wps_method;
    char pin[10];
    int persistent_id; // -1 none
    int go_intent;
    int req_freq;
    int vht_center_freq2;
    int max_oper_chwidth;
    unsigned int flags; // SUPP_P2P_*
    uint8_t join_dev_addr[6];
    uint8_t join_iface_addr[6];
    uint8_t join_ssid[32];
    size_t join_ssid_len; // 0: any
    int join_scan_count;
    os_reltime join_start;
    int pending_join_pd;
    uint16_t pd_join_config_methods;
    int pd_peer_go; // 0 none, 1 not a GO, 2 a GO
    uint8_t auth_join[6];
    int use_group_iface;

    // Group formation, on the interface that runs the group.
    int in_provisioning;    // non-zero while WPS provisioning runs
    int formation_finished; // the global forming interface was released
    int formation_reported; // the formation result was reported
    int waiting_for_connection;
    uint8_t go_dev_addr[6]; // of a client group; zero when unknown
    p2p_group_params *client_params;
    os_reltime client_start;
    int client_started_reported; // "P2P-GROUP-STARTED" was sent for the client group

    // Kept on the P2P device interface for the whole process: WPS failed during the
    // current formation. (When a new group owner began to wait for its first client is
    // wpa_global::p2p_go_wait_client.)
    int wps_failed;
};

// The connection state of an interface (null when it has none and make is false).
supp_p2p_conn *supp_p2p_conn_of(wpa_iface *iface, bool make);
void supp_p2p_conn_teardown(wpa_iface *iface);

// ---- Connections, joins and formation (p2p_conn*.cpp) ----

void supp_p2p_conn_set_hooks(p2p_module_config *cfg);
// The generated PIN (or 0), -1 failure, -2 no free channel, -3 unusable frequency.
int supp_p2p_initiate_connect(wpa_iface *iface, const uint8_t *peer_addr, const char *pin, int wps_method,
                              int persistent_group, int auto_join, int join, int auth, int go_intent,
                              int freq, int vht_center_freq2, int persistent_id, int pd, int ht40, int vht,
                              int max_oper_chwidth, const uint8_t *group_ssid, size_t group_ssid_len);
// 0, -2 or -3; forced and preferred frequencies out.
int supp_p2p_setup_freqs(wpa_iface *iface, int freq, int *force_freq, int *pref_freq, int go,
                         unsigned int *pref_freq_list, unsigned int *num_pref_freq);
// type: 0 plain, 1 join, 2 join after a scan for the GO, 3 P2PS (p2ps data taken over).
int supp_p2p_request_provision_discovery(wpa_iface *iface, const uint8_t *peer_addr,
                                         const char *config_method, int type, struct p2ps_provision *p2ps);
int supp_p2p_join_scan(wpa_iface *iface, int freq, const uint8_t *ssid, size_t ssid_len);
// (Re)arms the group-formation timeout of a P2P device interface.
void supp_p2p_set_formation_timeout(wpa_iface *p2pdev, unsigned int sec, unsigned int usec);
void supp_p2p_cancel_formation_timeout(wpa_iface *p2pdev);
void supp_p2p_group_formation_failed(wpa_iface *iface, int already_removed);
void supp_p2p_group_formation_done(wpa_iface *iface, int success, int already_removed);
// The connection state of the interface became completed.
void supp_p2p_client_group_completed(wpa_iface *iface);
int supp_p2p_cancel_operation(wpa_iface *iface);
// Everything pending in the glue gives way to a new operation.
void supp_p2p_cancel_ops(wpa_iface *iface);
// WPS outcomes during formation (from the WPS glue).
void supp_p2p_on_wps_success(wpa_iface *iface, const uint8_t *peer_addr, int registrar);
void supp_p2p_on_wps_failure(wpa_iface *iface);
int supp_p2p_handle_wps_eapol_end(wpa_iface *iface);
// A push-button overlap seen while a client group forms: the formation fails from a
// zero-delay timeout. 1 when P2P took it, 0 when the plain WPS handling applies.
int supp_p2p_pbc_overlap(wpa_iface *iface);

// The module's negotiation result (its go_neg_completed hook).
void supp_p2p_go_neg_completed(wpa_iface *iface, const p2p_group_params *res);
// The WPS enrollment of a client towards the group owner of the parameters: 0, or -1.
int supp_p2p_start_client_wps(wpa_iface *iface, const p2p_group_params *params);
// The join of a running group after its owner was found: 0, or -1 when nothing started.
int supp_p2p_join_start(wpa_iface *iface, const uint8_t *ssid, size_t ssid_len);
// A join that cannot go on becomes a negotiation with the stored request; remove_group
// first removes the forming client group silently. The removal's result.
int supp_p2p_fallback_to_go_neg(wpa_iface *iface, int remove_group);
// Scan results without the group owner while provisioning: 1 when the join fell back to
// a negotiation, else 0.
int supp_p2p_handle_go_not_found(wpa_iface *iface);
// A scan of the interface starts: while it provisions, its scan count grows.
void supp_p2p_provisioning_scan(wpa_iface *iface);
// What the next scan of a client group being set up looks for (read before the scan
// counts itself): the group's SSID (null when unknown) and the frequencies of this
// attempt (none for no restriction).
struct supp_p2p_setup_scan {
    const uint8_t *ssid;
    size_t ssid_len;
    const int *freqs;
    size_t num_freqs;
};
// false when no client group is being set up on the interface.
bool supp_p2p_setup_scan_plan(wpa_iface *iface, supp_p2p_setup_scan *plan);
// The operating frequency of the client group whose enrollment starts on the interface;
// 0 when none is known.
int supp_p2p_client_group_freq(wpa_iface *iface);
// An action frame to dst was not acknowledged.
void supp_p2p_action_no_ack(wpa_iface *iface, const uint8_t *dst);

// Hooks of the group's life, from the group owner, AP, WPS and connection code.
// The AP of a forming group is up: only the negotiated peer may enrol, by the
// negotiated method.
void supp_p2p_formation_go_configured(wpa_iface *iface, const p2p_group_params *params);
// The group of the interface is being removed: its formation state goes.
void supp_p2p_formation_group_removed(wpa_iface *iface);
// 1 while another interface forms a group, or a new group owner waits (up to 10 s) for
// its first client: the module holds back what would take the radio away.
int supp_p2p_formation_pending(wpa_iface *iface);
// A group owner reported its group and now waits for its first client.
void supp_p2p_go_waits_for_client(wpa_iface *iface);
// The owner's group became empty: 1 when a failed provisioning ends the formation now.
int supp_p2p_formation_group_idle(wpa_iface *iface);
// A station's authorisation on a group owner changed.
void supp_p2p_go_sta_authorized(wpa_iface *iface, const uint8_t *addr, int authorized,
                                const uint8_t *p2p_dev_addr);
// A deauthentication with its elements: 1 when P2P took it (the owner ended the group).
int supp_p2p_handle_deauth_notice(wpa_iface *iface, const uint8_t *bssid, uint16_t reason_code,
                                  const uint8_t *ies, size_t ies_len, int locally_generated);
void supp_p2p_handle_disassoc_notice(wpa_iface *iface, const uint8_t *bssid, uint16_t reason_code,
                                     const uint8_t *ies, size_t ies_len, int locally_generated);
void supp_p2p_on_interface_unavailable(wpa_iface *iface);
// A network block is about to be removed.
void supp_p2p_on_network_removed(wpa_iface *iface, wpa_network *ssid);
// The AP of a forming group could not start.
void supp_p2p_on_ap_start_failure(wpa_iface *iface);

// ---- Command arguments (p2p_conn_ctrl.cpp) ----

// WPS methods of a connection request (the values of the group parameters).
enum : int {
    SUPP_P2P_WPS_DISPLAY = 1,
    SUPP_P2P_WPS_KEYPAD = 2,
    SUPP_P2P_WPS_PBC = 3,
    SUPP_P2P_WPS_NFC = 4,
    SUPP_P2P_WPS_P2PS = 5,
};

// "P2P_CONNECT <addr> <pin|pbc|p2ps|PIN [display]> [words]".
struct supp_p2p_connect_args {
    uint8_t peer[6];
    char pin[10]; // empty: none given
    int wps_method;
    int generate_pin;  // "pin": this device shows a PIN it draws
    int persistent;    // "persistent"
    int persistent_id; // "persistent=<id>", -1 none
    int join, auth, auto_join, provdisc;
    int go_intent; // -1: the configured one
    int freq, freq2, chwidth;
    int ht40, vht;
    uint8_t ssid[32];
    size_t ssid_len;
};
// 0, -1 for bad syntax, -2 for a PIN that is not 4 or 8 digits. ht40 and vht start from
// the given defaults.
int supp_p2p_parse_connect(const char *args, int default_ht40, int default_vht, supp_p2p_connect_args *out);

// "P2P_PROV_DISC <addr> <method> [join|auto]".
struct supp_p2p_prov_disc_args {
    uint8_t peer[6];
    char method[16];
    int type; // 0 negotiation, 1 join, 2 join after a scan for the owner
};
int supp_p2p_parse_prov_disc(const char *args, supp_p2p_prov_disc_args *out);

// ---- Persistent groups and invitation (p2p_persistent*.cpp) ----

// A stored persistent group remembers at most this many clients and client PSKs.
constexpr size_t SUPP_P2P_MAX_STORED_CLIENTS = 100;
// Seconds a re-invoked group owner waits for its first client.
constexpr int SUPP_P2P_REINVOKE_GO_WAIT = 15;

// Persistent-group state of the process (wpa_global::p2p_persist), made on first use.
struct supp_p2p_persist {
    // The PSK a client derived by WPS while its group was still forming: it joins the
    // group's stored entry once that is stored.
    int pending_psk_set;
    int pending_psk_p2p; // the address is a P2P device address
    uint8_t pending_psk_addr[6];
    uint8_t pending_psk[32];
    // The invitation this device sent last: the stored entry it re-invokes (-1 none or a
    // running group) and the request values the group starts with once accepted.
    int invite_id;
    int invite_freq, invite_vht_center_freq2, invite_ht40, invite_vht, invite_max_oper_chwidth;
    // The operating frequency of the group owner an invited client connects to (0
    // unknown): the connection's frequency hint.
    int invite_go_freq;
};

supp_p2p_persist *supp_p2p_persist_of(wpa_global *global, bool make);
void supp_p2p_persist_teardown(wpa_global *global);
// A new group operation starts: a client PSK waiting for its group's entry is dropped.
void supp_p2p_drop_pending_client_psk(wpa_global *global);

void supp_p2p_persistent_set_hooks(p2p_module_config *cfg);
// A stored persistent entry (disabled 2) of the P2P device interface: with a peer address,
// one whose group owner is the peer or that lists the peer as client; without one, an
// entry this device owns. Either way with that SSID when one is given.
wpa_network *supp_p2p_find_persistent_network(wpa_iface *iface, const uint8_t *peer_addr, const uint8_t *ssid,
                                              size_t ssid_len);
// Stores or updates the entry of a group that formed.
void supp_p2p_store_persistent_group(wpa_iface *p2pdev, wpa_network *group, const uint8_t *go_dev_addr);
// Re-starts a stored group in the entry's own role (go is what the caller expects): as
// owner on freq (resolved as for "P2P_GROUP_ADD"), else on the negotiated frequency when
// it lies in the channel restriction; as client towards the owner. An invited owner waits
// reinvoke_timeout seconds for its client. 0 (also when the group runs already), or -1.
int supp_p2p_start_persistent_group(wpa_iface *iface, wpa_network *entry, int go, int freq, int neg_freq,
                                    int vht_center_freq2, int ht40, int vht, int max_oper_chwidth,
                                    const p2p_channels *channels, int reinvoke_timeout, int invited);
// Invites the peer to re-form the stored group (an owner's entry needs the peer; a
// client's invites its owner): 0, or the failure of the frequency set-up or the module.
int supp_p2p_invite_persistent(wpa_iface *iface, const uint8_t *peer_addr, wpa_network *entry, int freq,
                               int vht_center_freq2, int ht40, int vht, int max_oper_chwidth, int pref_freq);
// Invites the peer into the group running on the interface named: 0, or -1.
int supp_p2p_invite_to_group(wpa_iface *iface, const char *ifname, const uint8_t *peer_addr,
                             const uint8_t *go_dev_addr);
// A station got authorised on a group owner (addr: its P2P device address, or null).
void supp_p2p_on_go_client_authorized(wpa_iface *iface, const uint8_t *addr);
// WPS gave a client of the group owner a PSK of its own.
void supp_p2p_remember_client_psk(wpa_iface *iface, const uint8_t *sta_addr, const uint8_t *p2p_dev_addr,
                                  const uint8_t *psk, size_t psk_len);
// Forgets the client (by P2P device address, or by interface address) in the stored
// groups and removes it from the running persistent groups: 0.
int supp_p2p_remove_client(wpa_iface *iface, const uint8_t *addr, int iface_addr);
// The AP of a group owner without formation runs ("P2P-GROUP-STARTED" is out): a
// persistent group is stored or updated with its clients' PSKs loaded into the AP, and a
// re-invoked group waits for its first client under the group-formation timeout.
void supp_p2p_persistent_go_started(wpa_iface *iface, wpa_network *ssid);

// ---- Control words (reply length, CTRL_REPLY_OK, or -1) ----

int ctrl_p2p_connect(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_prov_disc(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_cancel(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_reject(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_unauthorize(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_invite(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_remove_client(wpa_iface *iface, char *args, char *reply, size_t size);
