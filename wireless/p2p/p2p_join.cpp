// Joining a running P2P group: scans for its owner (the P2P and WPS elements in the
// probes, retried a second apart up to ten times), provision discovery with the owner,
// then the WPS enrollment as client. A join that finds no owner may fall back to a
// negotiation with the device when the request allowed that.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/bss.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p.h"
#include "wireless/p2p/p2p_attr.h"
#include "wireless/p2p/p2p_conn_i.h"
#include "wireless/p2p/p2p_glue_i.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_group_iface.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_attr.h"
#include "wireless/wps/wps_defs.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int MaxJoinScanAttempts = 10;
constexpr int MaxPdRescans = 5;
constexpr int MaxSharedFreqs = 16;
constexpr unsigned int JoinFormationTimeout = 60;

// Forward declaration: join_failed and retry_or_fail cancel and arm this timer callback before its
// definition.
void join_scan_retry(void *eloop_ctx, void *);
void join_scan_results(wpa_iface *iface, wpa_scan_results *res);

// A join whose owner never showed: the scans end here.
void join_failed(wpa_iface *iface, supp_p2p_conn *c) {
    // Cancels any armed retry so a timer set before the join ended cannot start another scan.
    eloop_cancel_timeout(join_scan_retry, iface, nullptr);
    // A scan made only to pick the provision discovery mode reports a discovery failure and leaves
    // the join flags as they are.
    if (c->flags & SUPP_P2P_JOIN_SCAN_FOR_PD) {
        c->flags &= ~SUPP_P2P_JOIN_SCAN_FOR_PD;
        wpa_msg_global(iface, MSG_INFO, "P2P-PROV-DISC-FAILURE p2p_dev_addr=" P2P_MAC_FMT " status=N/A",
                       P2P_MAC_ARGS(c->join_dev_addr));
        return;
    }
    // With both flags cleared, join_scan_results ignores results still on their way, and
    // supp_p2p_join_pending reports no join unless the discovery scan flag is set.
    c->flags &= ~(SUPP_P2P_JOIN | SUPP_P2P_AUTO_JOIN);
    wpa_msg_iface(supp_p2p_conn_dev(iface), MSG_INFO, "P2P-GROUP-FORMATION-FAILURE ");
}

// One more scan a second from now, or the end of the join after the last one.
void retry_or_fail(wpa_iface *iface, supp_p2p_conn *c) {
    // The count is incremented before the test. From 0, ten failed attempts each arm a retry, and
    // the eleventh (count 11 > 10) ends the join.
    if (++c->join_scan_count > MaxJoinScanAttempts) {
        join_failed(iface, c);
        return;
    }
    // Cancelling first keeps at most one retry timer registered for this interface.
    eloop_cancel_timeout(join_scan_retry, iface, nullptr);
    eloop_register_timeout(1, 0, join_scan_retry, iface, nullptr);
}

// Looks the connection up again, since it may have gone during the one-second wait. Frequency 0
// lets supp_p2p_join_scan use the module's known frequency for the owner. The stored SSID buffer
// is passed back, and a stored length of 0 means a wildcard scan.
void join_scan_retry(void *eloop_ctx, void *) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    if (c == nullptr) return;
    supp_p2p_join_scan(iface, 0, c->join_ssid, c->join_ssid_len);
}

// Uses the P2P element from the probe response data, else from the beacon. The result is false
// when there is no element or it names no device address. The element buffer is freed on every
// path after the compare.
bool p2p_ie_has_dev_addr(const wpa_bss *bss, const uint8_t *dev_addr) {
    wpa_buf *ie = wpa_bss_get_vendor_ie_multi(bss, P2P_IE_VENDOR_TYPE);
    if (ie == nullptr) ie = wpa_bss_get_vendor_ie_multi_beacon(bss, P2P_IE_VENDOR_TYPE);
    if (ie == nullptr) return false;
    uint8_t found[6];
    const bool match = p2p_ie_find_device_addr(ie, found) != nullptr && memcmp(found, dev_addr, 6) == 0;
    wpa_buf_free(ie);
    return match;
}

