// Wrappers over the driver table for the access point.
#include "wireless/ap/ap_drv_ops.h"

#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_ext_capab.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/wpabuf.h"

#include <cstdlib>
#include <cstring>

namespace {

// Every wrapper below checks this first and then checks its own driver function. When either is
// missing, most wrappers return 0, the same as a driver success. A few return -1 instead:
// neighbour delete, station data, interface add and remove, WDS, NoA and survey.
bool has(const ap_bss *bss) {
    return bss != nullptr && bss->driver != nullptr && bss->drv_priv != nullptr;
}

} // namespace

// Flags with no driver counterpart are dropped, so the result holds at most the six translated
// bits.
uint32_t apd_sta_flags_to_drv(uint32_t flags) {
    uint32_t res = 0;
    if (flags & AP_STA_AUTHORIZED) res |= WPA_STA_AUTHORIZED;
    if (flags & AP_STA_WMM) res |= WPA_STA_WMM;
    if (flags & AP_STA_SHORT_PREAMBLE) res |= WPA_STA_SHORT_PREAMBLE;
    if (flags & AP_STA_MFP) res |= WPA_STA_MFP;
    if (flags & AP_STA_AUTH) res |= WPA_STA_AUTHENTICATED;
    if (flags & AP_STA_ASSOC) res |= WPA_STA_ASSOCIATED;
    return res;
}

// total is the station's full flag set in driver form. flags_or lists the bits to set, and
// flags_and masks the bits that stay.
int apd_drv_set_sta_flags(ap_bss *bss, const uint8_t *addr, unsigned int total, unsigned int flags_or,
                          unsigned int flags_and) {
    if (!has(bss) || bss->driver->sta_set_flags == nullptr) return 0;
    return bss->driver->sta_set_flags(bss->drv_priv, addr, total, flags_or, flags_and);
}

// Authorizing ORs in the authorized bit and keeps everything else with an all-ones mask.
// Deauthorizing ORs in nothing and masks out only that bit.
int apd_set_authorized(ap_bss *bss, ap_station *sta, int authorized) {
    if (authorized)
        return apd_drv_set_sta_flags(bss, sta->addr, apd_sta_flags_to_drv(sta->flags), WPA_STA_AUTHORIZED,
                                     ~0u);
    return apd_drv_set_sta_flags(bss, sta->addr, apd_sta_flags_to_drv(sta->flags), 0, ~WPA_STA_AUTHORIZED);
}

int apd_set_sta_flags(ap_bss *bss, ap_station *sta) {
    // Only these flags follow the station record; the port state is the authenticators'
    // business unless the BSS runs neither 802.1X nor WPA.
    unsigned int set_flags = WPA_STA_SHORT_PREAMBLE | WPA_STA_WMM | WPA_STA_MFP;
    if (!bss->conf->ieee802_1x && !bss->conf->wpa && (sta->flags & AP_STA_AUTHORIZED))
        set_flags |= WPA_STA_AUTHORIZED;
    const unsigned int total = apd_sta_flags_to_drv(sta->flags);
    // Bits outside set_flags are ones in the mask and so stay untouched; bits inside end up as
    // they are in total. Example: a station with WMM but not MFP gets WMM set and MFP cleared, and
    // its associated bit is left alone.
    return apd_drv_set_sta_flags(bss, sta->addr, total, total & set_flags, total | ~set_flags);
}

int apd_drv_sta_add(ap_bss *bss, wpa_driver_sta_add_params *params) {
    if (!has(bss) || bss->driver->sta_add == nullptr) return 0;
    return bss->driver->sta_add(bss->drv_priv, params);
}

int apd_drv_sta_remove(ap_bss *bss, const uint8_t *addr) {
    if (!has(bss) || bss->driver->sta_remove == nullptr) return 0;
    return bss->driver->sta_remove(bss->drv_priv, addr);
}

int apd_drv_br_delete_ip_neigh(ap_bss *bss, uint8_t version, const uint8_t *ipaddr) {
    if (!has(bss) || bss->driver->br_delete_ip_neigh == nullptr) return -1;
    return bss->driver->br_delete_ip_neigh(bss->drv_priv, version, ipaddr);
}

// The BSS's own address goes to the driver as the sender, here and for disassociation.
int apd_drv_sta_deauth(ap_bss *bss, const uint8_t *addr, int reason) {
    if (!has(bss) || bss->driver->sta_deauth == nullptr) return 0;
    return bss->driver->sta_deauth(bss->drv_priv, bss->own_addr, addr, reason);
}

