// P2P services in the supplicant: the ASP service command words and the P2PS hooks of the
// module (connection capability, group start after a provisioning, provisioning results).
#pragma once

#include <cstddef>
#include <cstdint>

struct p2p_module_config;
struct p2ps_provision;
struct wpa_iface;

void supp_p2p_p2ps_set_hooks(p2p_module_config *cfg);
// The "asp" form of P2P_SERVICE_ADD (replace 0) and P2P_SERVICE_REP (replace 1): the text
// after "asp ". 0, or -1.
int supp_p2p_asp_service(wpa_iface *iface, char *args, int replace);
// The "asp" form of P2P_SERVICE_DEL: an advertisement id in hexadecimal, or "all". 0, or -1.
int supp_p2p_asp_service_del(wpa_iface *iface, const char *args);

// The P2PS provisioning parameters of a control text (name=value words in any order,
// "info=" taking the rest of the text): a new record the caller owns, or null when a
// required word is missing or a value is malformed.
p2ps_provision *supp_p2ps_parse_provision(const char *text);

// A group owner came up on the interface: it offers the P2PS default PIN when a P2PS
// provisioning asked for it.
void supp_p2p_p2ps_go_configured(wpa_iface *iface);

// Control words (reply length, CTRL_REPLY_OK, or -1).
int ctrl_p2p_asp_provision(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_asp_provision_resp(wpa_iface *iface, char *args, char *reply, size_t size);