// The owner's entry in the BSS table: by its interface address, else by the device
// address its P2P element names.
wpa_bss *find_go_bss(wpa_iface *iface, const supp_p2p_conn *c) {
    // An exact BSSID match wins. Otherwise the entry naming the device address with the latest
    // last_update is kept, because os_reltime_before(found, bss) is true only when bss is newer.
    if (wpa_bss *bss = wpa_bss_get_bssid_latest(iface, c->join_iface_addr)) return bss;
    wpa_bss *found = nullptr;
    for (wpa_bss *bss = iface->bss_first; bss; bss = bss->next)
        if (p2p_ie_has_dev_addr(bss, c->join_dev_addr) &&
            (found == nullptr || os_reltime_before(&found->last_update, &bss->last_update)))
            found = bss;
    return found;
}

// -1 never seen, 0 seen only before the join started, 1 seen since.
int go_seen(wpa_iface *iface, const supp_p2p_conn *c, wpa_bss **out) {
    // The comparison is strict, so an entry updated at exactly join_start counts as 0 (seen only
    // before).
    wpa_bss *bss = find_go_bss(iface, c);
    if (out != nullptr) *out = bss;
    if (bss == nullptr) return -1;
    return os_reltime_before(&c->join_start, &bss->last_update) ? 1 : 0;
}

// The results go to the module as the find's results do: they keep its peer table.
void pass_to_module(p2p_module *p2p, const wpa_scan_results *res) {
    // No results means nothing to feed. The module's peer table is left unchanged.
    if (res == nullptr) return;
    os_reltime now;
    os_get_reltime(&now);
    for (size_t i = 0; i < res->num; i++) {
        const wpa_scan_res *r = res->res[i];
        // Each result's receive time is now minus its age in milliseconds. For example, age 300 is
        // dated 0.3 s ago.
        os_reltime rx = now;
        os_reltime_sub_ms(&rx, r->age);
        p2p_scan_result(p2p, r->bssid, r->freq, &rx, r->level, wpa_scan_res_ies(r), r->ie_len);
    }
}

// A provision discovery was asked for once the device is seen in a group (or not).
void pd_after_scan(wpa_iface *iface, supp_p2p_conn *c, p2p_module *p2p) {
    // An owner known only from before the join gets rescans on its own frequency while
    // join_scan_count is below 5. From count 4 one more scan runs, and then count 5 stops it. With
    // no entry at all (-1), the request goes out at once.
    wpa_bss *bss = nullptr;
    const int seen = go_seen(iface, c, &bss);
    if (seen == 0 && bss != nullptr && c->join_scan_count < MaxPdRescans) {
        c->join_scan_count++;
        supp_p2p_join_scan(iface, bss->freq, nullptr, 0);
        return;
    }
    c->flags &= ~SUPP_P2P_JOIN_SCAN_FOR_PD;
    // pd_peer_go becomes 2 for an owner seen since the join started and 1 otherwise, and seen == 1
    // is passed as the join argument. The frequency argument is 0.
    c->pd_peer_go = seen == 1 ? 2 : 1;
    if (p2p_prov_disc_request(p2p, c->join_dev_addr, nullptr, c->pd_join_config_methods, seen == 1, 0, 1) < 0)
        wpa_msg_global(iface, MSG_INFO, "P2P-PROV-DISC-FAILURE p2p_dev_addr=" P2P_MAC_FMT " status=N/A",
                       P2P_MAC_ARGS(c->join_dev_addr));
}

// True when freq is already used on the shared radio, else only when a channel is still free. For
// example, with num_multichan_concurrent 0 (treated as 1) and 2412 in use, 5180 gives 1 > 1, which
// is false. A negative count from the query is read as nothing in use.
bool freq_shared_or_free(wpa_iface *iface, int freq) {
    wpa_used_freq_data shared[MaxSharedFreqs];
    int num = wpa_get_shared_radio_freqs_data(iface, shared, MaxSharedFreqs);
    if (num < 0) num = 0;
    for (int i = 0; i < num; i++)
        if (shared[i].freq == freq) return true;
    const int channels =
        iface->num_multichan_concurrent > 0 ? static_cast<int>(iface->num_multichan_concurrent) : 1;
    return channels > num;
}