int apd_drv_sta_disassoc(ap_bss *bss, const uint8_t *addr, int reason) {
    if (!has(bss) || bss->driver->sta_disassoc == nullptr) return 0;
    return bss->driver->sta_disassoc(bss->drv_priv, bss->own_addr, addr, reason);
}

void apd_drv_poll_client(ap_bss *bss, const uint8_t *addr, int qos) {
    if (!has(bss) || bss->driver->poll_client == nullptr) return;
    bss->driver->poll_client(bss->drv_priv, bss->own_addr, addr, qos);
}

// Without a driver function, the station counts as 0 seconds inactive.
int apd_drv_get_inact_sec(ap_bss *bss, const uint8_t *addr) {
    if (!has(bss) || bss->driver->get_inact_sec == nullptr) return 0;
    return bss->driver->get_inact_sec(bss->drv_priv, addr);
}

int apd_drv_read_sta_data(ap_bss *bss, wpa_driver_sta_data *data, const uint8_t *addr) {
    if (!has(bss) || bss->driver->read_sta_data == nullptr) return -1;
    return bss->driver->read_sta_data(bss->drv_priv, data, addr);
}

int apd_drv_set_privacy(ap_bss *bss, int enabled) {
    if (!has(bss) || bss->driver->set_privacy == nullptr) return 0;
    return bss->driver->set_privacy(bss->drv_priv, enabled);
}

int apd_drv_set_generic_elem(ap_bss *bss, const uint8_t *elem, size_t elem_len) {
    if (!has(bss) || bss->driver->set_generic_elem == nullptr) return 0;
    return bss->driver->set_generic_elem(bss->drv_priv, elem, elem_len);
}

int apd_drv_get_ssid(ap_bss *bss, uint8_t *buf, size_t len) {
    if (!has(bss) || bss->driver->ap_get_ssid == nullptr) return 0;
    // The buffer length is narrowed to int for the driver call, here and in the setter below.
    return bss->driver->ap_get_ssid(bss->drv_priv, buf, static_cast<int>(len));
}

int apd_drv_set_ssid(ap_bss *bss, const uint8_t *buf, size_t len) {
    if (!has(bss) || bss->driver->ap_set_ssid == nullptr) return 0;
    return bss->driver->ap_set_ssid(bss->drv_priv, buf, static_cast<int>(len));
}

// When disabling, only the interface name and the flag are filled; every other parameter stays
// zero.
int apd_drv_set_ieee8021x(ap_bss *bss, int enabled) {
    if (!has(bss) || bss->driver->set_ieee8021x == nullptr) return 0;
    const ap_bss_config *c = bss->conf;
    wpa_bss_params params{};
    params.ifname = c->iface;
    params.enabled = enabled;
    if (enabled) {
        params.wpa = c->wpa;
        params.ieee802_1x = c->ieee802_1x;
        params.wpa_group = c->wpa_group;
        // Pairwise ciphers follow the enabled protocols. With both WPA and RSN the two cipher sets
        // are ORed, with one protocol only its set is used, and with neither wpa_pairwise stays
        // zero.
        if ((c->wpa & (WPA_PROTO_WPA | WPA_PROTO_RSN)) == (WPA_PROTO_WPA | WPA_PROTO_RSN))
            params.wpa_pairwise = c->wpa_pairwise | c->rsn_pairwise;
        else if (c->wpa & WPA_PROTO_RSN)
            params.wpa_pairwise = c->rsn_pairwise;
        else if (c->wpa & WPA_PROTO_WPA)
            params.wpa_pairwise = c->wpa_pairwise;
        params.wpa_key_mgmt = c->wpa_key_mgmt;
        params.rsn_preauth = c->rsn_preauth;
    }
    return bss->driver->set_ieee8021x(bss->drv_priv, &params);
}

int apd_drv_set_key(ap_bss *bss, const char *ifname, wpa_alg alg, const uint8_t *addr, int key_idx,
                    int set_tx, const uint8_t *seq, size_t seq_len, const uint8_t *key, size_t key_len) {
    if (!has(bss) || bss->driver->set_key == nullptr) return 0;
    return bss->driver->set_key(bss->drv_priv, ifname, alg, addr, key_idx, set_tx, seq, seq_len, key,
                                key_len);
}

