// Beacons and probe responses: the AP supplies the beacon's head and tail and the BSS
// parameters, the driver sends the beacons. Probe requests that reach the AP are answered
// here with a probe response built from the same elements.
#include "wireless/ap/ap_beacon.h"

#include "wireless/ap/ap_auth_hooks.h"
#include "wireless/ap/ap_config.h"
#include "wireless/ap/ap_dfs.h"
#include "wireless/ap/ap_drv_ops.h"
#include "wireless/ap/ap_events.h"
#include "wireless/ap/ap_ext_capab.h"
#include "wireless/ap/ap_hw_features.h"
#include "wireless/ap/ap_iface.h"
#include "wireless/ap/ap_wmm.h"
#include "wireless/ap/wpa_auth.h"
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/driver.h"
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/rsn/wpa_common.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr size_t BEACON_HEAD_MAX = 256;
constexpr size_t BEACON_TAIL_MAX = 512;
constexpr size_t PROBE_RESP_MAX = 768;

bool ofdm_24ghz(const ap_bss *bss) {
    return bss->iface->current_mode && bss->iface->current_mode->mode == HW_MODE_IEEE80211G;
}

void put_le16(wpa_buf *b, uint16_t v) {
    wpa_buf_put_u8(b, static_cast<uint8_t>(v));
    wpa_buf_put_u8(b, static_cast<uint8_t>(v >> 8));
}

// Header of a management frame: frame control, duration, destination, source and BSSID
// (both the own address), sequence control.
void put_mgmt_header(wpa_buf *b, uint16_t fc, const uint8_t *da, const uint8_t *own) {
    put_le16(b, fc);
    put_le16(b, 0);
    wpa_buf_put_data(b, da, 6);
    wpa_buf_put_data(b, own, 6);
    wpa_buf_put_data(b, own, 6);
    put_le16(b, 0);
}

void put_ssid(wpa_buf *b, const ap_bss_config *conf, int hide) {
    const size_t len = conf->ssid.ssid_len;
    wpa_buf_put_u8(b, 0);
    if (hide == 1) {
        wpa_buf_put_u8(b, 0);
    } else if (hide == 2) {
        wpa_buf_put_u8(b, static_cast<uint8_t>(len));
        memset(wpa_buf_put(b, len), 0, len);
    } else {
        wpa_buf_put_u8(b, static_cast<uint8_t>(len));
        wpa_buf_put_data(b, conf->ssid.ssid, len);
    }
}

// The element writers of the rate, extended-capability and WMM modules write into a
// scratch array; their output is appended to the frame.
using eid_writer = uint8_t *(*)(const ap_bss *, uint8_t *);
void put_eid(wpa_buf *b, const ap_bss *bss, eid_writer write) {
    uint8_t scratch[2 + 255];
    const uint8_t *end = write(bss, scratch);
    wpa_buf_put_data(b, scratch, static_cast<size_t>(end - scratch));
}

void put_supp_rates(wpa_buf *b, const ap_bss *bss) {
    put_eid(b, bss, ap_eid_supp_rates);
}
void put_ext_supp_rates(wpa_buf *b, const ap_bss *bss) {
    put_eid(b, bss, ap_eid_ext_supp_rates);
}
void put_ext_capab(wpa_buf *b, const ap_bss *bss) {
    put_eid(b, bss, ap_eid_ext_capab);
}
void put_wmm(wpa_buf *b, const ap_bss *bss) {
    put_eid(b, bss, ap_eid_wmm);
}

void put_ds_params(wpa_buf *b, const ap_bss *bss) {
    wpa_buf_put_u8(b, 3);
    wpa_buf_put_u8(b, 1);
    wpa_buf_put_u8(b, static_cast<uint8_t>(bss->iconf->channel));
}

