// What the files of the P2P connection glue share: the module and the P2P device
// interface of an interface, the process-wide formation state, and the steps one file
// hands to another.
#pragma once

#include "wireless/p2p/p2p_conn.h"

#include <cstddef>
#include <cstdint>

struct p2p_module;
struct wpa_scan_results;

#define P2P_MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define P2P_MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// The module, or null when P2P is off for the interface.
p2p_module *supp_p2p_conn_module(wpa_iface *iface);
// The interface that runs P2P management for this one (events of its groups go there).
wpa_iface *supp_p2p_conn_dev(wpa_iface *iface);
// The process-wide part of the formation state (kept on the interface that owns the
// module); null without P2P.
supp_p2p_conn *supp_p2p_conn_global(wpa_iface *iface);
bool supp_p2p_zero_addr(const uint8_t *addr);

// The provision-discovery configuration method asked of the peer for a WPS method.
uint16_t supp_p2p_wps_method_to_config_methods(int wps_method);

// Joins (p2p_join.cpp).
void supp_p2p_join_cancel(wpa_iface *iface);
bool supp_p2p_join_pending(wpa_iface *iface);
void supp_p2p_join_teardown(wpa_iface *iface);

// Formation (p2p_formation.cpp).
void supp_p2p_formation_teardown(wpa_iface *iface);
// The formation timeout handler, for tests and the timers that fire it at once.
void supp_p2p_formation_timeout(void *eloop_ctx, void *timeout_ctx);
