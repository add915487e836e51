// The P2P module's radio hooks inside the supplicant: scans for find as "p2p-scan" works
// with their result handler, listen as "p2p-listen" works on remain-on-channel, action
// frames as "p2p-send-action" works through the off-channel sender with their TX status,
// probe responses, the event lines of discovery, and the driver events that feed it.
#include "wireless/p2p/p2p_glue.h"

#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/eloop.h"
#include "wireless/core/offchannel.h"
#include "wireless/core/os.h"
#include "wireless/core/radio_work.h"
#include "wireless/core/scan.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/supplicant_hooks.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_glue_i.h"
#include "wireless/p2p/p2p_go.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"
#include "wireless/p2p/p2p_supplicant.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_attr.h"
#include "wireless/wps/wps_defs.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// One queued listen: the channel and time handed to remain-on-channel, with a private copy of the
// probe-response elements, because the work may start only after other radio works and the
// caller's buffer is not kept.
struct listen_req {
    unsigned int freq;
    unsigned int duration;
    wpa_buf *ies;
};

// One queued action frame with its own copy of the addresses and body; wait is in milliseconds
// and, when nonzero, keeps the work holding the radio after the TX status.
struct action_req {
    unsigned int freq;
    uint8_t dst[6], src[6], bssid[6];
    unsigned int wait;
    size_t len;
    uint8_t *data;
};

// Walks the elements as id, length, body and stops at the first one whose length runs past the
// end. A match needs id 221, a length of at least 4, and the four bytes after the length equal to
// the fixed prefix tested here.
bool has_p2p_ie(const uint8_t *ies, size_t len) {
    const uint8_t *pos = ies, *end = ies + len;
    while (end - pos >= 2 && pos[1] <= end - pos - 2) {
        if (pos[0] == 221 && pos[1] >= 4 && pos[2] == 0x50 && pos[3] == 0x6f && pos[4] == 0x9a &&
            pos[5] == 0x09)
            return true;
        pos += 2 + pos[1];
    }
    return false;
}

// Null when the interface, its global or the global's P2P module is absent, so callers test only
// this one result.
p2p_module *module(wpa_iface *iface) {
    return iface != nullptr && iface->global != nullptr ? static_cast<p2p_module *>(iface->global->p2p)
                                                        : nullptr;
}

wpa_iface *owner(void *ctx) {
    return static_cast<wpa_iface *>(ctx);
}

// "P2P_SET disabled" is kept by the interface that runs P2P management.
bool p2p_off(const wpa_iface *iface) {
    // With no management interface recorded, the interface's own configuration decides.
    const wpa_iface *dev = iface->global->p2p_init_iface != nullptr ? iface->global->p2p_init_iface : iface;
    return dev->conf->p2p_disabled != 0;
}

// ---- p2p-scan --------------------------------------------------------------------------

void end_scan_work(wpa_iface *iface) {
    // Without a running p2p-scan work there is nothing to end, so a second call, or a result that
    // arrives with no P2P scan running, is a no-op.
    if (iface->p2p_scan_work == nullptr) return;
    radio_work *work = iface->p2p_scan_work;
    // The pointer is cleared before the work is finished, so nothing later reaches a work that is
    // done.
    iface->p2p_scan_work = nullptr;
    wpa_scan_params_free(static_cast<wpa_driver_scan_params *>(work->ctx));
    work->ctx = nullptr;
    radio_work_done(work);
}

// Handles the results of a P2P scan. The work ends first so the radio is free for the module's
// next step, even when P2P is off and the results are dropped.
void scan_res_handler(wpa_iface *iface, wpa_scan_results *res) {
    end_scan_work(iface);
    p2p_module *p2p = module(iface);
    if (p2p == nullptr || p2p_off(iface)) return;
    os_reltime now;
    os_get_reltime(&now);
    for (size_t i = 0; res != nullptr && i < res->num; i++) {
        const wpa_scan_res *r = res->res[i];
        const uint8_t *ies = wpa_scan_res_ies(r);
        size_t ies_len = r->ie_len;
        // Only the beacon may carry the P2P element.
        if (r->beacon_ie_len > 0 && !has_p2p_ie(ies, ies_len) &&
            has_p2p_ie(ies + r->ie_len, r->beacon_ie_len)) {
            ies += r->ie_len;
            ies_len = r->beacon_ie_len;
        }
        // Each entry's receive time is the current time minus its age in milliseconds; 300 ms old
        // means now minus 300 ms.
        os_reltime rx = now;
        os_reltime_sub_ms(&rx, r->age);
        p2p_scan_result(p2p, r->bssid, r->freq, &rx, r->level, ies, ies_len);
    }
    // The module is told that the scan is over after the last entry, and also when res is null and
    // the loop does nothing.
    p2p_scan_done(p2p);
}

// The scan of a find that was cancelled meanwhile: its results go to nobody, but the
// module learns that the scan is over.
void scan_done_handler(wpa_iface *iface, wpa_scan_results *) {
    end_scan_work(iface);
    p2p_module *p2p = module(iface);
    if (p2p != nullptr && !p2p_off(iface)) p2p_scan_done(p2p);
}