// ERP information value: 3 with non-ERP stations, else 2 when an overlapping legacy BSS
// was seen; 4 more for the Barker preamble.
int erp_value(const ap_bss *bss) {
    const ap_interface *iface = bss->iface;
    int erp = 0;
    if (iface->num_sta_non_erp > 0)
        erp = 3;
    else if (iface->olbc)
        erp = 2;
    if (iface->num_sta_no_short_preamble > 0 || bss->iconf->preamble == 0) erp |= 4;
    return erp;
}

void put_erp(wpa_buf *b, const ap_bss *bss) {
    if (!ofdm_24ghz(bss)) return;
    wpa_buf_put_u8(b, 42);
    wpa_buf_put_u8(b, 1);
    wpa_buf_put_u8(b, static_cast<uint8_t>(erp_value(bss)));
}

// The authenticator's own elements: RSN first, then WPA when both protocols are on (the
// same bytes that message 3/4 repeats, so that a station can compare them).
void put_own_wpa_elements(wpa_buf *b, const ap_bss *bss) {
    if (bss->wpa_auth == nullptr) return;
    size_t len = 0;
    const uint8_t *ie = wpa_auth_get_own_elements(static_cast<wpa_auth_context *>(bss->wpa_auth), &len);
    if (ie != nullptr && len > 0 && len <= wpa_buf_tailroom(b)) wpa_buf_put_data(b, ie, len);
}

void put_rm_capab(wpa_buf *b, const ap_bss *bss) {
    const uint8_t *rm = bss->conf->radio_measurements;
    bool any = false;
    for (int i = 0; i < 5; i++)
        any = any || rm[i] != 0;
    if (!any) return;
    wpa_buf_put_u8(b, 70);
    wpa_buf_put_u8(b, 5);
    wpa_buf_put_data(b, rm, 5);
}

// BSS load, while the BSS-load timer is configured: the station count, the utilisation of
// the channel from the last survey, no admission capacity announced.
void put_bss_load(wpa_buf *b, const ap_bss *bss) {
    if (bss->conf->bss_load_update_period == 0) return;
    wpa_buf_put_u8(b, 11);
    wpa_buf_put_u8(b, 5);
    put_le16(b, static_cast<uint16_t>(bss->num_sta));
    wpa_buf_put_u8(b, bss->iface->channel_utilization);
    put_le16(b, 0);
}

// The period in TU (1024 microseconds) as seconds and microseconds.
void bss_load_arm(ap_bss *bss);
void bss_load_update(void *eloop_data, void *) {
    auto *bss = static_cast<ap_bss *>(eloop_data);
    // The survey's event records the utilisation before the driver returns. A failed
    // survey only skips this period: the next one asks again.
    if (bss->beacon_set_done && bss->started &&
        apd_drv_get_survey(bss, static_cast<unsigned>(bss->iface->freq)) == 0)
        ap_set_beacon(bss);
    bss_load_arm(bss);
}
void bss_load_arm(ap_bss *bss) {
    const int period = bss->bss_load_update_timeout;
    if (period <= 0) return;
    const long sec = static_cast<long>(period / 1000) * 1024 / 1000;
    const long usec = static_cast<long>(period % 1000) * 1024;
    eloop_register_timeout(sec, usec, bss_load_update, bss, nullptr);
}

size_t buf_len(const wpa_buf *b) {
    return b ? wpa_buf_len(b) : 0;
}

bool p2p_on(const ap_bss *bss) {
    return (bss->conf->p2p & 1) != 0;
}

bool privacy_on(const ap_bss *bss) {
    const ap_bss_config *conf = bss->conf;
    return conf->wpa != 0 || conf->ssid.wep.keys_set ||
           (conf->ieee802_1x && (conf->ssid.dyn_wep_key_len || conf->ssid.individual_wep_key_len));
}

