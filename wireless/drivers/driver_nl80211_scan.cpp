// Scanning: normal and scheduled scan requests, the scan state and its timeout, the scan
// events turned into "SCAN_RESULTS", and the result list built from the kernel's BSS dump.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/drivers/driver_nl80211_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

namespace {

// Builds the request shared by one-off and scheduled scans: SSIDs, extra IEs, frequencies and scan
// flags. On success the caller owns the returned message; on any failure it is freed here and null
// is returned.
nl_msg *scan_common(nl80211_iface *bss, uint8_t cmd, wpa_driver_scan_params *params) {
    nl80211_drv *drv = bss->drv;
    nl_msg *msg = nl80211_cmd_msg(bss, 0, cmd);
    if (msg == nullptr) return nullptr;
    // SSIDs go in a nested list whose entries are numbered from 1. At most WPA_MAX_SCAN_SSIDS are
    // sent, even when num_ssids is larger.
    if (params->num_ssids) {
        nlattr *ssids = nla_nest_start(msg, NL80211_ATTR_SCAN_SSIDS);
        if (ssids == nullptr) goto fail;
        for (size_t i = 0; i < params->num_ssids && i < WPA_MAX_SCAN_SSIDS; i++) {
            size_t len = params->ssids[i].ssid_len;
            // A single SSID longer than 32 bytes fails the whole request rather than being
            // skipped.
            if (len > 32 ||
                nla_put(msg, static_cast<int>(i + 1), static_cast<int>(len), params->ssids[i].ssid) < 0)
                goto fail;
        }
        nla_nest_end(msg, ssids);
    }
    if (params->extra_ies &&
        nla_put(msg, NL80211_ATTR_IE, static_cast<int>(params->extra_ies_len), params->extra_ies) < 0)
        goto fail;
    // freqs is a zero-terminated list: {2412, 2437, 0} puts two entries, numbered 1 and 2.
    if (params->freqs) {
        nlattr *freqs = nla_nest_start(msg, NL80211_ATTR_SCAN_FREQUENCIES);
        if (freqs == nullptr) goto fail;
        for (int i = 0; params->freqs[i]; i++)
            if (nla_put_u32(msg, i + 1, static_cast<uint32_t>(params->freqs[i])) < 0) goto fail;
        nla_nest_end(msg, freqs);
    }
    // The filter SSIDs pass to the radio: the results are filtered with them.
    free(drv->filter_ssids);
    // Ownership of the filter list moves from params to drv, and the params fields are cleared so
    // the caller cannot free it a second time. This happens before the flags are added, so a later
    // failure still leaves the new filter in place.
    drv->filter_ssids = params->filter_ssids;
    drv->num_filter_ssids = params->num_filter_ssids;
    params->filter_ssids = nullptr;
    params->num_filter_ssids = 0;
    {
        uint32_t scan_flags = 0;
        // The low-priority flag is set only when the driver reports support for it; otherwise the
        // request is silently sent at normal priority.
        if (params->only_new_results) scan_flags |= NL80211_SCAN_FLAG_FLUSH;
        if (params->low_priority && drv->have_low_prio_scan) scan_flags |= NL80211_SCAN_FLAG_LOW_PRIORITY;
        // Randomization is requested by the flag alone; the address and mask are added only when
        // given, so either may be omitted.
        if (params->mac_addr_rand) {
            scan_flags |= NL80211_SCAN_FLAG_RANDOM_ADDR;
            if (params->mac_addr && nla_put(msg, NL80211_ATTR_MAC, 6, params->mac_addr) < 0) goto fail;
            if (params->mac_addr_mask && nla_put(msg, NL80211_ATTR_MAC_MASK, 6, params->mac_addr_mask) < 0)
                goto fail;
        }
        // The flags attribute is left out entirely when no flag applies.
        if (scan_flags && nla_put_u32(msg, NL80211_ATTR_SCAN_FLAGS, scan_flags) < 0) goto fail;
    }
    return msg;
fail:
    nlmsg_free(msg);
    return nullptr;
}

// Sends one trigger-scan command and returns its netlink result. Every early exit frees the
// message it built.
int scan_once(nl80211_iface *bss, wpa_driver_scan_params *params) {
    nl80211_drv *drv = bss->drv;
    nl_msg *msg = scan_common(bss, NL80211_CMD_TRIGGER_SCAN, params);
    if (msg == nullptr) return -1;
    // A P2P probe restricts the 2.4 GHz rate set to the eight listed rates and forbids CCK rates
    // for the probe frames.
    if (params->p2p_probe) {
        static const uint8_t ofdm[8] = {0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c};
        nlattr *rates = nla_nest_start(msg, NL80211_ATTR_SCAN_SUPP_RATES);
        if (rates == nullptr || nla_put(msg, NL80211_BAND_2GHZ, 8, ofdm) < 0) {
            nlmsg_free(msg);
            return -1;
        }
        nla_nest_end(msg, rates);
        if (nla_put_flag(msg, NL80211_ATTR_TX_NO_CCK_RATE) < 0) {
            nlmsg_free(msg);
            return -1;
        }
    }
    // A BSSID, when given, limits the scan to that single BSS.
    if (params->bssid && nla_put(msg, NL80211_ATTR_MAC, 6, params->bssid) < 0) {
        nlmsg_free(msg);
        return -1;
    }
    return send_and_recv_msgs(drv, msg, nullptr, nullptr);
}

} // namespace