void join_scan_results(wpa_iface *iface, wpa_scan_results *res) {
    // Results arrived, so the retry that would rescan is dropped. Each path below either arms a
    // new one or moves on.
    eloop_cancel_timeout(join_scan_retry, iface, nullptr);
    p2p_module *p2p = supp_p2p_conn_module(iface);
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    if (p2p == nullptr || c == nullptr) return;
    // Feeds the module before the lookups, so p2p_get_oper_freq and p2p_get_interface_addr below
    // already see this scan.
    pass_to_module(p2p, res);

    if (c->flags & SUPP_P2P_JOIN_SCAN_FOR_PD) {
        pd_after_scan(iface, c, p2p);
        return;
    }
    if (!(c->flags & SUPP_P2P_JOIN)) return; // cancelled meanwhile

    // With auto-join, an owner never seen makes the code fall back to group negotiation at once.
    // An owner seen only before the join goes on, but sets SUPP_P2P_FALLBACK_ALLOWED, which
    // supp_p2p_handle_go_not_found and supp_p2p_action_no_ack require.
    if (c->flags & SUPP_P2P_AUTO_JOIN) {
        const int seen = go_seen(iface, c, nullptr);
        if (seen < 0) {
            wpa_msg_iface(supp_p2p_conn_dev(iface), MSG_INFO,
                          "P2P-FALLBACK-TO-GO-NEG reason=peer-not-running-GO");
            supp_p2p_fallback_to_go_neg(iface, 0);
            return;
        }
        if (seen == 0) {
            wpa_msg_iface(supp_p2p_conn_dev(iface), MSG_INFO, "P2P-FALLBACK-TO-GO-NEG-ENABLED ");
            c->flags |= SUPP_P2P_FALLBACK_ALLOWED;
        }
    }

    // If the module knows no frequency for the stored interface address but holds another one for
    // the device, the join adopts it and asks again.
    int freq = p2p_get_oper_freq(p2p, c->join_iface_addr);
    if (freq <= 0) {
        uint8_t other[6];
        if (p2p_get_interface_addr(p2p, c->join_dev_addr, other) == 0 &&
            memcmp(other, c->join_iface_addr, 6) != 0) {
            memcpy(c->join_iface_addr, other, 6);
            freq = p2p_get_oper_freq(p2p, c->join_iface_addr);
        }
    }
    // The SSID match is tried only when an SSID is stored. A BSS entry's frequency overrides the
    // module's.
    wpa_bss *bss = c->join_ssid_len > 0
                       ? wpa_bss_get(iface, c->join_iface_addr, c->join_ssid, c->join_ssid_len)
                       : nullptr;
    if (bss == nullptr) bss = wpa_bss_get_bssid_latest(iface, c->join_iface_addr);
    if (bss != nullptr) {
        freq = bss->freq;
        uint8_t named[6];
        wpa_buf *ie = wpa_bss_get_vendor_ie_multi(bss, P2P_IE_VENDOR_TYPE);
        // When the join was given one address for both roles and the owner's element names a
        // different device address, that address replaces join_dev_addr, so discovery goes to the
        // device.
        if (ie != nullptr && p2p_ie_find_device_addr(ie, named) != nullptr &&
            memcmp(named, c->join_dev_addr, 6) != 0 && memcmp(c->join_dev_addr, c->join_iface_addr, 6) == 0)
            memcpy(c->join_dev_addr, named, 6);
        wpa_buf_free(ie);
    }
    // An owner with no known frequency costs one attempt and is looked for again.
    if (freq <= 0) {
        retry_or_fail(iface, c);
        return;
    }
    // A frequency conflict ends the join at once with no retry, since rescanning would not free a
    // channel.
    if (!freq_shared_or_free(iface, freq)) {
        c->flags &= ~(SUPP_P2P_JOIN | SUPP_P2P_AUTO_JOIN);
        wpa_msg_iface(supp_p2p_conn_dev(iface), MSG_INFO, "P2P-GROUP-FORMATION-FAILURE reason=FREQ_CONFLICT");
        return;
    }
    // Set before the request so supp_p2p_action_no_ack can match a lost request frame. It stays
    // set while the response is awaited.
    c->pending_join_pd = 1;
    const uint16_t methods = supp_p2p_wps_method_to_config_methods(c->wps_method);
    // Short-circuit: when the stored provisioning methods already equal the wanted ones, no
    // request is sent.
    if (p2p_get_provisioning_info(p2p, c->join_dev_addr) == methods ||
        p2p_prov_disc_request(p2p, c->join_dev_addr, nullptr, methods, 1, freq, 1) < 0) {
        // Agreed before, or no way to ask: the enrollment itself is the answer.
        c->pending_join_pd = 0;
        supp_p2p_join_start(iface, c->join_ssid, c->join_ssid_len);
    }
}

} // namespace