// Country (with 802.11d): the country code with its environment byte, then a triplet
// {first channel, number of channels, maximum transmit power in dBm} for each run of
// enabled channels of the mode whose numbers step by 4 (5 GHz) or 1 (the other bands) at
// equal power. A zero byte pads the element to an even length; an element that does not
// fit is left out whole.
void put_country(wpa_buf *b, const ap_bss *bss) {
    const hw_mode_info *mode = bss->iface->current_mode;
    if (!bss->iconf->ieee80211d || mode == nullptr || wpa_buf_tailroom(b) <= 5) return;
    uint8_t body[255];
    memcpy(body, bss->iconf->country, 3);
    size_t n = 3;
    const int step = mode->mode == HW_MODE_IEEE80211A ? 4 : 1;
    size_t run = 0; // where the current triplet starts (0: none yet)
    int prev = 0;
    for (int i = 0; i < mode->num_channels; i++) {
        const hw_channel_info &ch = mode->channels[i];
        if (ch.flag & AP_CHAN_DISABLED) continue;
        if (run != 0 && ch.chan == prev + step && body[run + 2] == ch.max_tx_power && body[run + 1] < 255) {
            body[run + 1]++;
        } else {
            if (n + 3 > sizeof(body)) return;
            run = n;
            body[n++] = static_cast<uint8_t>(ch.chan);
            body[n++] = 1;
            body[n++] = ch.max_tx_power;
        }
        prev = ch.chan;
    }
    if (n % 2 != 0) {
        if (n + 1 > sizeof(body)) return;
        body[n++] = 0;
    }
    if (2 + n > wpa_buf_tailroom(b)) return;
    wpa_buf_put_u8(b, 7);
    wpa_buf_put_u8(b, static_cast<uint8_t>(n));
    wpa_buf_put_data(b, body, n);
}

bool five_ghz(const ap_bss *bss) {
    return bss->iface->current_mode && bss->iface->current_mode->mode == HW_MODE_IEEE80211A;
}

// 1 when the channel in use needs radar detection (802.11h on, 5 GHz).
bool dfs_required(const ap_bss *bss) {
    return ap_dfs_required(bss->iface) > 0;
}

// Power Constraint on 5 GHz unless the driver runs DFS itself, with 802.11h or a
// configured constraint: the configured value, else 3 dB where radar detection is
// required; nothing otherwise.
void put_power_constraint(wpa_buf *b, const ap_bss *bss) {
    const ap_config *c = bss->iconf;
    if (!five_ghz(bss) || (bss->iface->drv_flags & WPA_DRIVER_FLAGS_DFS_OFFLOAD)) return;
    if (!c->ieee80211h && c->local_pwr_constraint == -1) return;
    int value = c->local_pwr_constraint;
    if (value == -1) {
        if (!dfs_required(bss)) return;
        value = 3;
    }
    wpa_buf_put_u8(b, 32);
    wpa_buf_put_u8(b, 1);
    wpa_buf_put_u8(b, static_cast<uint8_t>(value));
}

// A switch is announced while its parameters name a channel (from the request of
// "CHAN_SWITCH" until the driver reports the move).
bool switch_pending(const ap_bss *bss) {
    return bss->cs_freq_params.channel != 0;
}

// Where the count bytes of the two announcements landed in a frame part (0: absent).
struct CountOffsets {
    unsigned int csa = 0, ecsa = 0;
};

// Channel Switch Announcement: block-transmission flag, new channel, count.
void put_csa(wpa_buf *b, const ap_bss *bss, CountOffsets &offs) {
    if (!switch_pending(bss)) return;
    const uint8_t e[] = {37, 3, static_cast<uint8_t>(bss->cs_block_tx ? 1 : 0),
                         static_cast<uint8_t>(bss->cs_freq_params.channel), bss->cs_count};
    offs.csa = static_cast<unsigned int>(wpa_buf_len(b) + 4);
    wpa_buf_put_data(b, e, sizeof(e));
}

