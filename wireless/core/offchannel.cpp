// The off-channel action sender: the pending frame, the choice between the driver's
// off-channel transmission and remain-on-channel, the sending step, the TX status match
// and the end of the operation.
#include "wireless/core/offchannel.h"

#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_glue.h"

#include <cstdlib>
#include <cstring>

struct offchannel_state {
    wpa_buf *pending; // the frame body
    uint8_t dst[6], src[6], bssid[6];
    unsigned int freq;
    int no_cck;
    offchannel_tx_cb cb;
    bool without_roc; // sent with the driver's off-channel transmission
    bool send_now;
    unsigned int off_channel_freq;     // the driver reported remain-on-channel started here
    unsigned int roc_waiting_drv_freq; // a remain-on-channel request waits for the driver
};

namespace {

// Allocates the state lazily and zero-filled, only when make is set. All-zero state means no
// pending frame and no channel known or requested. Callers that pass false only read or clear, so
// they get null when nothing was ever sent.
offchannel_state *state(wpa_iface *iface, bool make) {
    if (iface->offchannel == nullptr && make)
        iface->offchannel = static_cast<offchannel_state *>(os_zalloc(sizeof(offchannel_state)));
    return iface->offchannel;
}

bool same_addr(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, 6) == 0;
}

// The interface that owns the source address.
wpa_iface *owning_iface(wpa_iface *iface, const uint8_t *src) {
    // The source address picks the interface the driver call goes through. Another interface in
    // the global list that owns src wins. When none does, iface itself is used.
    if (!same_addr(src, iface->own_addr)) {
        for (wpa_iface *w = iface->global != nullptr ? iface->global->ifaces : nullptr; w; w = w->next)
            if (same_addr(src, w->own_addr)) return w;
        return iface;
    }
    // A dedicated P2P device beside an access point with the same address: public action
    // frames stay here, the others go through the access point's interface.
    if (iface->p2p_mgmt && iface->parent != nullptr && iface->parent->ap_iface != nullptr &&
        same_addr(iface->parent->own_addr, iface->own_addr)) {
        // The body's first byte decides the route. The pending frame is read here, so the answer
        // depends on whether a frame is still held when this runs.
        const offchannel_state *st = iface->offchannel;
        if (st != nullptr && st->pending != nullptr && wpa_buf_len(st->pending) > 0 &&
            wpa_buf_head(st->pending)[0] == 4)
            return iface;
        return iface->parent;
    }
    return iface;
}

int drv_send_action(wpa_iface *w, unsigned int freq, unsigned int wait, const offchannel_state *st) {
    // A driver without the operation counts as a failure (-1), the same as a failed call.
    if (w->driver == nullptr || w->driver->send_action == nullptr) return -1;
    return w->driver->send_action(w->drv_priv, freq, wait, st->dst, st->src, st->bssid,
                                  wpa_buf_head(st->pending), wpa_buf_len(st->pending), st->no_cck);
}

int drv_remain_on_channel(wpa_iface *w, unsigned int freq, unsigned int duration) {
    if (w->driver == nullptr || w->driver->remain_on_channel == nullptr) return -1;
    return w->driver->remain_on_channel(w->drv_priv, freq, duration);
}

void drv_cancel_remain_on_channel(wpa_iface *w) {
    if (w->driver != nullptr && w->driver->cancel_remain_on_channel != nullptr)
        w->driver->cancel_remain_on_channel(w->drv_priv);
}

// Frees the pending frame and hands the result to its callback.
void finish(wpa_iface *iface, int result) {
    // A second call, or a call after the frame was dropped, does nothing, so a result reaches the
    // callback at most once per frame.
    offchannel_state *st = iface->offchannel;
    if (st == nullptr || st->pending == nullptr) return;
    wpa_buf *frame = st->pending;
    // The slot is cleared and the addresses copied before the callback runs. The callback may then
    // queue a new frame with offchannel_send_action, which overwrites st, while this frame and
    // these copies stay valid until the frame is freed below.
    st->pending = nullptr;
    uint8_t dst[6], src[6], bssid[6];
    memcpy(dst, st->dst, 6);
    memcpy(src, st->src, 6);
    memcpy(bssid, st->bssid, 6);
    const offchannel_tx_cb cb = st->cb;
    if (cb != nullptr) cb(iface, st->freq, dst, src, bssid, wpa_buf_head(frame), wpa_buf_len(frame), result);
    wpa_buf_free(frame);
}