// On deinit the work is dropped unrun, or ended by the radio code. The interface points at it only
// if it started, so only a started work that matches is unlinked; the parameters are freed in both
// cases.
void scan_work_cb(radio_work *work, int deinit) {
    wpa_iface *iface = work->iface;
    auto *params = static_cast<wpa_driver_scan_params *>(work->ctx);
    if (deinit) {
        if (work->started && iface->p2p_scan_work == work) iface->p2p_scan_work = nullptr;
        wpa_scan_params_free(params);
        work->ctx = nullptr;
        return;
    }
    p2p_module *p2p = module(iface);
    const int ret = iface->driver != nullptr && iface->driver->scan != nullptr
                        ? iface->driver->scan(iface->drv_priv, params)
                        : -1;
    // A failed start ends the work at once and passes the driver's error to the module. The error
    // is -1 when the driver has no scan call.
    if (ret != 0) {
        wpa_msg_iface(iface, MSG_DEBUG, "P2P: failed to start the p2p_scan");
        wpa_scan_params_free(params);
        work->ctx = nullptr;
        radio_work_done(work);
        if (p2p != nullptr) p2p_scan_requested(p2p, ret);
        return;
    }
    // The running work is recorded and the scan is marked as the supplicant's own, so its results
    // reach scan_res_handler set just below.
    iface->p2p_scan_work = work;
    iface->own_scan_requested = 1;
    iface->own_scan_running = 0;
    os_get_reltime(&iface->scan_trigger_time);
    iface->scan_res_handler = scan_res_handler;
    if (p2p != nullptr) p2p_scan_requested(p2p, 0);
}

// Builds a zero-terminated frequency list: at most four social channels plus one extra, so six
// slots always keep a closing zero.
int *social_freqs(wpa_iface *iface, p2p_module *p2p, int type, int freq) {
    int *freqs = static_cast<int *>(calloc(6, sizeof(int)));
    if (freqs == nullptr) return nullptr;
    size_t n = 0;
    // A driver that reports no modes still gets the 2.4 GHz social channels, since f < 3000 takes
    // 2412, 2437 and 2462 but not 60480.
    const bool no_modes = iface->hw_modes == nullptr || iface->num_hw_modes == 0;
    for (int f : {2412, 2437, 2462, 60480})
        if (p2p_supported_freq(p2p, static_cast<unsigned int>(f)) || (no_modes && f < 3000)) freqs[n++] = f;
    // Example: with 2412, 2437 and 2462 supported and freq 5180 supported, the list becomes 2412,
    // 2437, 2462, 5180, 0. A freq already present is not added twice.
    if (type == P2P_SCAN_SOCIAL_PLUS_ONE && freq > 0 &&
        p2p_supported_freq(p2p, static_cast<unsigned int>(freq))) {
        bool have = false;
        for (size_t i = 0; i < n; i++)
            if (freqs[i] == freq) have = true;
        if (!have) freqs[n++] = freq;
    }
    return freqs;
}

// Queues a P2P scan. It returns -1 when P2P is off, when a p2p-scan work is already running, or
// when any allocation or element build fails; the module then treats the scan as not started.
int hook_start_scan(void *ctx, int type, int freq, unsigned int num_req_dev_types,
                    const uint8_t *req_dev_types, const uint8_t *dev_id, uint16_t pw_id) {
    wpa_iface *iface = owner(ctx);
    p2p_module *p2p = module(iface);
    if (p2p == nullptr || p2p_off(iface) || iface->p2p_scan_work != nullptr) return -1;
    auto *params = static_cast<wpa_driver_scan_params *>(calloc(1, sizeof(wpa_driver_scan_params)));
    if (params == nullptr) return -1;
    params->num_ssids = 1;
    // The probe requests carry one SSID: the 7-byte prefix DIRECT-, copied without a closing zero
    // and with its length set apart.
    params->ssids[0].ssid = static_cast<uint8_t *>(malloc(7));
    if (params->ssids[0].ssid == nullptr) {
        wpa_scan_params_free(params);
        return -1;
    }
    memcpy(const_cast<uint8_t *>(params->ssids[0].ssid), "DIRECT-", 7);
    params->ssids[0].ssid_len = 7;

    // The buffer holds the WPS element (at most SUPP_P2P_PROBE_WPS_ROOM) and the module's P2P
    // element, whose room the module reports.
    wpa_buf *ies = wpa_buf_alloc(SUPP_P2P_PROBE_WPS_ROOM + p2p_scan_ie_buf_len(p2p));
    if (ies == nullptr ||
        supp_p2p_put_probe_wps_ie(iface, p2p, ies, pw_id, num_req_dev_types, req_dev_types) < 0) {
        wpa_buf_free(ies);
        wpa_scan_params_free(params);
        return -1;
    }
    unsigned int bands = 0;
    switch (type) {
    case P2P_SCAN_SOCIAL:
    case P2P_SCAN_SOCIAL_PLUS_ONE:
        params->freqs = social_freqs(iface, p2p, type, freq);
        break;
    case P2P_SCAN_SPECIFIC: {
        // A single channel as a zero-terminated list of one entry.
        int *f = static_cast<int *>(calloc(2, sizeof(int)));
        if (f != nullptr) f[0] = freq;
        params->freqs = f;
        break;
    }
    default:
        break;
    }
    // The bands named in the P2P element follow the scanned channels. A full scan, with no list,
    // takes every band of the radio.
    bands =
        params->freqs != nullptr ? wpa_get_bands_for_freqs(iface, params->freqs) : wpa_bands_for_radio(iface);
    p2p_scan_ie(p2p, ies, dev_id, bands);
    params->extra_ies = static_cast<const uint8_t *>(malloc(wpa_buf_len(ies)));
    if (params->extra_ies != nullptr) {
        memcpy(const_cast<uint8_t *>(params->extra_ies), wpa_buf_head(ies), wpa_buf_len(ies));
        params->extra_ies_len = wpa_buf_len(ies);
    }
    wpa_buf_free(ies);
    params->p2p_probe = 1;

    // Queued p2p-scan works of this interface are removed first, so the new request replaces a
    // stale one that has not yet started.
    radio_remove_works(iface, "p2p-scan", 0);
    if (radio_add_work(iface, 0, "p2p-scan", 0, scan_work_cb, params) < 0) {
        wpa_scan_params_free(params);
        return -1;
    }
    return 0;
}