// Extended Channel Switch Announcement, when the new channel's operating class is known:
// block-transmission flag, operating class, new channel, count.
void put_ecsa(wpa_buf *b, const ap_bss *bss, CountOffsets &offs) {
    if (!switch_pending(bss) || bss->iface->cs_oper_class == 0) return;
    const uint8_t e[] = {60,
                         4,
                         static_cast<uint8_t>(bss->cs_block_tx ? 1 : 0),
                         bss->iface->cs_oper_class,
                         static_cast<uint8_t>(bss->cs_freq_params.channel),
                         bss->cs_count};
    offs.ecsa = static_cast<unsigned int>(wpa_buf_len(b) + 5);
    wpa_buf_put_data(b, e, sizeof(e));
}

// Supported Operating Classes, when the driver can move the AP to another channel: the
// current operating class and the zero delimiter.
void put_supp_op_classes(wpa_buf *b, const ap_bss *bss) {
    const ap_interface *iface = bss->iface;
    if (!(iface->drv_flags & WPA_DRIVER_FLAGS_AP_CSA) || iface->freq <= 0) return;
    uint8_t op_class = 0, chan = 0;
    if (ieee80211_freq_to_channel_ext(static_cast<unsigned int>(iface->freq), bss->iconf->secondary_channel,
                                      bss->iconf->vht_oper_chwidth, &op_class, &chan) == HW_MODE_UNKNOWN)
        return;
    const uint8_t e[] = {59, 2, op_class, 0};
    wpa_buf_put_data(b, e, sizeof(e));
}

} // namespace

uint16_t ap_own_capab_info(ap_bss *bss) {
    const ap_interface *iface = bss->iface;
    uint16_t capab = 0x0001; // ESS
    if (bss->iconf->preamble == 1 && iface->num_sta_no_short_preamble == 0) capab |= 0x0020;
    if (privacy_on(bss)) capab |= 0x0010;
    if (ofdm_24ghz(bss) && iface->num_sta_no_short_slot_time == 0) capab |= 0x0400;
    if (five_ghz(bss) && (bss->iconf->spectrum_mgmt_required || dfs_required(bss))) capab |= 0x0100;
    for (uint8_t v : bss->conf->radio_measurements)
        if (v) capab |= 0x1000;
    return capab;
}

int ap_build_beacon(ap_bss *bss, wpa_buf **head_ret, wpa_buf **tail_ret) {
    *head_ret = *tail_ret = nullptr;
    const ap_bss_config *conf = bss->conf;
    const size_t tail_room = BEACON_TAIL_MAX + buf_len(conf->vendor_elements) + buf_len(bss->p2p_beacon_ie) +
                             buf_len(bss->wps_beacon_ie);
    wpa_buf *head = wpa_buf_alloc(BEACON_HEAD_MAX);
    wpa_buf *tail = wpa_buf_alloc(tail_room);
    if (head == nullptr || tail == nullptr) {
        wpa_buf_free(head);
        wpa_buf_free(tail);
        return -1;
    }
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    put_mgmt_header(head, 0x0080, broadcast, bss->own_addr);
    memset(wpa_buf_put(head, 8), 0, 8); // timestamp: the driver fills it
    put_le16(head, static_cast<uint16_t>(bss->iconf->beacon_int));
    put_le16(head, ap_own_capab_info(bss));
    put_ssid(head, conf, conf->ignore_broadcast_ssid);
    put_supp_rates(head, bss);
    put_ds_params(head, bss);

    CountOffsets offs;
    put_country(tail, bss);
    put_power_constraint(tail, bss);
    put_csa(tail, bss, offs);
    put_erp(tail, bss);
    put_ext_supp_rates(tail, bss);
    put_own_wpa_elements(tail, bss);
    put_rm_capab(tail, bss);
    put_bss_load(tail, bss);
    put_ecsa(tail, bss, offs);
    put_supp_op_classes(tail, bss);
    put_ext_capab(tail, bss);
    put_wmm(tail, bss);
    if (bss->wps_beacon_ie) wpa_buf_put_buf(tail, bss->wps_beacon_ie);
    if (p2p_on(bss) && bss->p2p_beacon_ie) wpa_buf_put_buf(tail, bss->p2p_beacon_ie);
    if (conf->vendor_elements) wpa_buf_put_buf(tail, conf->vendor_elements);
    bss->cs_c_off_beacon = offs.csa;
    bss->cs_c_off_ecsa_beacon = offs.ecsa;
    *head_ret = head;
    *tail_ret = tail;
    return 0;
}