// Runs when the scan timer set by nl80211_scan expires. eloop_ctx is the radio and timeout_ctx the
// context that receives the event.
void nl80211_scan_timeout(void *eloop_ctx, void *timeout_ctx) {
    auto *drv = static_cast<nl80211_drv *>(eloop_ctx);
    // Ask the kernel to end the scan; its abort event then reports. Without it the scan is
    // reported as over with nothing to tell.
    if (nl80211_abort_scan(drv->first_bss) == 0) return;
    // A mode that nl80211_scan switched to station for the scan is switched back before the
    // results are reported.
    if (drv->ap_scan_as_station != NL80211_IFTYPE_UNSPECIFIED) {
        nl80211_set_mode(drv->first_bss, drv->ap_scan_as_station);
        drv->ap_scan_as_station = NL80211_IFTYPE_UNSPECIFIED;
    }
    // Null event data means no aborted flag, SSIDs or frequencies are reported for this scan.
    supplicant_event(timeout_ctx, EVENT_SCAN_RESULTS, nullptr);
}

// Starts a normal scan and arms its timeout. Returns 0 or the first attempt's negative error.
int nl80211_scan(void *priv, wpa_driver_scan_params *params) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    // Cleared so that the completion event of this scan is not taken as the scan that precedes an
    // authentication retry.
    drv->scan_for_auth = 0;
    int ret = scan_once(bss, params);
    if (ret < 0) {
        // An access point started here may scan as a station for a moment.
        if (drv->apd && nl80211_is_ap(drv->nlmode)) {
            // Fallback for an AP interface that the kernel refuses to scan: switch it to station
            // and try once more. If that also fails, the old mode is restored and the first error
            // is returned.
            int old_mode = drv->nlmode;
            if (nl80211_set_mode(bss, NL80211_IFTYPE_STATION) == 0) {
                if (scan_once(bss, params) < 0) {
                    nl80211_set_mode(bss, old_mode);
                    return ret;
                }
                // Remembered so that the timeout handler can put the AP mode back.
                drv->ap_scan_as_station = old_mode;
                ret = 0;
            }
        }
        if (ret < 0) return ret;
    }
    // The state is set only after a scan request succeeded, by either route.
    drv->scan_state = SCAN_REQUESTED;
    drv->last_scan_cmd = NL80211_CMD_TRIGGER_SCAN;
    // When completion events are expected the timer is only a backstop and waits 30 s; otherwise
    // it fires after 10 s.
    int timeout = drv->scan_complete_events ? 30 : 10;
    // Cancelling first keeps at most one scan timer pending for this radio and context.
    eloop_cancel_timeout(nl80211_scan_timeout, drv, drv->ctx);
    eloop_register_timeout(timeout, 0, nl80211_scan_timeout, drv, drv->ctx);
    return 0;
}