// ---- p2p-listen ------------------------------------------------------------------------

void end_listen_work(wpa_iface *iface) {
    // Looked up without making one: with no P2P state there is no listen work to end.
    supp_p2p_disc *d = supp_p2p_disc_of(iface, false);
    if (d == nullptr || d->listen_work == nullptr) return;
    radio_work *work = d->listen_work;
    d->listen_work = nullptr;
    auto *req = static_cast<listen_req *>(work->ctx);
    if (req != nullptr) wpa_buf_free(req->ies);
    free(req);
    work->ctx = nullptr;
    radio_work_done(work);
}

// Runs a queued listen. Probe-request reports go on first, so that the device can answer searches,
// and then the driver stays on the channel. A failure at either step ends the work at once.
void listen_work_cb(radio_work *work, int deinit) {
    wpa_iface *iface = work->iface;
    auto *req = static_cast<listen_req *>(work->ctx);
    supp_p2p_disc *d = supp_p2p_disc_of(iface, true);
    if (deinit) {
        if (d != nullptr && d->listen_work == work) d->listen_work = nullptr;
        if (req != nullptr) wpa_buf_free(req->ies);
        free(req);
        work->ctx = nullptr;
        return;
    }
    if (d == nullptr) {
        if (req != nullptr) wpa_buf_free(req->ies);
        free(req);
        work->ctx = nullptr;
        radio_work_done(work);
        return;
    }
    // Recorded before the driver calls so that end_listen_work, on their failure, finds and
    // finishes this work.
    d->listen_work = work;
    const wpa_driver_ops *drv = iface->driver;
    if (drv == nullptr || drv->probe_req_report == nullptr || drv->probe_req_report(iface->drv_priv, 1) < 0) {
        wpa_msg_iface(iface, MSG_DEBUG,
                      "P2P: failed to request the driver to report received Probe Request frames");
        end_listen_work(iface);
        return;
    }
    d->probe_req_reporting = true;
    if (drv->remain_on_channel == nullptr ||
        drv->remain_on_channel(iface->drv_priv, req->freq, req->duration) < 0) {
        wpa_msg_iface(iface, MSG_DEBUG,
                      "P2P: failed to request the driver to remain on channel (%u MHz) for Listen state",
                      req->freq);
        end_listen_work(iface);
        return;
    }
    // Kept until the driver reports the stay started. remain_on_channel_started matches the
    // frequency against it before it tells the module.
    d->pending_listen_freq = req->freq;
    d->pending_listen_duration = req->duration;
}

// Only one listen work may exist per interface, queued or running; a second request returns -1
// until the first ends.
int hook_start_listen(void *ctx, unsigned int freq, unsigned int duration, const wpa_buf *probe_resp_ie) {
    wpa_iface *iface = owner(ctx);
    supp_p2p_disc *d = supp_p2p_disc_of(iface, true);
    if (d == nullptr || d->listen_work != nullptr) return -1;
    auto *req = static_cast<listen_req *>(calloc(1, sizeof(listen_req)));
    if (req == nullptr) return -1;
    req->freq = freq;
    req->duration = duration;
    req->ies = probe_resp_ie != nullptr ? wpa_buf_dup(probe_resp_ie) : nullptr;
    if (radio_add_work(iface, freq, "p2p-listen", 0, listen_work_cb, req) < 0) {
        wpa_buf_free(req->ies);
        free(req);
        return -1;
    }
    return 0;
}

void hook_stop_listen(void *ctx) {
    wpa_iface *iface = owner(ctx);
    supp_p2p_disc *d = supp_p2p_disc_of(iface, false);
    if (d == nullptr) return;
    // A stay is cancelled whether it has begun (off_channel_freq) or is still only requested
    // (pending_listen_freq); both are cleared so that a late start event is not taken as a listen.
    if (d->off_channel_freq != 0 || d->pending_listen_freq != 0) {
        if (iface->driver != nullptr && iface->driver->cancel_remain_on_channel != nullptr)
            iface->driver->cancel_remain_on_channel(iface->drv_priv);
        d->off_channel_freq = 0;
        d->pending_listen_freq = 0;
    }
    // An access point on this interface keeps its own probe-request reports, a connected
    // P2P client those it asked for.
    if (d->probe_req_reporting && iface->ap_iface == nullptr && !d->cli_probe_reporting &&
        iface->driver != nullptr && iface->driver->probe_req_report != nullptr)
        iface->driver->probe_req_report(iface->drv_priv, 0);
    d->probe_req_reporting = false;
    // Also a listen still queued behind other radio works: it must not start later.
    d->listen_work = nullptr;
    radio_remove_works(iface, "p2p-listen", 0);
}

