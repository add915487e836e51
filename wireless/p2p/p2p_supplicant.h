// The P2P module inside the supplicant: set-up on the first P2P-capable interface with
// its configuration and channel lists, configuration changes, channel-list refresh and
// teardown with an interface and with the owning interface.
#pragma once

#include <cstdint>

struct hw_mode_info;
struct p2p_channels;
struct wpa_global;
struct wpa_iface;

// Bandwidths an operating class needs of a channel.
enum supp_p2p_bw : int {
    SUPP_P2P_BW20 = 0,
    SUPP_P2P_BW40PLUS = 1,
    SUPP_P2P_BW40MINUS = 2,
    SUPP_P2P_BW80 = 3,
    SUPP_P2P_BW160 = 4,
    SUPP_P2P_BW80P80 = 5,
    SUPP_P2P_BW2160 = 6,
};

// Channel verdicts of supp_p2p_verify_channel.
enum : int { SUPP_P2P_NOT_ALLOWED = 0, SUPP_P2P_NO_IR = 1, SUPP_P2P_ALLOWED = 2 };

// 0 when P2P is not set up for this interface, the module exists already, or it was made;
// -1 when it could not be made (the interface is then not added).
int supp_p2p_module_init(wpa_global *global, wpa_iface *iface);
void supp_p2p_apply_config_changes(wpa_iface *iface);
int supp_p2p_setup_channels(wpa_iface *iface, p2p_channels *chan, p2p_channels *cli_chan);
int supp_p2p_verify_channel(wpa_iface *iface, const hw_mode_info *mode, uint8_t channel, int bw);
// Why the channel lists are refreshed.
enum : int {
    SUPP_P2P_CHAN_UPDATE_ANY = 0,
    SUPP_P2P_CHAN_UPDATE_DRIVER = 1,       // the driver's channels changed
    SUPP_P2P_CHAN_UPDATE_STATE_CHANGE = 2, // the interface's own connection changed
    SUPP_P2P_CHAN_UPDATE_AVOID = 3,        // the driver asks to avoid frequencies
    SUPP_P2P_CHAN_UPDATE_DISALLOW = 4,     // "P2P_SET disallow_freq"
    SUPP_P2P_CHAN_UPDATE_CS = 5,           // the interface's own channel switched
};
void supp_p2p_refresh_channel_list(wpa_iface *iface, int reason);
void supp_p2p_iface_teardown(wpa_iface *iface);
// The interface that runs P2P goes: every group goes with it (reason 3), on a group
// interface or on the radio's interface, while the groups still report to it.
void supp_p2p_remove_groups(wpa_iface *iface);
void supp_p2p_global_teardown(wpa_iface *iface);
int supp_p2p_freq_disallowed(const wpa_global *global, unsigned int freq);
// The interface's vendor elements changed: an interface that is its own parent, or the
// interface that runs P2P (a dedicated P2P device interface), hands its table to the P2P
// module (while P2P runs), which puts kinds 0 to 12 in its frames.
void supp_vendor_elem_update(wpa_iface *iface);