// The BSS's own address is passed along with the frame as its sender.
int apd_drv_send_eapol(ap_bss *bss, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt,
                       uint32_t flags) {
    if (!has(bss) || bss->driver->ap_send_eapol == nullptr) return 0;
    return bss->driver->ap_send_eapol(bss->drv_priv, addr, data, len, encrypt, bss->own_addr, flags);
}

int apd_drv_get_seqnum(ap_bss *bss, const char *ifname, const uint8_t *addr, int idx, uint8_t *seq) {
    if (!has(bss) || bss->driver->get_seqnum == nullptr) return 0;
    return bss->driver->get_seqnum(bss->drv_priv, ifname, addr, idx, seq);
}

int apd_drv_flush(ap_bss *bss) {
    if (!has(bss) || bss->driver->flush == nullptr) return 0;
    return bss->driver->flush(bss->drv_priv);
}

int apd_drv_set_freq(ap_bss *bss, int mode, int freq, int channel, int ht_enabled, int vht_enabled,
                     int sec_channel_offset, int vht_oper_chwidth, int center_segment0, int center_segment1) {
    if (!has(bss) || bss->driver->set_freq == nullptr) return 0;
    // VHT capabilities come from the interface's current mode and count as none without one.
    // Invalid parameters give -1 before the driver is called.
    const hw_mode_info *cur = bss->iface ? bss->iface->current_mode : nullptr;
    hw_freq_params hp{};
    if (hw_set_freq_params(&hp, mode, freq, channel, ht_enabled, vht_enabled, sec_channel_offset,
                           vht_oper_chwidth, center_segment0, center_segment1, cur ? cur->vht_capab : 0) < 0)
        return -1;
    wpa_freq_params fp{};
    fp.mode = hp.mode;
    fp.freq = hp.freq;
    fp.channel = hp.channel;
    fp.ht_enabled = hp.ht_enabled;
    fp.sec_channel_offset = hp.sec_channel_offset;
    fp.vht_enabled = hp.vht_enabled;
    fp.center_freq1 = hp.center_freq1;
    fp.center_freq2 = hp.center_freq2;
    fp.bandwidth = hp.bandwidth;
    return bss->driver->set_freq(bss->drv_priv, &fp);
}

int apd_drv_set_rts(ap_bss *bss, int rts) {
    if (!has(bss) || bss->driver->set_rts == nullptr) return 0;
    return bss->driver->set_rts(bss->drv_priv, rts);
}

int apd_drv_set_frag(ap_bss *bss, int frag) {
    if (!has(bss) || bss->driver->set_frag == nullptr) return 0;
    return bss->driver->set_frag(bss->drv_priv, frag);
}

int apd_drv_set_tx_queue_params(ap_bss *bss, int queue, int aifs, int cw_min, int cw_max, int burst_time) {
    if (!has(bss) || bss->driver->set_tx_queue_params == nullptr) return 0;
    return bss->driver->set_tx_queue_params(bss->drv_priv, queue, aifs, cw_min, cw_max, burst_time);
}

int apd_drv_set_country(ap_bss *bss, const char *country) {
    if (!has(bss) || bss->driver->set_country == nullptr) return 0;
    return bss->driver->set_country(bss->drv_priv, country);
}

int apd_drv_get_country(ap_bss *bss, char *alpha2) {
    if (!has(bss) || bss->driver->get_country == nullptr) return 0;
    return bss->driver->get_country(bss->drv_priv, alpha2);
}

int apd_drv_commit(ap_bss *bss) {
    if (!has(bss) || bss->driver->commit == nullptr) return 0;
    return bss->driver->commit(bss->drv_priv);
}

// Returns -1, not 0, when the driver cannot add interfaces, so a caller sees the failure.
int apd_drv_if_add(ap_bss *bss, wpa_driver_if_type type, const char *ifname, const uint8_t *addr,
                   void *bss_ctx, void **drv_priv, char *force_ifname, uint8_t *if_addr, const char *bridge,
                   int use_existing) {
    if (!has(bss) || bss->driver->if_add == nullptr) return -1;
    return bss->driver->if_add(bss->drv_priv, type, ifname, addr, bss_ctx, drv_priv, force_ifname, if_addr,
                               bridge, use_existing, 1);
}