// Sends a ready probe response on freq through the driver's management-frame call. It returns -1
// when the driver has none.
int hook_send_probe_response(void *ctx, const wpa_buf *buf, unsigned int freq) {
    wpa_iface *iface = owner(ctx);
    if (iface->driver == nullptr || iface->driver->send_mlme == nullptr) return -1;
    return iface->driver->send_mlme(iface->drv_priv, wpa_buf_head(buf), wpa_buf_len(buf), 1, freq, nullptr,
                                    0);
}

// ---- p2p-send-action -------------------------------------------------------------------

void free_action_req(action_req *req) {
    if (req == nullptr) return;
    free(req->data);
    free(req);
}

void action_wait_done(void *eloop_ctx, void *);

// Ends the running send-action work: the wait timer goes first, so it cannot fire on a finished
// work, then the request is freed and the radio released.
void end_send_action_work(wpa_iface *iface) {
    supp_p2p_disc *d = supp_p2p_disc_of(iface, false);
    if (d == nullptr || d->send_action_work == nullptr) return;
    eloop_cancel_timeout(action_wait_done, iface, nullptr);
    radio_work *work = d->send_action_work;
    d->send_action_work = nullptr;
    free_action_req(static_cast<action_req *>(work->ctx));
    work->ctx = nullptr;
    radio_work_done(work);
}

void action_wait_done(void *eloop_ctx, void *) {
    end_send_action_work(static_cast<wpa_iface *>(eloop_ctx));
}

// TX-status callback of the off-channel sender. It settles the radio work first and then forwards
// the result to the module, mapping the sender's codes to the module's; any code other than
// success or no-ack counts as failed.
void action_tx_status(wpa_iface *iface, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                      const uint8_t *bssid, const uint8_t *, size_t, int result) {
    supp_p2p_disc *d = supp_p2p_disc_of(iface, false);
    if (d != nullptr && d->send_action_work != nullptr) {
        const auto *req = static_cast<const action_req *>(d->send_action_work->ctx);
        const unsigned int wait = req != nullptr ? req->wait : 0;
        if (wait != 0) {
            // The answer may come within the wait: the work keeps the radio until then.
            eloop_cancel_timeout(action_wait_done, iface, nullptr);
            // Example: a wait of 1500 ms gives a timeout of 1 s and 500000 µs. A later status
            // restarts the timer instead of adding a second one.
            eloop_register_timeout(wait / 1000, (wait % 1000) * 1000, action_wait_done, iface, nullptr);
        } else {
            end_send_action_work(iface);
        }
    }
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return;
    // An unacknowledged frame to a known peer is reported to the rest of the P2P code before the
    // module hears it.
    if (result == OFFCHANNEL_SEND_ACTION_NO_ACK && dst != nullptr) supp_p2p_action_no_ack(iface, dst);
    p2p_tx_status(p2p, freq, dst, src, bssid,
                  result == OFFCHANNEL_SEND_ACTION_SUCCESS  ? P2P_SEND_ACTION_SUCCESS
                  : result == OFFCHANNEL_SEND_ACTION_NO_ACK ? P2P_SEND_ACTION_NO_ACK
                                                            : P2P_SEND_ACTION_FAILED);
}

// Starts a queued action frame. On deinit a work that was running also cancels its wait timer and
// tells the off-channel sender that the exchange is done.
void send_action_work_cb(radio_work *work, int deinit) {
    wpa_iface *iface = work->iface;
    auto *req = static_cast<action_req *>(work->ctx);
    supp_p2p_disc *d = supp_p2p_disc_of(iface, true);
    if (deinit) {
        if (d != nullptr && d->send_action_work == work) {
            eloop_cancel_timeout(action_wait_done, iface, nullptr);
            d->send_action_work = nullptr;
            offchannel_send_action_done(iface);
        }
        free_action_req(req);
        work->ctx = nullptr;
        return;
    }
    if (d == nullptr || offchannel_send_action(iface, req->freq, req->dst, req->src, req->bssid, req->data,
                                               req->len, req->wait, action_tx_status, 1) < 0) {
        free_action_req(req);
        work->ctx = nullptr;
        radio_work_done(work);
        return;
    }
    d->send_action_work = work;
}