// Starts a scheduled scan from a list of plans. Fails with -1 when there are no plans or more than
// the driver supports.
int nl80211_sched_scan(void *priv, wpa_driver_scan_params *params) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    const wpa_driver_capa &capa = drv->capa;
    // This check is what keeps sched_scan_plans[0] valid in the single-interval branch below.
    if (params->sched_scan_plans_num == 0 ||
        params->sched_scan_plans_num > static_cast<size_t>(capa.max_sched_scan_plans))
        return -1;
    nl_msg *msg = scan_common(bss, NL80211_CMD_START_SCHED_SCAN, params);
    if (msg == nullptr) return -1;

    // With plan support each plan is sent with its own limits; without it only the first plan's
    // interval is sent, multiplied by 1000 (10 becomes 10000), and the other plans are ignored.
    if (capa.max_sched_scan_plan_iterations) {
        nlattr *plans = nla_nest_start(msg, NL80211_ATTR_SCHED_SCAN_PLANS);
        if (plans == nullptr) goto fail;
        for (size_t i = 0; i < params->sched_scan_plans_num; i++) {
            const sched_scan_plan &p = params->sched_scan_plans[i];
            bool last = i + 1 == params->sched_scan_plans_num;
            // Only the last plan may run forever (0 iterations), and it must.
            if ((p.iterations == 0) != last) goto fail;
            // A zero interval, or one above the driver's maximum, rejects the whole request.
            if (p.interval == 0 || p.interval > static_cast<unsigned int>(capa.max_sched_scan_plan_interval))
                goto fail;
            if (p.iterations > static_cast<unsigned int>(capa.max_sched_scan_plan_iterations)) goto fail;
            // Plans are numbered from 1. A plan's iterations attribute is omitted when it is 0,
            // which the kernel reads as the infinite final plan.
            nlattr *plan = nla_nest_start(msg, static_cast<int>(i + 1));
            if (plan == nullptr || nla_put_u32(msg, NL80211_SCHED_SCAN_PLAN_INTERVAL, p.interval) < 0 ||
                (p.iterations && nla_put_u32(msg, NL80211_SCHED_SCAN_PLAN_ITERATIONS, p.iterations) < 0))
                goto fail;
            nla_nest_end(msg, plan);
        }
        nla_nest_end(msg, plans);
    } else if (nla_put_u32(msg, NL80211_ATTR_SCHED_SCAN_INTERVAL,
                           params->sched_scan_plans[0].interval * 1000) < 0) {
        goto fail;
    }

    // Match sets are sent when there is a filter list within the driver's limit, or when an RSSI
    // threshold is given.
    if ((drv->num_filter_ssids && drv->num_filter_ssids <= static_cast<size_t>(capa.max_match_sets)) ||
        params->filter_rssi) {
        nlattr *match_sets = nla_nest_start(msg, NL80211_ATTR_SCHED_SCAN_MATCH);
        if (match_sets == nullptr) goto fail;
        // Each filter SSID becomes one numbered match set, and that set also carries the RSSI
        // threshold when one is set.
        for (size_t i = 0; i < drv->num_filter_ssids; i++) {
            nlattr *set = nla_nest_start(msg, static_cast<int>(i + 1));
            if (set == nullptr ||
                nla_put(msg, NL80211_SCHED_SCAN_MATCH_ATTR_SSID,
                        static_cast<int>(drv->filter_ssids[i].ssid_len), drv->filter_ssids[i].ssid) < 0 ||
                (params->filter_rssi && nla_put_u32(msg, NL80211_SCHED_SCAN_MATCH_ATTR_RSSI,
                                                    static_cast<uint32_t>(params->filter_rssi)) < 0))
                goto fail;
            nla_nest_end(msg, set);
        }
        // An extra set holding only the RSSI threshold is added so that the threshold also covers
        // networks matched by no SSID.
        if (params->filter_rssi) {
            nlattr *set = nla_nest_start(msg, 0);
            if (set == nullptr || nla_put_u32(msg, NL80211_SCHED_SCAN_MATCH_ATTR_RSSI,
                                              static_cast<uint32_t>(params->filter_rssi)) < 0)
                goto fail;
            nla_nest_end(msg, set);
        }
        nla_nest_end(msg, match_sets);
    }
    // The result is the kernel's answer to the start command; the scan's state and timers here are
    // left unchanged.
    return send_and_recv_msgs(drv, msg, nullptr, nullptr);
fail:
    nlmsg_free(msg);
    return -1;
}

// Returns -1 only when the message cannot be built; otherwise the kernel's answer.
int nl80211_stop_sched_scan(void *priv) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_STOP_SCHED_SCAN);
    if (msg == nullptr) return -1;
    return send_and_recv_msgs(bss->drv, msg, nullptr, nullptr);
}

// Used by the scan timeout: a 0 result means an abort event will report the end of the scan.
int nl80211_abort_scan(void *priv) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_ABORT_SCAN);
    if (msg == nullptr) return -1;
    return send_and_recv_msgs(bss->drv, msg, nullptr, nullptr);
}

