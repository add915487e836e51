// What the files of persistent groups and invitation share: the interfaces a group
// involves, the running groups, and the stored entries with their client and PSK lists.
#pragma once

#include <cstddef>
#include <cstdint>

struct p2p_channels;
struct p2p_module;
struct wpa_global;
struct wpa_iface;
struct wpa_network;

// P2P status codes the invitation answers with.
enum : uint8_t {
    SUPP_P2P_SC_SUCCESS = 0,
    SUPP_P2P_SC_INFO_UNAVAILABLE = 1,
    SUPP_P2P_SC_UNABLE_TO_ACCOMMODATE = 5,
    SUPP_P2P_SC_UNKNOWN_GROUP = 8,
};

p2p_module *supp_p2p_module_of(const wpa_iface *iface);
// The interface that runs P2P management for iface (events and stored entries live there).
wpa_iface *supp_p2p_dev_of(wpa_iface *iface);
// The interface a group of the P2P device interface runs on: the interface itself, or
// the main interface for the dedicated P2P device.
wpa_iface *supp_p2p_group_iface_of(wpa_iface *dev);
bool supp_p2p_is_go_mode(int mode);
bool supp_p2p_ssid_equal(const wpa_network *s, const uint8_t *ssid, size_t ssid_len);
// The interface whose current network is a P2P group with that SSID (null when none); go
// tells whether it runs the group as owner.
wpa_iface *supp_p2p_running_group(wpa_global *global, const uint8_t *ssid, size_t ssid_len, int *go);
// The stored entry this device owns for a running group owner's SSID.
wpa_network *supp_p2p_stored_go_entry(wpa_iface *dev, const uint8_t *ssid, size_t ssid_len);
// true when freq lies in the channel restriction (none: every frequency does).
bool supp_p2p_freq_allowed_by(const p2p_channels *channels, int freq);

// The peer leaves the entry's client list; a client entry whose owner the peer is goes
// altogether (the peer no longer knows the group).
void supp_p2p_remove_persistent_peer(wpa_iface *dev, wpa_network *entry, const uint8_t *peer);
// The client moves to the end of the entry's client list (added when new, the oldest
// dropped when the list is full).
void supp_p2p_client_list_touch(wpa_network *entry, const uint8_t *addr);
// A client PSK at the head of the entry's PSK list, replacing the older ones of that address.
int supp_p2p_psk_list_add(wpa_network *entry, int p2p, const uint8_t *addr, const uint8_t *psk);

// The module hooks about stored groups (p2p_persistent.cpp).
int supp_p2p_hook_persistent_group(void *ctx, const uint8_t *addr, const uint8_t *ssid, size_t ssid_len,
                                   uint8_t *go_dev_addr, uint8_t *ret_ssid, size_t *ret_ssid_len,
                                   uint8_t *intended_iface_addr);
int supp_p2p_hook_go_info(void *ctx, uint8_t *intended_addr, uint8_t *ssid, size_t *ssid_len,
                          int *group_iface, unsigned int *freq);
int supp_p2p_hook_remove_stale_group(void *ctx, const uint8_t *peer, const uint8_t *go, const uint8_t *ssid,
                                     size_t ssid_len);