// Sends an action frame. If the radio already sits on freq, for a listen or for the running send
// work, the frame goes out directly; otherwise one new send-action work is queued.
int hook_tx_action(void *ctx, unsigned int freq, const uint8_t *dst, const uint8_t *src, const uint8_t *bssid,
                   const uint8_t *buf, size_t len, unsigned int wait_time) {
    wpa_iface *iface = owner(ctx);
    supp_p2p_disc *d = supp_p2p_disc_of(iface, true);
    if (d == nullptr) return -1;
    const bool on_listen = d->off_channel_freq != 0 && d->off_channel_freq == freq;
    const bool on_work = d->send_action_work != nullptr && d->send_action_work->freq == freq;
    if (on_listen || on_work)
        return offchannel_send_action(iface, freq, dst, src, bssid, buf, len, wait_time, action_tx_status, 1);
    // At most one send-action work may be running or queued; a frame for yet another channel is
    // refused with -1.
    if (d->send_action_work != nullptr || radio_work_pending(iface, "p2p-send-action") != nullptr) {
        wpa_msg_iface(iface, MSG_DEBUG,
                      "P2P: cannot schedule a p2p-send-action work while another one waits");
        return -1;
    }
    auto *req = static_cast<action_req *>(calloc(1, sizeof(action_req)));
    if (req == nullptr) return -1;
    // One byte is allocated for an empty frame, so the request always owns a non-null buffer.
    req->data = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
    if (req->data == nullptr) {
        free(req);
        return -1;
    }
    memcpy(req->data, buf, len);
    req->len = len;
    req->freq = freq;
    memcpy(req->dst, dst, 6);
    memcpy(req->src, src, 6);
    memcpy(req->bssid, bssid, 6);
    req->wait = wait_time;
    if (radio_add_work(iface, freq, "p2p-send-action", 0, send_action_work_cb, req) < 0) {
        free_action_req(req);
        return -1;
    }
    return 0;
}

// The module's exchange is over: the work ends (its wait timer with it) and the off-channel sender
// drops its state, in that order.
void hook_action_tx_done(void *ctx) {
    wpa_iface *iface = owner(ctx);
    end_send_action_work(iface);
    offchannel_send_action_done(iface);
}

// ---- events for the user ---------------------------------------------------------------

void hook_debug_text(void *ctx, int level, const char *text) {
    wpa_msg_global(owner(ctx), level, "P2P: %s", text);
}

// Reports a peer. The first address is the sender, the second the peer's P2P device address, and
// the device name is escaped before printing.
void hook_device_found(void *ctx, const uint8_t *addr, const p2p_peer_info *info, int) {
    char type[32];
    wpa_msg_global(
        owner(ctx), MSG_INFO,
        "P2P-DEVICE-FOUND %02x:%02x:%02x:%02x:%02x:%02x p2p_dev_addr=%02x:%02x:%02x:%02x:%02x:%02x "
        "pri_dev_type=%s name='%s' config_methods=0x%x dev_capab=0x%x group_capab=0x%x",
        MAC_ARGS(addr), MAC_ARGS(info->p2p_device_addr),
        wps_dev_type_bin2str(info->pri_dev_type, type, sizeof(type)), air_text_escape(info->device_name).t,
        info->config_methods, info->dev_capab, info->group_capab);
}

void hook_device_lost(void *ctx, const uint8_t *dev_addr) {
    wpa_msg_global(owner(ctx), MSG_INFO, "P2P-DEVICE-LOST p2p_dev_addr=%02x:%02x:%02x:%02x:%02x:%02x",
                   MAC_ARGS(dev_addr));
}

// A find that stops while its scan runs aborts that scan; a failed abort is only logged and the
// stop event is still sent.
void hook_find_stopped(void *ctx) {
    wpa_iface *iface = owner(ctx);
    if (iface->p2p_scan_work != nullptr && supplicant_abort_scan(iface) < 0)
        wpa_msg_iface(iface, MSG_DEBUG, "P2P: failed to abort the p2p_scan");
    wpa_msg_global(iface, MSG_INFO, "P2P-FIND-STOPPED ");
}

// Returns 1 when any interface of the global is a P2P client (infrastructure mode in a P2P group)
// of the group owner with this device address, else 0.
int hook_connected_to_go(void *ctx, const uint8_t *go_dev_addr) {
    wpa_iface *iface = owner(ctx);
    for (wpa_iface *w = iface->global->ifaces; w; w = w->next) {
        const wpa_network *s = w->current_ssid;
        if (s != nullptr && s->p2p_group && s->mode == SUPP_MODE_INFRA &&
            memcmp(s->go_p2p_dev_addr, go_dev_addr, 6) == 0)
            return 1;
    }
    return 0;
}

int hook_other_iface_active(void *ctx) {
    wpa_iface *iface = owner(ctx);
    // Only interfaces other than this one count, and only in a state past WPA_ASSOCIATED; an
    // interface still associating does not.
    for (wpa_iface *w = iface->global->ifaces; w; w = w->next)
        if (w != iface && w->wpa_state > WPA_ASSOCIATED) return 1;
    return 0;
}

int hook_operation_pending(void *ctx) {
    return supp_p2p_in_progress(owner(ctx));
}

// No back end offers a preferred frequency list.
int hook_preferred_freqs(void *, int, unsigned int *, unsigned int *) {
    return -1;
}

} // namespace