wpa_buf *ap_build_probe_response(ap_bss *bss, const uint8_t *dst, int is_p2p) {
    const ap_bss_config *conf = bss->conf;
    const bool p2p = is_p2p && p2p_on(bss) && bss->p2p_probe_resp_ie;
    wpa_buf *b =
        wpa_buf_alloc(PROBE_RESP_MAX + buf_len(conf->vendor_elements) + buf_len(bss->wps_probe_resp_ie) +
                      (p2p ? wpa_buf_len(bss->p2p_probe_resp_ie) : 0));
    if (b == nullptr) return nullptr;
    static const uint8_t zero[6] = {};
    put_mgmt_header(b, 0x0050, dst ? dst : zero, bss->own_addr);
    memset(wpa_buf_put(b, 8), 0, 8);
    put_le16(b, static_cast<uint16_t>(bss->iconf->beacon_int));
    put_le16(b, ap_own_capab_info(bss));
    put_ssid(b, conf, 0); // a probe response always names the SSID
    put_supp_rates(b, bss);
    put_ds_params(b, bss);
    CountOffsets offs;
    put_country(b, bss);
    put_power_constraint(b, bss);
    put_csa(b, bss, offs);
    put_erp(b, bss);
    put_ext_supp_rates(b, bss);
    put_own_wpa_elements(b, bss);
    put_bss_load(b, bss);
    put_rm_capab(b, bss);
    put_ecsa(b, bss, offs);
    put_supp_op_classes(b, bss);
    put_ext_capab(b, bss);
    put_wmm(b, bss);
    if (bss->wps_probe_resp_ie) wpa_buf_put_buf(b, bss->wps_probe_resp_ie);
    if (p2p) wpa_buf_put_buf(b, bss->p2p_probe_resp_ie);
    if (conf->vendor_elements) wpa_buf_put_buf(b, conf->vendor_elements);
    bss->cs_c_off_proberesp = offs.csa;
    bss->cs_c_off_ecsa_proberesp = offs.ecsa;
    return b;
}