// Returns -1 without arming a retry when the module or connection is missing or the SSID does not
// fit join_ssid.
int supp_p2p_join_scan(wpa_iface *iface, int freq, const uint8_t *ssid, size_t ssid_len) {
    p2p_module *p2p = supp_p2p_conn_module(iface);
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    if (p2p == nullptr || c == nullptr || ssid_len > sizeof(c->join_ssid)) return -1;

    wpa_driver_scan_params params{};
    // Probe SSID used when no group SSID is known.
    static const uint8_t wildcard[] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
    if (ssid != nullptr && ssid_len > 0) {
        // join_scan_retry passes join_ssid itself, and the copy is skipped because source and
        // target would overlap.
        if (ssid != c->join_ssid) memcpy(c->join_ssid, ssid, ssid_len);
        c->join_ssid_len = ssid_len;
        params.ssids[0].ssid = c->join_ssid;
        params.ssids[0].ssid_len = ssid_len;
    } else {
        // A zero stored length makes join_scan_results and the retry look up entries by address
        // only.
        c->join_ssid_len = 0;
        params.ssids[0].ssid = wildcard;
        params.ssids[0].ssid_len = sizeof(wildcard);
    }
    params.num_ssids = 1;

    // The WPS element describes this device as its other probe requests do.
    wpa_buf *ies = wpa_buf_alloc(SUPP_P2P_PROBE_WPS_ROOM + p2p_scan_ie_buf_len(p2p));
    // A failed buffer or WPS element counts as an attempt through retry_or_fail, like a failed
    // scan.
    if (ies == nullptr || supp_p2p_put_probe_wps_ie(iface, p2p, ies, DEV_PW_DEFAULT, 0, nullptr) < 0) {
        wpa_buf_free(ies);
        retry_or_fail(iface, c);
        return -1;
    }
    // A single-frequency list ended by the 0 entry. When the frequency stays unknown, params.freqs
    // stays null and every channel is scanned.
    int freqs[2] = {0, 0};
    if (freq <= 0) freq = p2p_get_oper_freq(p2p, c->join_iface_addr);
    if (freq > 0) {
        freqs[0] = freq;
        params.freqs = freqs;
    }
    // The bands for the P2P element follow the one scanned frequency, else the whole radio.
    const unsigned int bands =
        params.freqs != nullptr ? wpa_get_bands_for_freqs(iface, freqs) : wpa_bands_for_radio(iface);
    p2p_scan_ie(p2p, ies, nullptr, bands);
    params.extra_ies = wpa_buf_head(ies);
    params.extra_ies_len = wpa_buf_len(ies);
    params.p2p_probe = 1;

    // Straight to the driver: a join does not queue behind the radio's other works.
    const int ret = iface->driver != nullptr && iface->driver->scan != nullptr
                        ? iface->driver->scan(iface->drv_priv, &params)
                        : -1;
    // Freed only after the driver call, because params.extra_ies points into this buffer.
    wpa_buf_free(ies);
    if (ret != 0) {
        retry_or_fail(iface, c);
        return -1;
    }
    // Marks the scan as this interface's own and routes its results to join_scan_results.
    // supp_p2p_join_cancel removes this handler.
    os_get_reltime(&iface->scan_trigger_time);
    iface->own_scan_requested = 1;
    iface->own_scan_running = 0;
    iface->scan_res_handler = join_scan_results;
    return 0;
}

