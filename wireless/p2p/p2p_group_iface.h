// P2P groups on interfaces of their own: whether a radio runs its groups on a separate
// group interface ("p2p-wlan0-0", "p2p-wlan0-1", ...), the interface the driver makes for
// a group still to start (the pending group interface), the supplicant interface that
// runs the group on it, and its removal again. Radios that cannot run P2P beside a
// station run their groups on the interface that asked for them.
#pragma once

#include <cstdint>

struct wpa_config;
struct wpa_iface;

// Roles of a group interface (wpa_iface::p2p_group_interface).
enum : int {
    SUPP_P2P_NOT_GROUP_IFACE = 0,
    SUPP_P2P_GROUP_IFACE_GO = 2,
    SUPP_P2P_GROUP_IFACE_CLIENT = 3,
};

// 1 when a group of the interface must run on a separate interface, else 0.
int supp_p2p_use_group_iface(wpa_iface *iface);
// Makes the pending group interface of the driver type given (wpa_driver_if_type), or
// keeps the one there is: 0, or -1 when the driver cannot make it.
int supp_p2p_add_group_iface(wpa_iface *iface, int type);
// The supplicant interface for the pending group interface (made first when none is
// pending and the radio uses group interfaces): null when there is none.
wpa_iface *supp_p2p_init_group_iface(wpa_iface *iface, int go);
// The address a group owner of the interface will run with, as named to a peer before the
// group starts: that of a pending group interface made now (or kept) when the radio uses
// group interfaces, else the interface's own (its parent's for a dedicated P2P device
// interface). 0, or -1 when the driver cannot make the group interface.
int supp_p2p_intended_go_addr(wpa_iface *iface, uint8_t *addr);
// The interface a group of the interface runs on: a new group interface, or the
// interface itself (the parent of a dedicated P2P device interface). Null when none.
wpa_iface *supp_p2p_get_group_iface(wpa_iface *iface, int go);
// The interface itself as the one a group runs on (the parent of a dedicated P2P device
// interface, which then reports to it): null when there is none.
wpa_iface *supp_p2p_group_on_iface(wpa_iface *iface);
// The driver deletes the pending group interface again.
void supp_p2p_remove_pending_group_iface(wpa_iface *iface);
// A group could not be set up on the interface that was chosen for it: a group interface
// made for it goes again (as below), the interface itself reports to itself again.
void supp_p2p_abandon_group_iface(wpa_iface *group);
// The group interface goes: its supplicant interface is removed from a zero-delay timeout
// (never under the code that ended its group) and the driver deletes it.
void supp_p2p_schedule_group_iface_removal(wpa_iface *group);
// Whether that removal is under way.
bool supp_p2p_group_iface_removal_pending(wpa_iface *group);
// The interface is being freed: its removal timer, its pending group interface and, for a
// group interface, the kernel interface go with it.
void supp_p2p_group_iface_deinit(wpa_iface *iface);
// The group interface takes the settings of its P2P device interface that a group runs
// with: the WPS device data, the group settings, the AP settings and its scan settings.
void supp_p2p_take_group_config(wpa_config *to, const wpa_config *from);