int apd_drv_if_remove(ap_bss *bss, wpa_driver_if_type type, const char *ifname) {
    if (!has(bss) || bss->driver->if_remove == nullptr) return -1;
    return bss->driver->if_remove(bss->drv_priv, type, ifname);
}

int apd_drv_set_wds_sta(ap_bss *bss, char *ifname_wds, const uint8_t *addr, int aid, int val) {
    if (!has(bss) || bss->driver->set_wds_sta == nullptr) return -1;
    // No WDS bridge of its own is configured here: the BSS's bridge, when it has one.
    const char *bridge = bss->conf->bridge[0] ? bss->conf->bridge : nullptr;
    return bss->driver->set_wds_sta(bss->drv_priv, addr, aid, val, bridge, ifname_wds);
}

// Plain management frames carry no channel switch offsets.
int apd_drv_send_mlme(ap_bss *bss, const void *msg, size_t len, int noack) {
    return apd_drv_send_mlme_csa(bss, msg, len, noack, nullptr, 0);
}

int apd_drv_send_mlme_csa(ap_bss *bss, const void *msg, size_t len, int noack, const uint16_t *csa_offs,
                          size_t csa_offs_len) {
    if (!has(bss) || bss->driver->send_mlme == nullptr) return 0;
    return bss->driver->send_mlme(bss->drv_priv, static_cast<const uint8_t *>(msg), len, noack, 0, csa_offs,
                                  csa_offs_len);
}