int supp_p2p_join_start(wpa_iface *iface, const uint8_t *ssid, size_t ssid_len) {
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    if (c == nullptr || supp_p2p_conn_module(iface) == nullptr) return -1;
    // No further join scan may start once enrollment begins.
    eloop_cancel_timeout(join_scan_retry, iface, nullptr);
    // The client group of the join: on a group interface of its own, or on this interface
    // (on its parent for a dedicated P2P device).
    wpa_iface *group = supp_p2p_get_group_iface(iface, 0);
    if (group == nullptr) return -1;
    // The group's connection record is created if missing. Without one, the group interface is
    // given up.
    supp_p2p_conn *g = supp_p2p_conn_of(group, true);
    if (g == nullptr) {
        supp_p2p_abandon_group_iface(group);
        return -1;
    }
    memcpy(g->peer_dev_addr, c->join_dev_addr, 6);
    memcpy(g->peer_iface_addr, c->join_iface_addr, 6);
    // in_provisioning starts at 1. supp_p2p_provisioning_scan raises it per scan, and the scan
    // plan and the owner-not-found check read it.
    g->in_provisioning = 1;
    g->formation_finished = 0;
    // A group on the parent of a dedicated P2P device decides the fall-back on its own
    // scans: it takes the request's permission.
    if (g != c) g->flags = (g->flags & ~SUPP_P2P_FALLBACK_ALLOWED) | (c->flags & SUPP_P2P_FALLBACK_ALLOWED);
    // Links the group to the device interface and marks it as the global formation in progress.
    group->p2pdev = iface;
    iface->global->p2p_group_formation = group;

    p2p_group_params params{};
    memcpy(params.peer_device_addr, c->join_dev_addr, 6);
    memcpy(params.peer_interface_addr, c->join_iface_addr, 6);
    params.wps_method = c->wps_method;
    // The entry's SSID is cut to the size of params.ssid. With no entry, the caller's SSID is used
    // only if it fits. Otherwise frequency and SSID stay 0.
    wpa_bss *bss = ssid_len > 0 ? wpa_bss_get(iface, c->join_iface_addr, ssid, ssid_len) : nullptr;
    if (bss == nullptr) bss = wpa_bss_get_bssid_latest(iface, c->join_iface_addr);
    if (bss != nullptr) {
        params.freq = bss->freq;
        params.ssid_len = bss->ssid_len <= sizeof(params.ssid) ? bss->ssid_len : sizeof(params.ssid);
        memcpy(params.ssid, bss->ssid, params.ssid_len);
    } else if (ssid_len > 0 && ssid_len <= sizeof(params.ssid)) {
        memcpy(params.ssid, ssid, ssid_len);
        params.ssid_len = ssid_len;
    }
    // Ends a pending listen or off-channel stay so the radio is free for the client's scans and
    // association.
    if (supp_p2p_disc *d = iface->p2p_disc) {
        if (d->off_channel_freq != 0 || d->pending_listen_freq != 0) {
            if (iface->driver != nullptr && iface->driver->cancel_remain_on_channel != nullptr)
                iface->driver->cancel_remain_on_channel(iface->drv_priv);
            d->off_channel_freq = 0;
            d->pending_listen_freq = 0;
        }
    }
    // Cleared before WPS starts, so late join scan results are ignored even when the start fails.
    c->flags &= ~(SUPP_P2P_JOIN | SUPP_P2P_AUTO_JOIN);
    if (supp_p2p_start_client_wps(group, &params) < 0) {
        supp_p2p_group_formation_failed(iface, 0);
        return -1;
    }
    // The formation timeout is set on the device interface, 60 seconds after the WPS start
    // succeeded.
    supp_p2p_set_formation_timeout(supp_p2p_conn_dev(iface), JoinFormationTimeout, 0);
    return 0;
}

