// The access point's only road to the driver: thin wrappers over the BSS's driver table
// and context. A missing table, context or operation gives the wrapper's "absent" value.
#pragma once

#include "wireless/core/driver.h"

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct ap_station;
struct ap_interface;
struct wpa_buf;

// The driver's station flags of a station record.
uint32_t apd_sta_flags_to_drv(uint32_t flags);

int apd_drv_set_sta_flags(ap_bss *bss, const uint8_t *addr, unsigned int total, unsigned int flags_or,
                          unsigned int flags_and);
int apd_set_authorized(ap_bss *bss, ap_station *sta, int authorized);
int apd_set_sta_flags(ap_bss *bss, ap_station *sta);
int apd_drv_sta_add(ap_bss *bss, wpa_driver_sta_add_params *params);
int apd_drv_sta_remove(ap_bss *bss, const uint8_t *addr);
// Removes the bridge's neighbour entry of an address (version 4 or 6); -1 without one.
int apd_drv_br_delete_ip_neigh(ap_bss *bss, uint8_t version, const uint8_t *ipaddr);
int apd_drv_sta_deauth(ap_bss *bss, const uint8_t *addr, int reason);
int apd_drv_sta_disassoc(ap_bss *bss, const uint8_t *addr, int reason);
void apd_drv_poll_client(ap_bss *bss, const uint8_t *addr, int qos);
int apd_drv_get_inact_sec(ap_bss *bss, const uint8_t *addr);
int apd_drv_read_sta_data(ap_bss *bss, wpa_driver_sta_data *data, const uint8_t *addr);
int apd_drv_set_privacy(ap_bss *bss, int enabled);
int apd_drv_set_generic_elem(ap_bss *bss, const uint8_t *elem, size_t elem_len);
int apd_drv_get_ssid(ap_bss *bss, uint8_t *buf, size_t len);
int apd_drv_set_ssid(ap_bss *bss, const uint8_t *buf, size_t len);
int apd_drv_set_ieee8021x(ap_bss *bss, int enabled);
int apd_drv_set_key(ap_bss *bss, const char *ifname, wpa_alg alg, const uint8_t *addr, int key_idx,
                    int set_tx, const uint8_t *seq, size_t seq_len, const uint8_t *key, size_t key_len);
// An EAPOL frame to a station; flags: the station's driver flags.
int apd_drv_send_eapol(ap_bss *bss, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt,
                       uint32_t flags);
int apd_drv_get_seqnum(ap_bss *bss, const char *ifname, const uint8_t *addr, int idx, uint8_t *seq);
int apd_drv_flush(ap_bss *bss);
int apd_drv_set_freq(ap_bss *bss, int mode, int freq, int channel, int ht_enabled, int vht_enabled,
                     int sec_channel_offset, int vht_oper_chwidth, int center_segment0, int center_segment1);
int apd_drv_set_rts(ap_bss *bss, int rts);
int apd_drv_set_frag(ap_bss *bss, int frag);
int apd_drv_set_tx_queue_params(ap_bss *bss, int queue, int aifs, int cw_min, int cw_max, int burst_time);
int apd_drv_set_country(ap_bss *bss, const char *country);
int apd_drv_get_country(ap_bss *bss, char *alpha2);
int apd_drv_commit(ap_bss *bss);
int apd_drv_if_add(ap_bss *bss, wpa_driver_if_type type, const char *ifname, const uint8_t *addr,
                   void *bss_ctx, void **drv_priv, char *force_ifname, uint8_t *if_addr, const char *bridge,
                   int use_existing);
int apd_drv_if_remove(ap_bss *bss, wpa_driver_if_type type, const char *ifname);
// The four-address interface of a station (val 1) or its removal (0); its name goes to
// ifname_wds (16 bytes) when given.
int apd_drv_set_wds_sta(ap_bss *bss, char *ifname_wds, const uint8_t *addr, int aid, int val);
int apd_drv_send_mlme(ap_bss *bss, const void *msg, size_t len, int noack);
int apd_drv_send_mlme_csa(ap_bss *bss, const void *msg, size_t len, int noack, const uint16_t *csa_offs,
                          size_t csa_offs_len);
int apd_drv_send_action(ap_bss *bss, unsigned int freq, unsigned int wait, const uint8_t *dst,
                        const uint8_t *data, size_t len);
int apd_drv_set_noa(ap_bss *bss, uint8_t count, int start, int duration);
void apd_drv_set_acl(ap_bss *bss, const uint8_t (*addrs)[6], unsigned int count, int policy);
int apd_drv_stop_ap(ap_bss *bss);
// A channel survey of the frequency (0: all), reported by the driver as a "SURVEY" event
// before it returns; -1 without the operation.
int apd_drv_get_survey(ap_bss *bss, unsigned int freq);
int apd_drv_set_countermeasures(ap_bss *bss, int enabled);
bool apd_drv_none(const ap_bss *bss);

// The extra elements for beacons, probe responses and association responses, and their
// hand-over to the driver (none: reset).
int ap_build_extra_elements(ap_bss *bss, wpa_buf **beacon, wpa_buf **proberesp, wpa_buf **assocresp);
int ap_set_wps_elements(ap_bss *bss);
int ap_reset_wps_elements(ap_bss *bss);

// The access-list decision for a station the driver reports (pending counts as reject).
int ap_allowed_address(ap_bss *bss, const uint8_t *addr, int *vlan_id);
