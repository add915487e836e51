// A running P2P group beside the rest of its radio: a group owner sharing the uplink of a
// station link (cross connection), frequency conflicts between a station link and a group
// on a radio that runs one channel at a time, the group owner's move to a better channel
// (channel switch, or removal and a new start), and a persistent group owner whose PSK
// keeps failing.
#pragma once

#include <cstddef>
#include <cstdint>

struct p2p_group_params;
struct wpa_bss;
struct wpa_iface;
struct wpa_network;
struct wpa_used_freq_data;

// The running-group state of an interface (wpa_iface::p2p_run), made on first use.
struct supp_p2p_run {
    // Cross connection of a group owner with its uplink.
    int cross_connect_enabled;
    int cross_connect_in_use;
    char cross_connect_uplink[100];
    // Of a station link: its BSS forbids cross connection (P2P Manageability).
    int cross_connect_disallowed;
    // The group capability of the P2P element of the BSS joined last (0 when none).
    unsigned char ap_group_capab;
    // The P2P group network of the last failed 4-way handshake.
    wpa_network *last_4way_fail;
};

supp_p2p_run *supp_p2p_run_of(wpa_iface *iface, bool make);
void supp_p2p_run_teardown(wpa_iface *iface);

// "P2P_SET cross_connect": 0, or -1 without P2P.
int supp_p2p_set_cross_connect(wpa_iface *iface, int enabled);
// A group owner came up on the interface: it looks for an uplink.
void supp_p2p_enable_cross_connect(wpa_iface *group);
// The group on the interface goes: its cross connection ends ("P2P-CROSS-CONNECT-DISABLE").
void supp_p2p_cross_connect_group_removed(wpa_iface *group);
// A station link of the interface completed, or was lost.
void supp_p2p_on_uplink_connected(wpa_iface *iface);
void supp_p2p_on_uplink_disconnected(wpa_iface *iface);
void supp_p2p_disable_cross_connect_on_uplink(wpa_iface *uplink);
// An association starts with the BSS: the P2P element of the request is appended to the
// elements (when P2P runs and it fits), and the BSS's group capability and manageability
// are noted for the link.
void supp_p2p_assoc_elements(wpa_iface *iface, const wpa_bss *bss, const wpa_network *ssid, uint8_t *buf,
                             size_t *len, size_t size);

// Before a station link on freq on a radio that runs one channel at a time: 0 when the
// association may go on, -1 when it must not.
int supp_p2p_resolve_freq_conflict(wpa_iface *iface, int freq, wpa_network *ssid);
// The interface needs a frequency conflict resolved before joining on freq: another
// interface of a single-channel radio runs on a different one.
bool supp_p2p_freq_conflict_pending(wpa_iface *iface, int freq);
// A 4-way handshake failed on the interface: 1 when the group was removed for it.
int supp_p2p_handle_4way_failure(wpa_iface *iface);
// Cancels a pending removal for PSK failures: true when one was pending.
bool supp_p2p_cancel_psk_failure_removal(wpa_iface *iface);

// The frequency-change policy of the group owners of the radio, after a change of the
// frequencies in use (reason 2 and 5: the calling interface's own link changed).
void supp_p2p_check_go_freq_policy(wpa_iface *iface, const wpa_used_freq_data *freqs, int num, int reason);
// "P2P_SET noa": the group owner's Notice of Absence schedule; -1 without an AP.
int supp_p2p_set_go_noa(wpa_iface *iface, int count, int start, int duration);
