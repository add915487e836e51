// The supplicant running a P2P group as owner on one of its interfaces: the autonomous
// group owner ("P2P_GROUP_ADD"), its operating frequency, the temporary network block
// that starts the AP, "P2P-GROUP-STARTED" once the AP runs, the group object that the AP
// carries while it runs, and the removal of a group ("P2P-GROUP-REMOVED"). A group runs on
// a group interface of its own (p2p_group_iface.h) on radios that use them, else on the
// interface that asked for it or the parent of a dedicated P2P device interface.
#pragma once

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct p2p_channels;
struct p2p_go_group;
struct p2p_group_params;
struct wpa_iface;
struct wpa_network;

// Reasons of a group removal, with the text "P2P-GROUP-REMOVED" appends.
enum supp_p2p_removal : int {
    P2P_GROUP_REMOVAL_UNKNOWN = 0,
    P2P_GROUP_REMOVAL_SILENT = 1,
    P2P_GROUP_REMOVAL_FORMATION_FAILED = 2,
    P2P_GROUP_REMOVAL_REQUESTED = 3,
    P2P_GROUP_REMOVAL_IDLE_TIMEOUT = 4,
    P2P_GROUP_REMOVAL_UNAVAILABLE = 5,
    P2P_GROUP_REMOVAL_GO_ENDING_SESSION = 6,
    P2P_GROUP_REMOVAL_PSK_FAILURE = 7,
    P2P_GROUP_REMOVAL_FREQ_CONFLICT = 8,
    P2P_GROUP_REMOVAL_GO_LEAVE_CHANNEL = 9,
};

// The group state of an interface (wpa_iface::p2p_go).
struct supp_p2p_go {
    p2p_group_params *go_params; // kept from the start of the group until it is removed
    int go_freqs[50];            // the GO frequency list, zero-terminated
    int group_started_reported;
    p2p_go_group *group; // the module's group object while the AP runs
    uint8_t go_dev_addr[6];
    // Seconds a re-invoked persistent group waits for its first client once its AP runs
    // (0 none); taken when the AP is up.
    int reinvoke_timeout;
};

// Starts an autonomous group owner: 0 once the start is under way ("P2P-GROUP-STARTED"
// follows when the AP runs), -1 when it cannot start.
int supp_p2p_start_autonomous_go(wpa_iface *iface, int persistent, int freq, int vht_center_freq2, int ht40,
                                 int vht, int max_oper_chwidth);
// The frequency for a requested one (0 none, 2 any 2.4 GHz, 5 any 5 GHz, or MHz): 0 for no
// preference, -1 when impossible.
int supp_p2p_resolve_go_freq(wpa_iface *iface, int freq);
// Fills a new parameter record with the role and the operating frequency, chosen inside
// the channel restriction when one is given: 0, or -1.
int supp_p2p_init_go_params(wpa_iface *iface, p2p_group_params *params, int freq, int vht_center_freq2,
                            int ht40, int vht, int max_oper_chwidth, const p2p_channels *channels = nullptr);
// Starts the group owner of the parameters through a temporary network block: 0, or -1.
int supp_p2p_start_go(wpa_iface *iface, const p2p_group_params *params, int group_formation);

// The AP of a P2P network block is being set up: the module's group object it carries
// (null when the block is no P2P group or P2P is off).
p2p_go_group *supp_p2p_make_group_for_ap(wpa_iface *iface, wpa_network *ssid);
// A public action frame (whole frame, header included) that reached the group owner's
// BSS: P2P frames go to the module. Always 0.
int supp_p2p_go_rx_public_action(void *ctx, const uint8_t *frame, size_t len, int freq);
// A vendor-specific action frame (whole frame) from a station of the owner's BSS: 0 when
// it was a P2P action frame, which goes to the module (a client's presence request), -1
// otherwise (wireless/p2p/p2p_glue_presence.cpp).
int supp_p2p_go_rx_vendor_action(void *ctx, const uint8_t *frame, size_t len, int freq);
// A probe request that reached the interface (the owner's AP, or the driver's report of
// one) for the module: its peer table learns of the sender, a negotiation or invitation
// waiting for it goes on, and the module may answer it itself. 1 when the module answered
// (the AP must not), else 0; 0 as well while P2P is off (wireless/p2p/p2p_glue_disc.cpp).
int supp_p2p_handle_probe_request(wpa_iface *iface, const uint8_t *sa, const uint8_t *da,
                                  const uint8_t *bssid, const uint8_t *ie, size_t ie_len, unsigned int freq,
                                  int ssi_signal);
// The AP stops: its group object goes.
void supp_p2p_detach_group_from_ap(wpa_iface *iface);

// "P2P-GROUP-STARTED" for the group of the interface on its P2P device interface, with
// the passphrase (or the PSK when the block has none) of the block.
void supp_p2p_group_started_event(wpa_iface *iface, int go, const wpa_network *ssid, int freq,
                                  const uint8_t *go_dev_addr, int persistent, const char *extra);
// A group owner whose formation succeeded runs as a complete group now.
void supp_p2p_go_formed(wpa_iface *iface);

// The interface goes: its group timers with it.
void supp_p2p_go_iface_gone(wpa_iface *iface);
// The group idle timeout of the interface's group ("p2p_group_idle"; a client at most
// 10 s), its cancel, and its re-arming when none is pending.
void supp_p2p_set_idle_timeout(wpa_iface *iface);
void supp_p2p_cancel_idle_timeout(wpa_iface *iface);
void supp_p2p_rearm_idle_timeout(wpa_iface *iface);

// Removes the group of the interface: 0 done on the interface, 1 when its group interface
// goes with it (from a zero-delay timeout), -1 when it runs none.
int supp_p2p_group_delete(wpa_iface *iface, int reason);
// Removes the group of the interface as requested ("reason=REQUESTED"): 0, or -1 without
// an interface or a group on it (wireless/p2p/p2p_formation.cpp).
int supp_p2p_disconnect_group(wpa_iface *iface);
// "P2P_GROUP_REMOVE": an interface name, or "*" for every group. 0, or -1 when the named
// interface does not exist or runs no group.
int supp_p2p_remove_group_by_name(wpa_iface *iface, const char *name);

// The channel-width code of the words "freq2=" and "max_oper_chwidth=": -1 for a bad value.
int supp_p2p_chwidth_code(int freq2, int chwidth);

// Control commands.
int ctrl_p2p_group_add(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_group_remove(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_get_passphrase(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_group_member(wpa_iface *iface, char *args, char *reply, size_t size);