// ---- Scan events ------------------------------------------------------------------------

void nl80211_scan_event(nl80211_drv *drv, int aborted, nlattr **tb, int external) {
    // Only scans started here can belong to an authentication retry; an external scan always
    // produces a results event.
    if (!external && drv->scan_for_auth) {
        // This scan found the BSS for a refused authentication: try it again.
        drv->scan_for_auth = 0;
        nl80211_retry_auth(drv);
        return;
    }
    // nl_scan_event marks the data as coming from the kernel's notification, whereas the timeout
    // passes null data.
    wpa_event_data event{};
    event.scan_info.aborted = aborted;
    event.scan_info.external_scan = external;
    event.scan_info.nl_scan_event = 1;
    // The SSID pointers point into the netlink message and are valid only until supplicant_event
    // returns.
    if (tb[NL80211_ATTR_SCAN_SSIDS]) {
        nlattr *nl;
        int rem;
        nla_for_each_nested(nl, tb[NL80211_ATTR_SCAN_SSIDS], rem) {
            // At most WPA_MAX_SCAN_SSIDS SSIDs are copied; entries over 32 bytes are skipped
            // without counting.
            if (event.scan_info.num_ssids == WPA_MAX_SCAN_SSIDS) break;
            if (nla_len(nl) > 32) continue;
            wpa_driver_scan_ssid &s = event.scan_info.ssids[event.scan_info.num_ssids++];
            s.ssid = static_cast<const uint8_t *>(nla_data(nl));
            s.ssid_len = static_cast<size_t>(nla_len(nl));
        }
    }
    // The frequency list lives on this stack frame, so receivers must copy it during the call.
    // More than 49 frequencies are cut, and entries shorter than 4 bytes are skipped.
    int freqs[49];
    size_t num_freqs = 0;
    if (tb[NL80211_ATTR_SCAN_FREQUENCIES]) {
        nlattr *nl;
        int rem;
        nla_for_each_nested(nl, tb[NL80211_ATTR_SCAN_FREQUENCIES], rem) {
            if (num_freqs == 49) break;
            if (nla_len(nl) < 4) continue;
            freqs[num_freqs++] = static_cast<int>(nla_get_u32(nl));
        }
        // freqs is attached only when the event carried a frequency list; otherwise it stays null
        // with a count of zero.
        event.scan_info.freqs = freqs;
        event.scan_info.num_freqs = num_freqs;
    }
    supplicant_event(drv->ctx, EVENT_SCAN_RESULTS, &event);
}

// ---- Results ---------------------------------------------------------------------------

namespace {

// Finds a record's SSID element by searching its response IEs first and then its beacon IEs, which
// are stored right after them. Returns null when neither has one.
const uint8_t *res_ssid(const wpa_scan_res *r) {
    const uint8_t *ies = wpa_scan_res_ies(r);
    const uint8_t *ssid = get_ie(ies, r->ie_len, 0);
    if (ssid == nullptr) ssid = get_ie(ies + r->ie_len, r->beacon_ie_len, 0);
    return ssid;
}

// Decides whether a BSS is dropped from the results because of the SSID filter that scan_common
// stored.
bool scan_filtered(nl80211_drv *drv, const uint8_t *ie, size_t ie_len, const uint8_t *beacon_ie,
                   size_t beacon_ie_len) {
    // Without a filter nothing is dropped.
    if (drv->filter_ssids == nullptr) return false;
    const uint8_t *ssid = get_ie(ie, ie_len, 0);
    if (ssid == nullptr) ssid = get_ie(beacon_ie, beacon_ie_len, 0);
    // While a filter is active, a BSS that shows no SSID element is dropped.
    if (ssid == nullptr) return true;
    for (size_t i = 0; i < drv->num_filter_ssids; i++)
        if (ssid[1] == drv->filter_ssids[i].ssid_len &&
            memcmp(ssid + 2, drv->filter_ssids[i].ssid, ssid[1]) == 0)
            return false;
    return true;
}

// Keeps one record per BSS: an entry with the same BSSID and SSID is replaced when the
// new one is the associated one or younger; false when the new one is dropped or added.
bool merge_duplicate(wpa_scan_results *res, wpa_scan_res *r) {
    // A record without an SSID is never merged, so the caller always appends it.
    const uint8_t *s1 = res_ssid(r);
    if (s1 == nullptr) return false;
    for (size_t i = 0; i < res->num; i++) {
        wpa_scan_res *old = res->res[i];
        if (memcmp(old->bssid, r->bssid, 6) != 0) continue;
        const uint8_t *s2 = res_ssid(old);
        // The comparison covers the element's tag, length and bytes. A BSSID that advertises two
        // SSIDs therefore keeps one record per SSID.
        if (s2 == nullptr || s1[1] != s2[1] || memcmp(s1, s2, static_cast<size_t>(s1[1]) + 2) != 0) continue;
        // Example: an old record with age 300 and a new one with age 120 from the same BSS,
        // neither associated: the new one replaces the old. Reversed ages keep the old record and
        // free the new one.
        if (((r->flags & 0x20) && !(old->flags & 0x20)) || r->age < old->age) {
            free(old);
            res->res[i] = r;
        } else {
            free(r);
        }
        // After a true return r may already be freed, so the caller must not touch it again.
        return true;
    }
    return false;
}

} // namespace

