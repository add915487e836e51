// The EAP-WSC framing shared by the peer and the server method: the WSC payload inside
// the expanded EAP header (op code, flags, optional Message Length, message bytes), the
// reassembly of received fragments and the cutting of outgoing messages into fragments.
#pragma once

#include "wireless/eap/eap_wsc_run.h"

#include <cstddef>
#include <cstdint>

struct wpa_buf;

constexpr int EAP_VENDOR_WFA = 0x00372A;
constexpr uint32_t EAP_VENDOR_TYPE_WSC = 1;
constexpr uint8_t WSC_FLAGS_MF = 0x01; // more fragments follow
constexpr uint8_t WSC_FLAGS_LF = 0x02; // Message Length field present
// The largest message either side reassembles.
constexpr size_t WSC_MAX_MSG_LEN = 50000;
constexpr int WSC_FRAGMENT_SIZE_DEFAULT = 1400;
// The smallest fragment size that still carries a message byte after the op code, the
// flags and the Message Length.
constexpr int WSC_FRAGMENT_SIZE_MIN = 5;

// The WSC payload of one EAP message.
struct eap_wsc_frame {
    uint8_t op;
    uint8_t flags;
    const uint8_t *data; // the message bytes of this fragment
    size_t len;
    size_t msg_len; // the announced total (flag LF), else 0
};

enum eap_wsc_parse_result { WSC_PARSE_OK = 0, WSC_PARSE_NOT_WSC = -1, WSC_PARSE_BAD_LENGTH = -2 };
// Splits a WSC message: not an expanded WSC payload of at least 2 bytes gives
// WSC_PARSE_NOT_WSC; a Message Length that is missing its 2 bytes, below this fragment's
// data or above WSC_MAX_MSG_LEN gives WSC_PARSE_BAD_LENGTH.
eap_wsc_parse_result eap_wsc_parse(const wpa_buf *msg, eap_wsc_frame *f);

// A message being reassembled from fragments.
struct eap_wsc_reassembly {
    wpa_buf *buf; // null while no fragmented message is open
    uint8_t op;   // the op code of its first fragment
};

enum eap_wsc_collect_result {
    WSC_COLLECT_MORE,      // stored; more fragments follow
    WSC_COLLECT_COMPLETE,  // *msg holds the whole message
    WSC_COLLECT_MISMATCH,  // op code differs from the first fragment's
    WSC_COLLECT_OVERFLOW,  // more bytes than the first fragment announced
    WSC_COLLECT_NO_LENGTH, // a first fragment with more to come but no Message Length
    WSC_COLLECT_NO_MEMORY,
};
// Adds one received fragment. On WSC_COLLECT_COMPLETE the caller owns *msg. Mismatch and
// no-length leave an open reassembly as it was; overflow drops it.
eap_wsc_collect_result eap_wsc_collect(eap_wsc_reassembly *r, const eap_wsc_frame *f, wpa_buf **msg);
void eap_wsc_reassembly_clear(eap_wsc_reassembly *r);

// An outgoing message and how much of it went out.
struct eap_wsc_outgoing {
    wpa_buf *buf; // null while nothing is pending
    uint8_t op;
    size_t sent;
};
// The next fragment of the pending message as an EAP message of the given code and
// identifier: the rest when it fits with 2 header bytes into frag_size; otherwise the
// first fragment carries frag_size - 4 bytes with flags MF|LF and the total length, later
// ones frag_size - 2 bytes with MF. Frees the message once its last byte is out
// (*last := true). frag_size must be at least WSC_FRAGMENT_SIZE_MIN.
wpa_buf *eap_wsc_build_fragment(eap_wsc_outgoing *out, size_t frag_size, uint8_t code, uint8_t id,
                                bool *last);
void eap_wsc_outgoing_clear(eap_wsc_outgoing *out);
// A message of op code only (WSC_Start, WSC_FRAG_ACK), flags 0.
wpa_buf *eap_wsc_build_op(uint8_t code, uint8_t id, uint8_t op);