int apd_drv_send_action(ap_bss *bss, unsigned int freq, unsigned int wait, const uint8_t *dst,
                        const uint8_t *data, size_t len) {
    if (!has(bss) || bss->driver->send_action == nullptr) return 0;
    static const uint8_t wildcard[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t *bssid = bss->own_addr;
    // A public action frame to a station that is not associated goes out with the
    // wildcard BSSID.
    if (len > 0 && data[0] == 4) {
        // A station found in this BSS and associated gets the BSS's own address as BSSID. Frames
        // of any other type always use the own address.
        ap_station *sta = ap_station_find(bss, dst);
        if (sta == nullptr || !(sta->flags & AP_STA_ASSOC)) bssid = wildcard;
    }
    // The own address is the source in both cases; only the BSSID field varies.
    return bss->driver->send_action(bss->drv_priv, freq, wait, dst, bss->own_addr, bssid, data, len, 0);
}

int apd_drv_set_noa(ap_bss *bss, uint8_t count, int start, int duration) {
    if (!has(bss) || bss->driver->set_noa == nullptr) return -1;
    return bss->driver->set_noa(bss->drv_priv, count, start, duration);
}

// The driver gets count six-byte addresses and the policy. Nothing it reports reaches the caller.
void apd_drv_set_acl(ap_bss *bss, const uint8_t (*addrs)[6], unsigned int count, int policy) {
    if (!has(bss) || bss->driver->set_acl == nullptr) return;
    wpa_driver_acl_params params{};
    params.acl_policy = policy;
    params.num_mac_acl = count;
    params.mac_acl = addrs;
    bss->driver->set_acl(bss->drv_priv, &params);
}

int apd_drv_stop_ap(ap_bss *bss) {
    if (!has(bss) || bss->driver->stop_ap == nullptr) return 0;
    return bss->driver->stop_ap(bss->drv_priv);
}

int apd_drv_get_survey(ap_bss *bss, unsigned int freq) {
    if (!has(bss) || bss->driver->get_survey == nullptr) return -1;
    return bss->driver->get_survey(bss->drv_priv, freq);
}

int apd_drv_set_countermeasures(ap_bss *bss, int enabled) {
    if (!has(bss) || bss->driver->set_countermeasures == nullptr) return 0;
    return bss->driver->set_countermeasures(bss->drv_priv, enabled);
}

// True only for a driver whose name is exactly "none". A null BSS, driver or name gives false.
bool apd_drv_none(const ap_bss *bss) {
    return bss != nullptr && bss->driver != nullptr && bss->driver->name != nullptr &&
           strcmp(bss->driver->name, "none") == 0;
}

// ---- Extra elements ----------------------------------------------------------------

namespace {

// A null or empty source leaves dst untouched and counts as success. Otherwise dst is grown by the
// source's length before the copy, and -1 means growing failed.
int append(wpa_buf **dst, const wpa_buf *src) {
    if (src == nullptr || wpa_buf_len(src) == 0) return 0;
    if (wpa_buf_resize(dst, wpa_buf_len(src)) < 0) return -1;
    wpa_buf_put_buf(*dst, src);
    return 0;
}

} // namespace

// On success the caller owns the three buffers. On failure all three outputs stay null, since they
// are cleared before anything else.
int ap_build_extra_elements(ap_bss *bss, wpa_buf **beacon_ret, wpa_buf **proberesp_ret,
                            wpa_buf **assocresp_ret) {
    *beacon_ret = *proberesp_ret = *assocresp_ret = nullptr;
    // Each buffer starts empty and grows only as elements are appended.
    wpa_buf *beacon = wpa_buf_alloc(0);
    wpa_buf *proberesp = wpa_buf_alloc(0);
    wpa_buf *assocresp = wpa_buf_alloc(0);
    // One failed allocation makes ok false, so every later step is skipped and the cleanup frees
    // whatever was allocated.
    bool ok = beacon && proberesp && assocresp;
    // Beacons: the time advertisement (no time zone and no interworking elements are
    // ever configured here). Association responses: the extended capabilities.
    if (ok) ok = append(&beacon, bss->time_adv) == 0;
    if (ok) {
        // The buffer holds a two-byte element header plus a 255-byte body. ap_eid_ext_capab
        // returns the end of what it wrote, so n is 0 when nothing was written, and then nothing
        // is added.
        uint8_t capab[2 + 255];
        const size_t n = static_cast<size_t>(ap_eid_ext_capab(bss, capab) - capab);
        ok = n == 0 || wpa_buf_resize(&assocresp, n) == 0;
        if (ok) wpa_buf_put_data(assocresp, capab, n);
    }
    // The WPS and P2P elements of the BSS, then the WPS element of association
    // responses, so that a driver that answers stations itself announces WPS too.
    if (ok)
        ok = append(&beacon, bss->wps_beacon_ie) == 0 && append(&proberesp, bss->wps_probe_resp_ie) == 0 &&
             append(&beacon, bss->p2p_beacon_ie) == 0 && append(&proberesp, bss->p2p_probe_resp_ie) == 0;
    // With WPS on, failing to build the association-response element fails the whole build.
    if (ok && bss->wps != nullptr) {
        wpa_buf *wps = ap_wps_assoc_resp_elem(bss);
        ok = wps != nullptr && append(&assocresp, wps) == 0;
        wpa_buf_free(wps);
    }
    // The configured vendor elements go into beacons and probe responses alike, after the WPS and
    // P2P elements.
    if (ok)
        ok = append(&beacon, bss->conf->vendor_elements) == 0 &&
             append(&proberesp, bss->conf->vendor_elements) == 0;
    if (ok) ok = append(&assocresp, bss->conf->assocresp_elements) == 0;
    if (!ok) {
        wpa_buf_free(beacon);
        wpa_buf_free(proberesp);
        wpa_buf_free(assocresp);
        return -1;
    }
    *beacon_ret = beacon;
    *proberesp_ret = proberesp;
    *assocresp_ret = assocresp;
    return 0;
}

// Returns the driver's result. The three buffers are freed after the call, whatever it returns.
int ap_set_wps_elements(ap_bss *bss) {
    if (!has(bss) || bss->driver->set_ap_wps_ie == nullptr) return 0;
    wpa_buf *beacon, *proberesp, *assocresp;
    if (ap_build_extra_elements(bss, &beacon, &proberesp, &assocresp) < 0) return -1;
    const int ret = bss->driver->set_ap_wps_ie(bss->drv_priv, beacon, proberesp, assocresp);
    wpa_buf_free(beacon);
    wpa_buf_free(proberesp);
    wpa_buf_free(assocresp);
    return ret;
}

// Passing null buffers gives the driver no extra elements.
int ap_reset_wps_elements(ap_bss *bss) {
    if (!has(bss) || bss->driver->set_ap_wps_ie == nullptr) return 0;
    return bss->driver->set_ap_wps_ie(bss->drv_priv, nullptr, nullptr, nullptr);
}

// vlan_id is zeroed first when given. A pending access-list answer is turned into rejection, so no
// caller gets a pending result from here.
int ap_allowed_address(ap_bss *bss, const uint8_t *addr, int *vlan_id) {
    if (vlan_id) *vlan_id = 0;
    const int res = ap_config_check_acl(bss->conf, addr, vlan_id);
    return res == AP_ACL_PENDING ? AP_ACL_REJECT : res;
}