// Handles one BSS of a scan dump and always returns NL_SKIP so that the dump goes on. It records
// the associated or joined BSS in a, and appends a record to a->res when a list is present.
int nl80211_bss_info_handler(nlmsghdr *nlh, void *arg) {
    auto *a = static_cast<nl80211_bss_info_arg *>(arg);
    nl80211_drv *drv = a->drv;
    nlattr *tb[NL80211_ATTR_MAX + 1];
    nlattr *bss[NL80211_BSS_MAX + 1];
    if (nl80211_parse(nlh, tb) < 0 || !tb[NL80211_ATTR_BSS]) return NL_SKIP;
    if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) < 0) return NL_SKIP;
    // nla_addr may give null; the status is checked with UINT32_MAX as the fallback, so a missing
    // status matches neither case.
    const uint8_t *bssid = nla_addr(bss[NL80211_BSS_BSSID]);
    uint32_t status = nla_u32_or(bss[NL80211_BSS_STATUS], UINT32_MAX);
    if (status == NL80211_BSS_STATUS_ASSOCIATED) {
        a->assoc_freq = nla_u32_or(bss[NL80211_BSS_FREQUENCY], 0);
        if (bssid) memcpy(a->assoc_bssid, bssid, 6);
    } else if (status == NL80211_BSS_STATUS_IBSS_JOINED) {
        a->ibss_freq = nla_u32_or(bss[NL80211_BSS_FREQUENCY], 0);
    }
    // A null result list means the caller wants only the association details, not records.
    if (a->res == nullptr) return NL_SKIP;

    const uint8_t *ie = nullptr, *beacon_ie = nullptr;
    size_t ie_len = 0, beacon_ie_len = 0;
    if (bss[NL80211_BSS_INFORMATION_ELEMENTS]) {
        ie = static_cast<const uint8_t *>(nla_data(bss[NL80211_BSS_INFORMATION_ELEMENTS]));
        ie_len = static_cast<size_t>(nla_len(bss[NL80211_BSS_INFORMATION_ELEMENTS]));
    }
    if (bss[NL80211_BSS_BEACON_IES]) {
        beacon_ie = static_cast<const uint8_t *>(nla_data(bss[NL80211_BSS_BEACON_IES]));
        beacon_ie_len = static_cast<size_t>(nla_len(bss[NL80211_BSS_BEACON_IES]));
    }
    // Filtering happens before allocation, so dropped entries cost no memory.
    if (scan_filtered(drv, ie, ie_len, beacon_ie, beacon_ie_len)) return NL_SKIP;

    // One block holds the record followed by ie_len bytes of response IEs and then beacon_ie_len
    // bytes of beacon IEs. Freeing the record frees all three.
    auto *r = static_cast<wpa_scan_res *>(calloc(1, sizeof(wpa_scan_res) + ie_len + beacon_ie_len));
    if (r == nullptr) return NL_SKIP;
    if (bssid) memcpy(r->bssid, bssid, 6);
    r->freq = static_cast<int>(nla_u32_or(bss[NL80211_BSS_FREQUENCY], 0));
    r->beacon_int = nla_u16_or(bss[NL80211_BSS_BEACON_INTERVAL], 0);
    r->caps = nla_u16_or(bss[NL80211_BSS_CAPABILITY], 0);
    r->flags |= 0x2; // noise unknown until the survey
    // The mBm value is read as u32 and cast to int before dividing: 0xFFFFE69C becomes -6500,
    // which gives -65 dBm.
    if (bss[NL80211_BSS_SIGNAL_MBM] && nla_len(bss[NL80211_BSS_SIGNAL_MBM]) >= 4) {
        r->level = static_cast<int>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM])) / 100;
        r->flags |= 0x1 | 0x8;
    } else if (bss[NL80211_BSS_SIGNAL_UNSPEC] && nla_len(bss[NL80211_BSS_SIGNAL_UNSPEC]) >= 1) {
        r->level = nla_get_u8(bss[NL80211_BSS_SIGNAL_UNSPEC]);
        r->flags |= 0x1;
    } else {
        r->flags |= 0x1 | 0x4;
    }
    r->tsf = nla_u64_or(bss[NL80211_BSS_TSF], 0);
    uint64_t beacon_tsf = nla_u64_or(bss[NL80211_BSS_BEACON_TSF], 0);
    // The newer of the two TSFs is kept when both are present.
    if (beacon_tsf > r->tsf) r->tsf = beacon_tsf;
    // A missing age reads as 0, which counts as the youngest record when duplicates are merged.
    r->age = nla_u32_or(bss[NL80211_BSS_SEEN_MS_AGO], 0);
    r->ie_len = ie_len;
    r->beacon_ie_len = beacon_ie_len;
    // The IE copies follow the record in the same block, in the order that res_ssid and the IE
    // accessor expect.
    auto *pos = reinterpret_cast<uint8_t *>(r + 1);
    if (ie_len) memcpy(pos, ie, ie_len);
    if (beacon_ie_len) memcpy(pos + ie_len, beacon_ie, beacon_ie_len);
    // Set last, so it marks the record that the kernel reports as the current association.
    if (status == NL80211_BSS_STATUS_ASSOCIATED) r->flags |= 0x20;

    // Duplicates are resolved before the array grows, so the list holds at most one entry per
    // BSSID and SSID.
    if (merge_duplicate(a->res, r)) return NL_SKIP;
    // The array grows by a single slot per BSS. On failure the old array stays valid and only this
    // record is lost.
    auto *arr =
        static_cast<wpa_scan_res **>(realloc(a->res->res, sizeof(wpa_scan_res *) * (a->res->num + 1)));
    if (arr == nullptr) {
        free(r);
        return NL_SKIP;
    }
    arr[a->res->num++] = r;
    a->res->res = arr;
    return NL_SKIP;
}