// Appends the WPS element of a P2P probe request. It returns 0, or -1 when the element cannot be
// made or does not fit, in which case the caller drops the scan.
int supp_p2p_put_probe_wps_ie(wpa_iface *iface, p2p_module *p2p, wpa_buf *ies, uint16_t pw_id,
                              unsigned int num_req_dev_types, const uint8_t *req_dev_types) {
    // Readers keep ten requested device types; more would not be seen.
    if (req_dev_types == nullptr)
        num_req_dev_types = 0;
    else if (num_req_dev_types > 10)
        num_req_dev_types = 10;
    if (iface->wps != nullptr) {
        // This device described as in its other probe requests, asking for nothing: the
        // device data, and the types the find looks for in the same element.
        wpa_buf *wps = wps_make_probe_request_ie(
            pw_id, &iface->wps->dev, iface->wps->uuid, WPS_REQ_ENROLLEE_INFO, num_req_dev_types,
            reinterpret_cast<const uint8_t(*)[WPS_DEV_TYPE_LEN]>(req_dev_types));
        // The WPS element is built apart and copied in only when ies has the room; otherwise
        // nothing is added.
        const bool fits = wps != nullptr && wpa_buf_tailroom(ies) >= wpa_buf_len(wps);
        if (fits) wpa_buf_put_buf(ies, wps);
        wpa_buf_free(wps);
        return fits ? 0 : -1;
    }
    // The module's short element; the requested device types follow in a second WPS
    // element (receivers join the WPS elements of a frame).
    if (p2p_build_wps_ie(p2p, ies, pw_id, false) < 0) return -1;
    if (num_req_dev_types == 0) return 0;
    // Each type takes 12 bytes (2 type, 2 length, 8 value) after 2 header and 4 prefix bytes.
    // Example: three types need 42 bytes and the length byte is 40. The cap of 10 keeps the length
    // byte at most 124.
    if (wpa_buf_tailroom(ies) < 6 + 12 * num_req_dev_types) return -1;
    wpa_buf_put_u8(ies, 221);
    wpa_buf_put_u8(ies, static_cast<uint8_t>(4 + 12 * num_req_dev_types));
    static const uint8_t wps_oui[4] = {0x00, 0x50, 0xf2, 0x04};
    wpa_buf_put_data(ies, wps_oui, 4);
    for (unsigned int i = 0; i < num_req_dev_types; i++) {
        wpa_buf_put_be16(ies, 0x106a);
        wpa_buf_put_be16(ies, 8);
        wpa_buf_put_data(ies, req_dev_types + 8 * i, 8);
    }
    return 0;
}

// Returns the module's own operation code first; with none it falls back to a group formation that
// waits for P2P.
int supp_p2p_in_progress(wpa_iface *iface) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return 0;
    // "P2P_SET disabled" is kept by the interface that runs P2P management.
    const wpa_iface *dev = iface->global->p2p_init_iface != nullptr ? iface->global->p2p_init_iface : iface;
    if (dev->conf->p2p_disabled) return 0;
    if (const int op = p2p_operation_in_progress(p2p)) return op;
    return supp_p2p_formation_pending(iface);
}

// The per-interface discovery state is made zeroed on first need, so every flag starts false and
// no work is linked. With make false, null means none exists.
supp_p2p_disc *supp_p2p_disc_of(wpa_iface *iface, bool make) {
    if (iface->p2p_disc == nullptr && make)
        iface->p2p_disc = static_cast<supp_p2p_disc *>(os_zalloc(sizeof(supp_p2p_disc)));
    return iface->p2p_disc;
}

// Called while a module configuration is being built; the module calls these hooks with the
// interface as ctx.
void supp_p2p_disc_set_hooks(p2p_module_config *cfg) {
    p2p_hooks &h = cfg->hooks;
    h.debug_text = hook_debug_text;
    h.start_scan = hook_start_scan;
    h.send_probe_response = hook_send_probe_response;
    h.tx_action = hook_tx_action;
    h.action_tx_done = hook_action_tx_done;
    h.start_listen = hook_start_listen;
    h.stop_listen = hook_stop_listen;
    h.device_found = hook_device_found;
    h.device_lost = hook_device_lost;
    h.find_stopped = hook_find_stopped;
    h.connected_to_go = hook_connected_to_go;
    h.other_iface_active = hook_other_iface_active;
    h.operation_pending = hook_operation_pending;
    h.preferred_freqs = hook_preferred_freqs;
    h.group_noa = supp_p2p_hook_group_noa;
    h.presence_response = supp_p2p_hook_presence_response;
}

// For the rest of the P2P code: ends a running send-action work as the module's exchange would.
void supp_p2p_end_send_action(wpa_iface *iface) {
    end_send_action_work(iface);
}

// Called when a find is cancelled during its scan: the results of that scan will only end the work
// and report the scan done, not feed peers.
void supp_p2p_drop_scan_results(wpa_iface *iface) {
    if (iface->scan_res_handler == scan_res_handler) iface->scan_res_handler = scan_done_handler;
}

// Ordered so that no timer or work outlives the state: the wait timer and the long listen go
// first, then every P2P radio work, then the scan handlers of this file, and the per-interface
// state is freed last because the works' callbacks look it up.
void supp_p2p_disc_teardown(wpa_iface *iface) {
    eloop_cancel_timeout(action_wait_done, iface, nullptr);
    supp_p2p_long_listen_teardown(iface);
    radio_remove_works(iface, "p2p-scan", 0);
    radio_remove_works(iface, "p2p-listen", 0);
    radio_remove_works(iface, "p2p-send-action", 0);
    if (iface->scan_res_handler == scan_res_handler || iface->scan_res_handler == scan_done_handler)
        iface->scan_res_handler = nullptr;
    offchannel_deinit(iface);
    free(iface->p2p_disc);
    iface->p2p_disc = nullptr;
}

// Any remain-on-channel start, also one of the off-channel sender, sets off_channel_freq. The
// module hears of a listen only when the frequency matches the one the listen work requested.
void supp_p2p_remain_on_channel_started(wpa_iface *iface, unsigned int freq, unsigned int duration) {
    supp_p2p_disc *d = supp_p2p_disc_of(iface, false);
    if (d == nullptr) return;
    d->off_channel_freq = freq;
    p2p_module *p2p = module(iface);
    if (p2p == nullptr || d->pending_listen_freq == 0 || freq != d->pending_listen_freq) return;
    p2p_listen_started(p2p, freq, duration);
    d->pending_listen_freq = 0;
}

