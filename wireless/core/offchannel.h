// Off-channel action frames: one frame at a time per interface, sent straight through the
// driver when it can transmit off-channel, otherwise after asking it to remain on the
// target channel. The TX status comes back through the callback given with the frame.
#pragma once

#include "wireless/core/driver.h"

#include <cstddef>
#include <cstdint>

struct wpa_iface;
struct wpa_buf;

// TX results.
enum offchannel_tx_result : int {
    OFFCHANNEL_SEND_ACTION_SUCCESS = 0,
    OFFCHANNEL_SEND_ACTION_NO_ACK = 1,
    OFFCHANNEL_SEND_ACTION_FAILED = 2,
};

using offchannel_tx_cb = void (*)(wpa_iface *iface, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                                  const uint8_t *bssid, const uint8_t *data, size_t data_len, int result);

// 0 when the frame was sent or scheduled, -1 otherwise. A frequency of 0 is the current
// channel; wait_time is in milliseconds.
int offchannel_send_action(wpa_iface *iface, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                           const uint8_t *bssid, const uint8_t *buf, size_t len, unsigned int wait_time,
                           offchannel_tx_cb tx_cb, int no_cck);
// Ends the off-channel operation: the pending frame is dropped and the driver's wait or
// remain-on-channel cancelled.
void offchannel_send_action_done(wpa_iface *iface);
// The pending frame body, or none.
const wpa_buf *offchannel_pending_action_tx(wpa_iface *iface);
// Drops the pending frame without telling the driver.
void offchannel_clear_pending_action_tx(wpa_iface *iface);
// The frequency the driver said it remains on (0 when none).
unsigned int offchannel_current_freq(wpa_iface *iface);

// Driver events.
void offchannel_send_action_tx_status(wpa_iface *iface, const uint8_t *dst, const uint8_t *data,
                                      size_t data_len, int result);
void offchannel_remain_on_channel_cb(wpa_iface *iface, unsigned int freq, unsigned int duration);
void offchannel_cancel_remain_on_channel_cb(wpa_iface *iface, unsigned int freq);
// The dispatcher's entry for TX status and remain-on-channel start and end.
void supp_offchannel_event(wpa_iface *iface, wpa_event_type event, union wpa_event_data *data);

// Interface teardown: the pending frame and the sending timeout go.
void offchannel_deinit(wpa_iface *iface);