// Sets the noise level of scan records from a survey dump by matching channel frequency.
int nl80211_survey_noise_handler(nlmsghdr *nlh, void *arg) {
    auto *res = static_cast<wpa_scan_results *>(arg);
    nlattr *tb[NL80211_ATTR_MAX + 1];
    nlattr *sinfo[NL80211_SURVEY_INFO_MAX + 1];
    if (nl80211_parse(nlh, tb) < 0 || !tb[NL80211_ATTR_SURVEY_INFO]) return NL_SKIP;
    if (nla_parse_nested(sinfo, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], nullptr) < 0)
        return NL_SKIP;
    if (!sinfo[NL80211_SURVEY_INFO_FREQUENCY] || !sinfo[NL80211_SURVEY_INFO_NOISE]) return NL_SKIP;
    int freq = static_cast<int>(nla_u32_or(sinfo[NL80211_SURVEY_INFO_FREQUENCY], 0));
    // Noise is a signed byte: 0xA1 becomes -95.
    int noise = static_cast<int8_t>(nla_u8_or(sinfo[NL80211_SURVEY_INFO_NOISE], 0));
    for (size_t i = 0; i < res->num; i++) {
        wpa_scan_res *r = res->res[i];
        // Clearing the bit means the first survey entry for a frequency wins; later entries for
        // the same frequency no longer change these records.
        if (r->freq == freq && (r->flags & 0x2)) {
            r->noise = noise;
            r->flags &= ~0x2u;
        }
    }
    return NL_SKIP;
}