// Returns 1 only when it started the fall-back to negotiation.
int supp_p2p_handle_go_not_found(wpa_iface *iface) {
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    if (c == nullptr || !c->in_provisioning || !(c->flags & SUPP_P2P_FALLBACK_ALLOWED)) return 0;
    // More than five scans while provisioning, and the owner not seen since the join began.
    if (c->in_provisioning <= 5) return 0;
    // The join addresses and join_start are in the device's record. The group's own record is used
    // when there is none.
    supp_p2p_conn *dev = supp_p2p_conn_of(supp_p2p_conn_dev(iface), false);
    if (dev == nullptr) dev = c;
    if (go_seen(iface, dev, nullptr) == 1) return 0;
    wpa_msg_iface(supp_p2p_conn_dev(iface), MSG_INFO, "P2P-FALLBACK-TO-GO-NEG reason=GO-not-found");
    supp_p2p_fallback_to_go_neg(iface, 1);
    return 1;
}

void supp_p2p_provisioning_scan(wpa_iface *iface) {
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    // 0 means not provisioning and is left alone. The count stops at 1000.
    if (c != nullptr && c->in_provisioning > 0 && c->in_provisioning < 1000) c->in_provisioning++;
}

bool supp_p2p_setup_scan_plan(wpa_iface *iface, supp_p2p_setup_scan *plan) {
    *plan = supp_p2p_setup_scan{};
    const supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    if (c == nullptr || !c->in_provisioning || c->client_params == nullptr) return false;
    const p2p_group_params *p = c->client_params;
    if (p->ssid_len > 0 && p->ssid_len <= sizeof(p->ssid)) {
        plan->ssid = p->ssid;
        plan->ssid_len = p->ssid_len;
    }
    // The owner is on the group's frequency; should it not show there, on one of the
    // group's channels; after that anywhere.
    if (c->in_provisioning < 5 && p->freq > 0) {
        plan->freqs = &p->freq;
        plan->num_freqs = 1;
    } else if (c->in_provisioning < 8) {
        plan->freqs = p->freq_list;
        while (plan->num_freqs < P2P_MAX_GROUP_FREQS && p->freq_list[plan->num_freqs] > 0)
            plan->num_freqs++;
    }
    return true;
}

int supp_p2p_client_group_freq(wpa_iface *iface) {
    const supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    // 0 when there is no group or no client parameters.
    return c != nullptr && c->client_params != nullptr ? c->client_params->freq : 0;
}

void supp_p2p_action_no_ack(wpa_iface *iface, const uint8_t *dst) {
    supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    // Acts only while a join's discovery request is awaited and fall-back is allowed. The frame
    // must be for either of the owner's addresses.
    if (c == nullptr || !c->pending_join_pd || !(c->flags & SUPP_P2P_FALLBACK_ALLOWED)) return;
    if (memcmp(dst, c->join_dev_addr, 6) != 0 && memcmp(dst, c->join_iface_addr, 6) != 0) return;
    // Cleared first, so a second lost frame cannot start a second fall-back.
    c->pending_join_pd = 0;
    wpa_msg_iface(supp_p2p_conn_dev(iface), MSG_INFO, "P2P-FALLBACK-TO-GO-NEG reason=no-ACK-to-PD-Req");
    supp_p2p_fallback_to_go_neg(iface, 0);
}

void supp_p2p_join_cancel(wpa_iface *iface) {
    eloop_cancel_timeout(join_scan_retry, iface, nullptr);
    // Only this file's handler is removed, so another scan user's handler stays. The join flags
    // are not touched.
    if (iface->scan_res_handler == join_scan_results) iface->scan_res_handler = nullptr;
}

bool supp_p2p_join_pending(wpa_iface *iface) {
    const supp_p2p_conn *c = supp_p2p_conn_of(iface, false);
    // A join counts as pending when a join flag is set and a retry is armed, a join scan is
    // awaited or a discovery response is outstanding.
    return c != nullptr && (c->flags & (SUPP_P2P_JOIN | SUPP_P2P_JOIN_SCAN_FOR_PD)) &&
           (eloop_is_timeout_registered(join_scan_retry, iface, nullptr) ||
            iface->scan_res_handler == join_scan_results || c->pending_join_pd);
}

void supp_p2p_join_teardown(wpa_iface *iface) {
    supp_p2p_join_cancel(iface);
}