namespace {

// The next step of a long listen: the rest of it, at most the driver's longest stay.
void continue_long_listen(wpa_iface *iface, const supp_p2p_disc *d, p2p_module *p2p) {
    // Example: 5000 ms left and a driver maximum of 1000 ms gives a 1000 ms listen. A maximum of 0
    // leaves the whole remainder.
    unsigned int ms = d->pending_long_listen_ms;
    if (iface->max_remain_on_chan != 0 && ms > iface->max_remain_on_chan) ms = iface->max_remain_on_chan;
    wpa_msg_iface(iface, MSG_DEBUG, "P2P: continuing long Listen state (%u ms left)",
                  d->pending_long_listen_ms);
    p2p_listen(p2p, ms);
}

} // namespace

// The stay ended: the listen work ends first, because hook_start_listen refuses a new listen while
// one is recorded, and every path below may start the next listen.
void supp_p2p_remain_on_channel_ended(wpa_iface *iface, unsigned int freq) {
    supp_p2p_disc *d = supp_p2p_disc_of(iface, false);
    if (d == nullptr) return;
    d->off_channel_freq = 0;
    d->pending_listen_freq = 0;
    end_listen_work(iface);
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return;
    if (d->pending_long_listen_ms > 0) {
        // The stay that ended counts as one full driver maximum. Example: 2500 ms left and a
        // maximum of 1000 leaves 1500; 800 left leaves 0.
        const unsigned int step = iface->max_remain_on_chan;
        d->pending_long_listen_ms = d->pending_long_listen_ms > step ? d->pending_long_listen_ms - step : 0;
    }
    // A group being formed (by a negotiation, an invitation or a join) needs the radio:
    // a long listen ends there rather than go on and hold back its scans.
    if (iface->global->p2p_group_formation != nullptr) supp_p2p_long_listen_teardown(iface);
    if (p2p_listen_ended(p2p, freq) > 0) return; // the module goes on by itself
    if (offchannel_pending_action_tx(iface) != nullptr) {
        // The frame still out keeps the radio; its TX status resumes the long listen.
        d->long_listen_waits_for_tx = d->pending_long_listen_ms > 0;
        return;
    }
    if (d->pending_long_listen_ms > 0) {
        continue_long_listen(iface, d, p2p);
        return;
    }
    p2p_stop_listen_only(p2p);
}

// Goes on only if the last stay ended while a frame was out and listening remained; the flag is
// cleared first, so one TX status resumes it once.
void supp_p2p_action_tx_finished(wpa_iface *iface) {
    supp_p2p_disc *d = supp_p2p_disc_of(iface, false);
    if (d == nullptr || !d->long_listen_waits_for_tx) return;
    d->long_listen_waits_for_tx = false;
    p2p_module *p2p = module(iface);
    if (p2p == nullptr || d->pending_long_listen_ms == 0) return;
    continue_long_listen(iface, d, p2p);
}

// Passes a probe request to the module. The P2P disabled setting is read on the P2P device
// interface when one is set. It returns 1 only when the module answered the request, so the
// access-point code stays silent.
int supp_p2p_handle_probe_request(wpa_iface *iface, const uint8_t *sa, const uint8_t *da,
                                  const uint8_t *bssid, const uint8_t *ie, size_t ie_len, unsigned int freq,
                                  int) {
    p2p_module *p2p = module(iface);
    const wpa_iface *dev = iface != nullptr && iface->p2pdev != nullptr ? iface->p2pdev : iface;
    if (p2p == nullptr || sa == nullptr || dev->conf->p2p_disabled) return 0;
    // A running listen offload is passed to the module with the request.
    const int lo = iface->p2p_disc != nullptr && iface->p2p_disc->lo_started;
    return p2p_rx_probe_request(p2p, sa, da, bssid, ie, ie_len, freq, lo) == P2P_PREQ_PROCESSED ? 1 : 0;
}

bool supp_p2p_rx_mgmt(wpa_iface *iface, const union wpa_event_data *data) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return false;
    const uint8_t *frame = data->rx_mgmt.frame;
    const size_t len = data->rx_mgmt.frame_len;
    // Frames shorter than the 24-byte header, and frames whose type bits are not those of a
    // management frame, are left to others.
    if (frame == nullptr || len < 24 || (frame[0] & 0x0c) != 0) return false;
    const int stype = (frame[0] >> 4) & 0x0f;
    const int freq = data->rx_mgmt.freq;
    // In the header the first address (offset 4) is the receiver, the second (10) the sender and
    // the third (16) the BSSID; the body starts at 24.
    if (stype == 4)
        return supp_p2p_handle_probe_request(iface, frame + 10, frame + 4, frame + 16, frame + 24, len - 24,
                                             static_cast<unsigned int>(freq), data->rx_mgmt.ssi_signal) == 1;
    // An action frame needs its category byte at offset 24; the module gets the bytes after it.
    if (stype != 13 || len < 25) return false;
    const uint8_t category = frame[24];
    if (category != 4 && category != 127) return false;
    p2p_rx_action(p2p, frame + 4, frame + 10, frame + 16, category, frame + 25, len - 25, freq);
    return false; // other handlers (GAS, ...) may still want the frame
}