// One channel of a survey dump: a record when it names its frequency (and the one asked
// for, when one was); the times and the noise it carries set their filled bits.
int nl80211_survey_handler(nlmsghdr *nlh, void *arg) {
    auto *a = static_cast<nl80211_survey_arg *>(arg);
    nlattr *tb[NL80211_ATTR_MAX + 1];
    nlattr *sinfo[NL80211_SURVEY_INFO_MAX + 1];
    // Once an allocation has failed, the rest of the dump is ignored and nl80211_get_survey
    // reports -ENOMEM.
    if (a->failed || nl80211_parse(nlh, tb) < 0 || !tb[NL80211_ATTR_SURVEY_INFO]) return NL_SKIP;
    if (nla_parse_nested(sinfo, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], nullptr) < 0)
        return NL_SKIP;
    if (!sinfo[NL80211_SURVEY_INFO_FREQUENCY]) return NL_SKIP;
    const unsigned int freq = nla_u32_or(sinfo[NL80211_SURVEY_INFO_FREQUENCY], 0);
    // A freq_filter of 0 accepts every channel.
    if (a->freq_filter && freq != a->freq_filter) return NL_SKIP;
    if (a->count == a->cap) {
        // A dump names each channel once; a radio has a few dozen.
        const size_t cap = a->cap ? a->cap * 2 : 16;
        // Capacity doubles from 16 up to 1024, so entries after the 1024th are dropped silently
        // without setting failed.
        if (cap > 1024) return NL_SKIP;
        auto *list = static_cast<freq_survey *>(realloc(a->list, cap * sizeof(freq_survey)));
        if (list == nullptr) {
            // The old list stays owned by a and is freed by the caller.
            a->failed = 1;
            return NL_SKIP;
        }
        a->list = list;
        a->cap = cap;
    }
    // The record is zeroed first, so filled starts with no bits and fields it lacks stay 0.
    freq_survey &r = a->list[a->count++];
    r = freq_survey{};
    r.ifidx = nla_u32_or(tb[NL80211_ATTR_IFINDEX], 0);
    r.freq = freq;
    if (sinfo[NL80211_SURVEY_INFO_NOISE]) {
        r.nf = static_cast<int8_t>(nla_u8_or(sinfo[NL80211_SURVEY_INFO_NOISE], 0));
        r.filled |= SURVEY_HAS_NF;
    }
    // Each survey time attribute is mapped to its field and filled bit through a pointer to
    // member, so one loop handles all four.
    const struct {
        int attr;
        uint64_t freq_survey::*field;
        uint32_t bit;
    } times[] = {{NL80211_SURVEY_INFO_TIME, &freq_survey::channel_time, SURVEY_HAS_CHAN_TIME},
                 {NL80211_SURVEY_INFO_TIME_BUSY, &freq_survey::channel_time_busy, SURVEY_HAS_CHAN_TIME_BUSY},
                 {NL80211_SURVEY_INFO_TIME_RX, &freq_survey::channel_time_rx, SURVEY_HAS_CHAN_TIME_RX},
                 {NL80211_SURVEY_INFO_TIME_TX, &freq_survey::channel_time_tx, SURVEY_HAS_CHAN_TIME_TX}};
    for (const auto &t : times) {
        if (!sinfo[t.attr]) continue;
        r.*t.field = nla_u64_or(sinfo[t.attr], 0);
        r.filled |= t.bit;
    }
    return NL_SKIP;
}

// Dumps the channel survey, optionally for one frequency, and delivers it as one EVENT_SURVEY.
// Returns 0, the netlink error, -ENOBUFS or -ENOMEM.
int nl80211_get_survey(void *priv, unsigned int freq) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    nl_msg *msg = nl80211_cmd_msg(bss, NLM_F_DUMP, NL80211_CMD_GET_SURVEY);
    if (msg == nullptr) return -ENOBUFS;
    nl80211_survey_arg arg{};
    arg.freq_filter = freq;
    int ret = send_and_recv_msgs(drv, msg, nl80211_survey_handler, &arg);
    // The handler's allocation failure is reported even when the dump itself succeeded, and then
    // no event is sent.
    if (ret == 0 && arg.failed) ret = -ENOMEM;
    if (ret == 0) {
        // The records live for the duration of the event only.
        wpa_event_data data{};
        data.survey_results.freq_filter = freq;
        data.survey_results.list = arg.list;
        data.survey_results.count = arg.count;
        supplicant_event(drv->ctx, EVENT_SURVEY, &data);
    }
    // Freed on every path, including after a partial dump.
    free(arg.list);
    return ret;
}

// Accepts null. Frees each record block, then the pointer array, then the list itself.
void nl80211_free_scan_results(wpa_scan_results *res) {
    if (res == nullptr) return;
    for (size_t i = 0; i < res->num; i++)
        free(res->res[i]);
    free(res->res);
    free(res);
}