// Runs from the zero-delay timeout (timeout_ctx is iface, non-null) or directly from the
// remain-on-channel start (timeout_ctx null). Frames handed to the driver's own off-channel
// transmission are never sent from here.
void send_action_cb(void *eloop_ctx, void *timeout_ctx) {
    auto *iface = static_cast<wpa_iface *>(eloop_ctx);
    const bool from_timeout = timeout_ctx != nullptr;
    offchannel_state *st = iface->offchannel;
    if (st == nullptr || st->pending == nullptr || st->without_roc) return;
    const bool now = st->send_now;
    st->send_now = false;
    wpa_iface *w = owning_iface(iface, st->src);
    // Sends once the driver is on the target channel, or when the target is the current channel
    // (0) or the owning interface's associated channel. st->freq keeps the caller's value, so a
    // frame for the associated channel arrives here with that frequency and not 0.
    if (st->off_channel_freq == st->freq || st->freq == 0 ||
        st->freq == static_cast<unsigned int>(w->assoc_freq)) {
        wpa_msg_iface(iface, MSG_DEBUG,
                      "Off-channel: sending pending action frame to %02x:%02x:%02x:%02x:%02x:%02x",
                      st->dst[0], st->dst[1], st->dst[2], st->dst[3], st->dst[4], st->dst[5]);
        if (drv_send_action(w, st->freq, 0, st) < 0) {
            wpa_msg_iface(iface, MSG_DEBUG, "Off-channel: failed to send the pending action frame");
            finish(iface, OFFCHANNEL_SEND_ACTION_FAILED);
        }
        return;
    }
    // Covers a frame queued while the driver was on its channel whose remain-on-channel ended
    // before the timeout fired. The new request lasts 200 ms, and the frame goes out when the
    // start event calls back in here.
    if (from_timeout && now && st->off_channel_freq == 0) {
        // The channel was given up meanwhile: ask for it again.
        if (drv_remain_on_channel(w, st->freq, 200) == 0) st->roc_waiting_drv_freq = st->freq;
    }
}

} // namespace

int offchannel_send_action(wpa_iface *iface, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                           const uint8_t *bssid, const uint8_t *buf, size_t len, unsigned int wait_time,
                           offchannel_tx_cb tx_cb, int no_cck) {
    // Only one frame is held per interface. A new call replaces any earlier pending frame, and the
    // dropped frame's callback is never called.
    offchannel_state *st = state(iface, true);
    if (st == nullptr) return -1;
    wpa_buf *copy = wpa_buf_alloc_copy(buf, len);
    if (copy == nullptr) return -1;
    st->cb = tx_cb;
    if (st->pending != nullptr) {
        wpa_msg_iface(iface, MSG_DEBUG, "Off-channel: dropped the earlier pending action frame");
        wpa_buf_free(st->pending);
    }
    st->pending = copy;
    st->without_roc = false;
    memcpy(st->dst, dst, 6);
    memcpy(st->src, src, 6);
    memcpy(st->bssid, bssid, 6);
    st->freq = freq;
    st->no_cck = no_cck;

    wpa_iface *w = owning_iface(iface, src);
    // With driver off-channel TX, nothing waits for a remain-on-channel event. without_roc makes
    // send_action_cb skip the frame and makes offchannel_send_action_done cancel the driver's wait
    // instead.
    if (freq != 0 && (iface->drv_flags & WPA_DRIVER_FLAGS_OFFCHANNEL_TX)) {
        // The driver goes to the channel itself and waits there for the answer.
        const int res = drv_send_action(w, freq, wait_time, st);
        if (res == 0) st->without_roc = true;
        return res < 0 ? -1 : 0;
    }
    // The associated channel counts as the current one, so no remain-on-channel is requested for
    // it.
    if (freq == static_cast<unsigned int>(w->assoc_freq) && freq != 0) freq = 0;
    if (freq == 0 || freq == st->off_channel_freq) {
        st->send_now = true;
        // Any earlier scheduled send is replaced. A zero-delay timeout sends from the event loop
        // instead of inside this call.
        eloop_cancel_timeout(send_action_cb, iface, ELOOP_ALL_CTX);
        eloop_register_timeout(0, 0, send_action_cb, iface, iface);
        return 0;
    }
    // A request for this channel is already outstanding. The start event calls send_action_cb,
    // which sends the new frame.
    if (freq == st->roc_waiting_drv_freq) return 0; // goes out when the driver is there
    // The duration is in ms, defaulting to 20 and capped by the driver's limit. For example,
    // wait_time 0 with max_remain_on_chan 10 gives 10.
    unsigned int duration = wait_time == 0 ? 20 : wait_time;
    if (iface->max_remain_on_chan != 0 && iface->max_remain_on_chan < duration)
        duration = iface->max_remain_on_chan;
    if (drv_remain_on_channel(w, freq, duration) < 0) {
        wpa_msg_iface(iface, MSG_DEBUG, "Off-channel: failed to remain on %u MHz", freq);
        return -1;
    }
    // The driver is asked to move, so the channel it was on no longer counts until the start event
    // reports the new one.
    st->off_channel_freq = 0;
    st->roc_waiting_drv_freq = freq;
    return 0;
}