int ap_set_beacon(ap_bss *bss) {
    if (bss->csa_in_progress) return -1;
    bss->beacon_set_done = 1;
    wpa_buf *head = nullptr, *tail = nullptr;
    if (ap_build_beacon(bss, &head, &tail) < 0) return -1;

    const ap_bss_config *conf = bss->conf;
    ap_interface *iface = bss->iface;
    wpa_driver_ap_params p{};
    p.head = wpa_buf_head(head);
    p.head_len = wpa_buf_len(head);
    p.tail = wpa_buf_head(tail);
    p.tail_len = wpa_buf_len(tail);
    p.dtim_period = conf->dtim_period;
    p.beacon_int = bss->iconf->beacon_int;
    p.basic_rates = iface->basic_rates;
    p.ssid = conf->ssid.ssid;
    p.ssid_len = conf->ssid.ssid_len;
    p.hide_ssid = conf->ignore_broadcast_ssid;
    unsigned int pairwise = 0;
    if (conf->wpa & WPA_PROTO_WPA) pairwise |= static_cast<unsigned int>(conf->wpa_pairwise);
    if (conf->wpa & WPA_PROTO_RSN) pairwise |= static_cast<unsigned int>(conf->rsn_pairwise);
    p.pairwise_ciphers = pairwise;
    p.group_cipher = static_cast<unsigned int>(conf->wpa_group);
    p.key_mgmt_suites = static_cast<unsigned int>(conf->wpa_key_mgmt);
    p.auth_algs = conf->auth_algs;
    p.wpa_version = static_cast<unsigned int>(conf->wpa);
    p.privacy = privacy_on(bss) ? 1 : 0;
    p.isolate = conf->isolate;
    const int erp = erp_value(bss);
    p.cts_protect = ofdm_24ghz(bss) && (erp & 2) ? 1 : 0;
    p.preamble = iface->num_sta_no_short_preamble == 0 && bss->iconf->preamble == 1 ? 1 : 0;
    p.short_slot_time = ofdm_24ghz(bss) ? (iface->num_sta_no_short_slot_time > 0 ? 0 : 1) : -1;
    p.ht_opmode = -1; // no HT operation is announced
    p.smps_mode = bss->iconf->ht_capab & 0x000C;
    p.ap_max_inactivity = conf->ap_max_inactivity;
    p.p2p_go_ctwindow = bss->iconf->p2p_go_ctwindow;
    p.pbss = bss->iconf->pbss;

    wpa_buf *probe = nullptr;
    if (iface->drv_flags & WPA_DRIVER_FLAGS_PROBE_RESP_OFFLOAD) {
        probe = ap_build_probe_response(bss, nullptr, 0);
        if (probe == nullptr) {
            wpa_buf_free(head);
            wpa_buf_free(tail);
            return -1;
        }
        p.proberesp = wpa_buf_head(probe);
        p.proberesp_len = wpa_buf_len(probe);
    }

    wpa_buf *beacon_ies = nullptr, *proberesp_ies = nullptr, *assocresp_ies = nullptr;
    int ret = -1;
    if (ap_build_extra_elements(bss, &beacon_ies, &proberesp_ies, &assocresp_ies) == 0) {
        p.beacon_ies = beacon_ies;
        p.proberesp_ies = proberesp_ies;
        p.assocresp_ies = assocresp_ies;
        wpa_freq_params freq{};
        if (iface->current_mode && iface->freq > 0) {
            freq.mode = iface->current_mode->mode;
            freq.freq = iface->freq;
            freq.channel = bss->iconf->channel;
            freq.bandwidth = 20;
            p.freq = &freq;
        }
        ret = 0;
        if (bss->driver && bss->driver->set_ap && bss->drv_priv && bss->driver->set_ap(bss->drv_priv, &p) < 0)
            ret = -1;
    }
    wpa_buf_free(beacon_ies);
    wpa_buf_free(proberesp_ies);
    wpa_buf_free(assocresp_ies);
    wpa_buf_free(probe);
    wpa_buf_free(head);
    wpa_buf_free(tail);
    return ret;
}

int ap_set_beacons(ap_interface *iface) {
    int ret = 0;
    for (size_t i = 0; i < iface->num_bss; i++)
        if (iface->bss[i]->started && ap_set_beacon(iface->bss[i]) < 0) ret = -1;
    return ret;
}

int ap_update_beacons(ap_interface *iface) {
    int ret = 0;
    for (size_t i = 0; i < iface->num_bss; i++)
        if (iface->bss[i]->beacon_set_done && iface->bss[i]->started && ap_set_beacon(iface->bss[i]) < 0)
            ret = -1;
    return ret;
}

int ap_beacon_update(ap_bss *bss) {
    return ap_set_beacon(bss);
}

