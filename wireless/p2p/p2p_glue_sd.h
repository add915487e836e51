// P2P service discovery in the supplicant: the queries users queue through the control
// interface, the registry of local Bonjour and UPnP services that answers the requests of
// peers (with the ASP advertisements of the module), external answering, the service
// update indicator, and the event lines of requests and answers.
#pragma once

#include <cstddef>
#include <cstdint>

struct p2p_module_config;
struct wpa_buf;
struct wpa_global;
struct wpa_iface;

// Fills the service-discovery hooks of a module configuration being made.
void supp_p2p_sd_set_hooks(p2p_module_config *cfg);
// The P2P module goes: the registry and the service-discovery settings go with it.
void supp_p2p_sd_deinit(wpa_global *global);

// Queue a query for dst (none or all zero: every peer): its handle, 0 when P2P is off
// or the query could not be made.
uint64_t supp_p2p_sd_send_request(wpa_iface *iface, const uint8_t *dst, const wpa_buf *tlvs);
uint64_t supp_p2p_sd_send_upnp_request(wpa_iface *iface, const uint8_t *dst, uint8_t version,
                                       const char *query);
// Name and information of at most 255 bytes each (information may be none).
uint64_t supp_p2p_sd_send_asp_request(wpa_iface *iface, const uint8_t *dst, uint8_t trans_id,
                                      const char *name, const char *info);
int supp_p2p_sd_cancel_request(wpa_iface *iface, uint64_t handle);
// An answer given through the control interface: 0, or -1 when P2P is off.
int supp_p2p_sd_send_response(wpa_iface *iface, int freq, const uint8_t *dst, uint8_t dialog_token,
                              const wpa_buf *resp_tlvs);
void supp_p2p_services_changed(wpa_iface *iface);

// The registry; every change raises the service update indicator. 0, or -1.
int supp_p2p_bonjour_service_add(wpa_iface *iface, wpa_buf *query, wpa_buf *resp); // takes both over
int supp_p2p_bonjour_service_del(wpa_iface *iface, const wpa_buf *query);
int supp_p2p_upnp_service_add(wpa_iface *iface, uint8_t version, const char *service);
int supp_p2p_upnp_service_del(wpa_iface *iface, uint8_t version, const char *service);
int supp_p2p_service_flush(wpa_iface *iface);

// Requests answered by a control-interface client ("P2P-SERV-DISC-REQ" only) or here.
int supp_p2p_sd_set_external(wpa_iface *iface, int external);
// Every request answered with every service (a test setting of P2P_SET).
int supp_p2p_sd_set_force_long(wpa_iface *iface, int force);

// Control words (reply length, CTRL_REPLY_OK, or -1).
int ctrl_p2p_serv_disc_req(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_serv_disc_cancel_req(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_serv_disc_resp(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_service_update(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_serv_disc_external(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_service_flush(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_service_add(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_service_del(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_service_rep(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_p2p_flush(wpa_iface *iface, char *args, char *reply, size_t size);

// The P2P part of the interface's FLUSH, on the P2P device interface: every group removed,
// the operation cancelled, peers, services and options flushed, P2P switched on.
void supp_p2p_flush_for_reset(wpa_iface *p2pdev);