void offchannel_send_action_done(wpa_iface *iface) {
    offchannel_state *st = iface->offchannel;
    if (st == nullptr) return;
    const bool without_roc = st->without_roc;
    wpa_buf_free(st->pending);
    st->pending = nullptr;
    // Driver off-channel TX ends with the driver's cancel-wait call. Without that call the code
    // falls through to the remain-on-channel cancel below.
    if (without_roc && iface->driver != nullptr && iface->driver->send_action_cancel_wait != nullptr) {
        iface->driver->send_action_cancel_wait(iface->drv_priv);
        st->without_roc = false;
        return;
    }
    if (st->off_channel_freq != 0 || st->roc_waiting_drv_freq != 0) {
        // The pending frame was already cleared above, so owning_iface decides from the source
        // address and the interface setup alone.
        drv_cancel_remain_on_channel(owning_iface(iface, st->src));
        st->off_channel_freq = 0;
        st->roc_waiting_drv_freq = 0;
    }
}

const wpa_buf *offchannel_pending_action_tx(wpa_iface *iface) {
    return iface->offchannel != nullptr ? iface->offchannel->pending : nullptr;
}

void offchannel_clear_pending_action_tx(wpa_iface *iface) {
    offchannel_state *st = iface->offchannel;
    if (st == nullptr) return;
    wpa_buf_free(st->pending);
    st->pending = nullptr;
}

unsigned int offchannel_current_freq(wpa_iface *iface) {
    return iface->offchannel != nullptr ? iface->offchannel->off_channel_freq : 0;
}

void offchannel_send_action_tx_status(wpa_iface *iface, const uint8_t *dst, const uint8_t *data,
                                      size_t data_len, int result) {
    offchannel_state *st = iface->offchannel;
    if (st == nullptr || st->pending == nullptr || dst == nullptr) return;
    if (!same_addr(dst, st->dst)) return;
    // Only the status of the very frame that is pending ends it.
    if (data == nullptr || data_len < 24 || data_len - 24 != wpa_buf_len(st->pending) ||
        memcmp(data + 24, wpa_buf_head(st->pending), data_len - 24) != 0)
        return;
    finish(iface, result);
    // Runs after finish, so the P2P code sees no pending frame.
    supp_p2p_action_tx_finished(iface);
}

void offchannel_remain_on_channel_cb(wpa_iface *iface, unsigned int freq, unsigned int) {
    // Kept even without a pending frame: a frame for this channel may follow while the
    // driver stays here (a P2P listen).
    offchannel_state *st = state(iface, true);
    if (st == nullptr) return;
    st->off_channel_freq = freq;
    // off_channel_freq and roc_waiting_drv_freq are never both set by the code here: the start
    // event moves the frequency from waiting to current.
    st->roc_waiting_drv_freq = 0;
    send_action_cb(iface, nullptr);
}

void offchannel_cancel_remain_on_channel_cb(wpa_iface *iface, unsigned int) {
    offchannel_state *st = state(iface, false);
    // Only the channel is forgotten. A pending frame stays, and a later send_action_cb timeout
    // requests the channel again.
    if (st != nullptr) st->off_channel_freq = 0;
}

void supp_offchannel_event(wpa_iface *iface, wpa_event_type event, union wpa_event_data *data) {
    if (data == nullptr) return;
    switch (event) {
    case EVENT_TX_STATUS: {
        const auto &tx = data->tx_status;
        if (tx.type != 0 || tx.stype != 13) break; // action frames only
        offchannel_send_action_tx_status(iface, tx.dst, tx.data, tx.data_len,
                                         tx.ack ? OFFCHANNEL_SEND_ACTION_SUCCESS
                                                : OFFCHANNEL_SEND_ACTION_NO_ACK);
        break;
    }
    case EVENT_REMAIN_ON_CHANNEL:
        // The off-channel state is updated before the P2P code is told, so offchannel_current_freq
        // already reports the new channel there.
        offchannel_remain_on_channel_cb(iface, data->remain_on_channel.freq,
                                        data->remain_on_channel.duration);
        supp_p2p_remain_on_channel_started(iface, data->remain_on_channel.freq,
                                           data->remain_on_channel.duration);
        break;
    case EVENT_CANCEL_REMAIN_ON_CHANNEL:
        offchannel_cancel_remain_on_channel_cb(iface, data->remain_on_channel.freq);
        supp_p2p_remain_on_channel_ended(iface, data->remain_on_channel.freq);
        break;
    default:
        break;
    }
}

void offchannel_deinit(wpa_iface *iface) {
    // Cancelled first so that no queued send_action_cb runs for this interface after its state is
    // gone.
    eloop_cancel_timeout(send_action_cb, iface, ELOOP_ALL_CTX);
    offchannel_state *st = iface->offchannel;
    if (st == nullptr) return;
    wpa_buf_free(st->pending);
    free(st);
    iface->offchannel = nullptr;
}