int ap_handle_probe_request(ap_bss *bss, const uint8_t *frame, size_t len, int ssi_signal) {
    constexpr size_t HDR = 24;
    if (len < HDR) return 0;
    const uint8_t *da = frame + 4, *sa = frame + 10, *bssid = frame + 16;
    const uint8_t *ie = frame + HDR;
    const size_t ie_len = len - HDR;
    if (apd_dispatch_probe_request(bss, sa, da, bssid, ie, ie_len, ssi_signal) > 0) return 0;
    if (!bss->iconf->send_probe_response) return 0;

    ieee80211_elems elems{};
    if (ieee802_11_parse_elems(ie, ie_len, &elems) < 0) return 0;
    if (elems.ssid == nullptr || elems.supp_rates == nullptr) return 0;
    const int mode = bss->iface->current_mode ? bss->iface->current_mode->mode : HW_MODE_UNKNOWN;
    if (elems.ds_params && (mode == HW_MODE_IEEE80211B || mode == HW_MODE_IEEE80211G) &&
        elems.ds_params[0] != bss->iconf->channel)
        return 0;
    if (!ap_p2p_probe_for_group(bss, ie, ie_len)) return 0;

    const ap_bss_config *conf = bss->conf;
    if (conf->ignore_broadcast_ssid && elems.ssid == nullptr && elems.ssid_list == nullptr) return 0;
    size_t req_ssid_len = elems.ssid_len;
    const bool go = (conf->p2p & 2) != 0;
    if (go && req_ssid_len == 7 && memcmp(elems.ssid, "DIRECT-", 7) == 0) req_ssid_len = 0;

    enum { NO_MATCH, EXACT, WILDCARD } match = NO_MATCH;
    const auto own = [&](const uint8_t *s, size_t n) {
        return n == conf->ssid.ssid_len && memcmp(s, conf->ssid.ssid, n) == 0;
    };
    if (own(elems.ssid, req_ssid_len)) {
        match = EXACT;
    } else if (elems.ssid_list) {
        bool wildcard = req_ssid_len == 0;
        const uint8_t *pos = elems.ssid_list, *end = elems.ssid_list + elems.ssid_list_len;
        while (match == NO_MATCH && end - pos >= 2) {
            const size_t n = pos[1];
            if (static_cast<size_t>(end - pos - 2) < n) break;
            if (pos[0] == 0) {
                if (own(pos + 2, n)) match = EXACT;
                if (n == 0) wildcard = true;
            }
            pos += 2 + n;
        }
        if (match == NO_MATCH && wildcard) match = WILDCARD;
    } else if (req_ssid_len == 0) {
        match = WILDCARD;
    }
    if (match == NO_MATCH) return 0;
    // A hidden BSS answers only requests that name it.
    if (conf->ignore_broadcast_ssid && match == WILDCARD) return 0;

    if (go) {
        bool ofdm = false;
        const auto scan_rates = [&](const uint8_t *r, size_t n) {
            for (size_t i = 0; r && i < n; i++) {
                const int rate = (r[i] & 0x7f) * 5;
                if (rate != 10 && rate != 20 && rate != 55 && rate != 110) ofdm = true;
            }
        };
        scan_rates(elems.supp_rates, elems.supp_rates_len);
        scan_rates(elems.ext_supp_rates, elems.ext_supp_rates_len);
        if (!ofdm) return 0;
    }

    wpa_buf *resp = ap_build_probe_response(bss, sa, elems.p2p != nullptr);
    if (resp == nullptr) return 0;
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const int noack = match == WILDCARD && memcmp(da, broadcast, 6) == 0;
    // During a switch the driver sets the count bytes of the announcements to the count
    // of the moment the response goes out.
    uint16_t offs[2];
    size_t n_offs = 0;
    if (bss->csa_in_progress) {
        for (unsigned int off : {bss->cs_c_off_proberesp, bss->cs_c_off_ecsa_proberesp})
            if (off != 0) offs[n_offs++] = static_cast<uint16_t>(off);
    }
    // A lost answer is retried by the peer.
    apd_drv_send_mlme_csa(bss, wpa_buf_head(resp), wpa_buf_len(resp), noack, n_offs ? offs : nullptr, n_offs);
    wpa_buf_free(resp);
    return 1;
}

int ap_bss_load_start(ap_bss *bss) {
    const int period = bss->conf->bss_load_update_period;
    const int beacon_int = bss->iconf->beacon_int;
    if (period <= 0 || beacon_int <= 0) return -1;
    ap_bss_load_stop(bss);
    bss->bss_load_update_timeout = period * beacon_int;
    bss_load_arm(bss);
    return 0;
}

void ap_bss_load_stop(ap_bss *bss) {
    eloop_cancel_timeout(bss_load_update, bss, nullptr);
    bss->bss_load_update_timeout = 0;
}