void supp_p2p_append_scan_ie(wpa_iface *iface, wpa_buf *ies, const int *freqs) {
    p2p_module *p2p = module(iface);
    // The element is added only with P2P_SCAN_IE_ROOM bytes free, so a full buffer is left as is
    // and not cut short.
    if (p2p == nullptr || iface->conf->p2p_disabled || wpa_buf_tailroom(ies) < P2P_SCAN_IE_ROOM) return;
    p2p_scan_ie(p2p, ies, nullptr, wpa_get_bands_for_freqs(iface, freqs));
}

void supp_p2p_record_best_channels(wpa_iface *iface, int freq_24, int freq_5, int freq_overall) {
    p2p_module *p2p = module(iface);
    if (p2p != nullptr) p2p_set_best_channels(p2p, freq_24, freq_5, freq_overall);
}

// Only a completed connection on a P2P client network turns reports on, and the flag is set only
// when the driver accepted it, so the switch-off below undoes only what was turned on.
void supp_p2p_cli_probe_state(wpa_iface *iface, int state) {
    const wpa_driver_ops *drv = iface->driver;
    supp_p2p_disc *d = supp_p2p_disc_of(iface, false);
    if (state == WPA_COMPLETED) {
        const wpa_network *cur = iface->current_ssid;
        if (!iface->conf->p2p_cli_probe || cur == nullptr || cur->mode != SUPP_MODE_INFRA || !cur->p2p_group)
            return;
        d = supp_p2p_disc_of(iface, true);
        if (d == nullptr || d->cli_probe_reporting || drv == nullptr || drv->probe_req_report == nullptr)
            return;
        if (drv->probe_req_report(iface->drv_priv, 1) == 0) d->cli_probe_reporting = true;
        return;
    }
    if (d == nullptr || !d->cli_probe_reporting) return;
    d->cli_probe_reporting = false;
    // A listen on this interface still wants the reports.
    if (!d->probe_req_reporting && drv != nullptr && drv->probe_req_report != nullptr)
        drv->probe_req_report(iface->drv_priv, 0);
}

void supp_p2p_iface_disabled(wpa_iface *iface) {
    p2p_module *p2p = module(iface);
    // Only the interface that runs P2P management scans for a find, so other interfaces leave the
    // module alone.
    if (p2p == nullptr || iface->global->p2p_init_iface != iface) return;
    // The search would wait for results of a scan that no longer comes.
    if (p2p_module_state(p2p) == P2P_SEARCH) p2p_stop_find(p2p);
}

namespace {

// The driver's new list of frequencies to avoid replaces the P2P one; true when it changed.
bool take_avoid_list(wpa_global *global, const freq_range *range, unsigned int num) {
    // Returns false without change when the new list equals the current one byte for byte (so no
    // channel refresh follows), and also when the copy cannot be allocated, which keeps the old
    // list.
    freq_range_list &cur = global->p2p_go_avoid_freq;
    // A null range is treated as an empty list, so a driver that clears its list frees the stored
    // one.
    if (range == nullptr) num = 0;
    if (cur.num == num && (num == 0 || memcmp(cur.range, range, num * sizeof(freq_range)) == 0)) return false;
    freq_range *copy = nullptr;
    if (num > 0) {
        copy = static_cast<freq_range *>(malloc(num * sizeof(freq_range)));
        if (copy == nullptr) return false;
        memcpy(copy, range, num * sizeof(freq_range));
    }
    free(cur.range);
    cur.range = copy;
    cur.num = num;
    return true;
}

} // namespace

// Feeds driver events to the module. The unavailable interface is handled before the data check
// because that event carries no data; the other events are ignored with null data.
void supp_p2p_event(wpa_iface *iface, wpa_event_type event, union wpa_event_data *data) {
    p2p_module *p2p = module(iface);
    if (p2p == nullptr) return;
    // The interface is gone for P2P: its group goes (the event carries no data).
    if (event == EVENT_INTERFACE_UNAVAILABLE) {
        supp_p2p_on_interface_unavailable(iface);
        return;
    }
    if (data == nullptr) return;
    switch (event) {
    case EVENT_BEST_CHANNEL:
        supp_p2p_record_best_channels(iface, data->best_chan.freq_24, data->best_chan.freq_5,
                                      data->best_chan.freq_overall);
        break;
    case EVENT_AVOID_FREQUENCIES:
        if (take_avoid_list(iface->global, data->avoid_freqs.range, data->avoid_freqs.num))
            supp_p2p_refresh_channel_list(iface, SUPP_P2P_CHAN_UPDATE_AVOID);
        break;
    case EVENT_P2P_LO_STOP:
        // The driver ended the listen offload by itself; clearing the flag lets a new offload
        // start and stops passing it with probe requests.
        if (iface->p2p_disc != nullptr) iface->p2p_disc->lo_started = 0;
        break;
    default:
        break;
    }
}

// The supplicant's 10-second periodic timer ages the peer table.
void supp_p2p_expire_peers(wpa_global *global) {
    // Does nothing while the global has no P2P module.
    if (global->p2p != nullptr) p2p_expire_stale_peers(static_cast<p2p_module *>(global->p2p));
}