namespace {

// Sends a deauthenticate with the local-state-change flag for one BSSID. Errors are ignored.
void clear_state_mismatch(nl80211_drv *drv, const uint8_t *bssid) {
    // The kernel believes in an association the supplicant does not have: drop it locally.
    nl_msg *msg = nl80211_drv_msg(drv, 0, NL80211_CMD_DEAUTHENTICATE);
    if (msg == nullptr) return;
    if (nla_put(msg, NL80211_ATTR_MAC, 6, bssid) < 0 || nla_put_u16(msg, NL80211_ATTR_REASON_CODE, 2) < 0 ||
        nla_put_flag(msg, NL80211_ATTR_LOCAL_STATE_CHANGE) < 0) {
        nlmsg_free(msg);
        return;
    }
    send_and_recv_msgs(drv, msg, nullptr, nullptr);
}

} // namespace

// Builds the result list from the kernel's BSS dump, adds noise from a survey, and resolves
// association mismatches. Returns null on allocation or dump failure; the caller frees the list
// with nl80211_free_scan_results.
wpa_scan_results *nl80211_get_scan_results(void *priv) {
    nl80211_drv *drv = static_cast<nl80211_iface *>(priv)->drv;
    auto *res = static_cast<wpa_scan_results *>(calloc(1, sizeof(wpa_scan_results)));
    if (res == nullptr) return nullptr;
    nl_msg *msg = nl80211_drv_msg(drv, NLM_F_DUMP, NL80211_CMD_GET_SCAN);
    nl80211_bss_info_arg arg{drv, res, 0, 0, {}};
    // A failed dump discards even the records it has already gathered.
    if (msg == nullptr || send_and_recv_msgs(drv, msg, nl80211_bss_info_handler, &arg) < 0) {
        nl80211_free_scan_results(res);
        return nullptr;
    }
    // The entry the kernel marks associated (or joined, for an ad-hoc interface) gives the
    // radio's association frequency. Its BSSID is kept in the dump's record only: the
    // clean-up below compares the kernel's view with the BSSID the events gave us, and
    // overwriting ours with the kernel's would hide every mismatch.
    const unsigned int seen_freq = drv->nlmode == NL80211_IFTYPE_ADHOC ? arg.ibss_freq : arg.assoc_freq;
    if (seen_freq) drv->assoc_freq = seen_freq;
    // The fetch time is on the relative clock, as the table's update times are: the
    // kernel's ages count back from it.
    os_reltime now;
    os_get_reltime(&now);
    res->fetch_sec = now.sec;
    res->fetch_usec = now.usec;

    // The survey is best effort: if it fails, records keep their noise-unknown bit.
    msg = nl80211_drv_msg(drv, NLM_F_DUMP, NL80211_CMD_GET_SURVEY);
    if (msg) send_and_recv_msgs(drv, msg, nl80211_survey_noise_handler, res);

    // Mismatch clean-up runs only for a station whose connection the supplicant drives itself.
    if ((drv->capa.flags & WPA_DRIVER_FLAGS_SME) && nl80211_is_sta(drv->nlmode)) {
        for (size_t i = 0; i < res->num; i++) {
            const wpa_scan_res *r = res->res[i];
            if (!(r->flags & 0x20)) continue;
            // For each record the kernel marks associated: if there is no local association it is
            // dropped; if it differs from the local BSSID, both the kernel's and the local entry
            // are dropped.
            if (!drv->associated) {
                clear_state_mismatch(drv, r->bssid);
            } else if (memcmp(drv->bssid, r->bssid, 6) != 0) {
                clear_state_mismatch(drv, r->bssid);
                clear_state_mismatch(drv, drv->bssid);
            }
        }
    }
    return res;
}

// Refreshes the radio's association frequency from a BSS dump without building records, and
// returns it.
unsigned int nl80211_get_assoc_freq(nl80211_drv *drv) {
    nl_msg *msg = nl80211_drv_msg(drv, NLM_F_DUMP, NL80211_CMD_GET_SCAN);
    nl80211_bss_info_arg arg{drv, nullptr, 0, 0, {}};
    // With a null list the handler only records status. If the dump fails or nothing is associated
    // or joined, the cached frequency is returned unchanged.
    if (msg && send_and_recv_msgs(drv, msg, nl80211_bss_info_handler, &arg) == 0) {
        unsigned int freq = drv->nlmode == NL80211_IFTYPE_ADHOC ? arg.ibss_freq : arg.assoc_freq;
        if (freq) drv->assoc_freq = freq;
    }
    return drv->assoc_freq;
}
