// GAS frame builders and the bounded parse of a received GAS frame's fixed part. All
// numbers little-endian; category 4 is public action.
#include "wireless/core/gas.h"

#include "wireless/core/wpabuf.h"

#include <cstring>

namespace {

// The three constants are the only values this file compares against or writes for the category,
// the element id and the advertisement protocol id.
constexpr uint8_t WLAN_ACTION_PUBLIC = 4;
constexpr uint8_t WLAN_EID_ADV_PROTO = 108;
constexpr uint8_t ADV_PROTO_ANQP = 0;

// Writes the low byte first, so 0x1234 becomes the bytes 34 12.
void put_le16(wpa_buf *buf, uint16_t v) {
    wpa_buf_put_u8(buf, static_cast<uint8_t>(v));
    wpa_buf_put_u8(buf, static_cast<uint8_t>(v >> 8));
}

// Reads two bytes, so the caller must check that both lie inside the frame.
uint16_t get_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Every frame starts with the same 3 bytes: category, action and token. The 100 spare bytes cover
// the fixed fields that the callers append, which are at most 14 bytes. A failed allocation
// returns null, and every builder passes that null on.
wpa_buf *gas_build(size_t size, uint8_t action, uint8_t token) {
    wpa_buf *buf = wpa_buf_alloc(100 + size);
    if (buf == nullptr) return nullptr;
    wpa_buf_put_u8(buf, WLAN_ACTION_PUBLIC);
    wpa_buf_put_u8(buf, action);
    wpa_buf_put_u8(buf, token);
    return buf;
}

// Appends 4 bytes: the element id, a body length of 2, the query response info byte and the
// protocol id.
void add_adv_proto(wpa_buf *buf, uint8_t query_resp_info) {
    wpa_buf_put_u8(buf, WLAN_EID_ADV_PROTO);
    wpa_buf_put_u8(buf, 2);
    wpa_buf_put_u8(buf, query_resp_info);
    wpa_buf_put_u8(buf, ADV_PROTO_ANQP);
}

// Status and delay follow the 3-byte header, so a response's fixed part ends at offset 7.
wpa_buf *build_resp(uint8_t token, uint16_t status, uint16_t delay, size_t size) {
    wpa_buf *buf = gas_build(size, WLAN_PA_GAS_INITIAL_RESP, token);
    if (buf == nullptr) return nullptr;
    put_le16(buf, status);
    put_le16(buf, delay);
    return buf;
}

} // namespace

wpa_buf *gas_build_initial_req(uint8_t dialog_token, size_t size) {
    return gas_build(size, WLAN_PA_GAS_INITIAL_REQ, dialog_token);
}

wpa_buf *gas_build_comeback_req(uint8_t dialog_token) {
    return gas_build(0, WLAN_PA_GAS_COMEBACK_REQ, dialog_token);
}

wpa_buf *gas_build_initial_resp(uint8_t dialog_token, uint16_t status_code, uint16_t comeback_delay,
                                size_t size) {
    return build_resp(dialog_token, status_code, comeback_delay, size);
}

wpa_buf *gas_anqp_build_initial_req(uint8_t dialog_token, size_t size) {
    // The extra 4 bytes are for the Advertisement Protocol element. The 2-byte length field after
    // it, at offset 7, fits in the 100 spare bytes.
    wpa_buf *buf = gas_build_initial_req(dialog_token, 4 + size);
    if (buf == nullptr) return nullptr;
    add_adv_proto(buf, 0);
    wpa_buf_put(buf, 2); // query length, set by gas_anqp_set_len
    return buf;
}

wpa_buf *gas_anqp_build_initial_resp(uint8_t dialog_token, uint16_t status_code, uint16_t comeback_delay,
                                     size_t size) {
    wpa_buf *buf = build_resp(dialog_token, status_code, comeback_delay, 4 + size);
    if (buf == nullptr) return nullptr;
    add_adv_proto(buf, 0x7f);
    wpa_buf_put(buf, 2); // response length
    return buf;
}

wpa_buf *gas_anqp_build_comeback_resp(uint8_t dialog_token, uint16_t status_code, uint8_t frag_id,
                                      uint8_t more, uint16_t comeback_delay, size_t size) {
    wpa_buf *buf = gas_build(size + 6 + 4, WLAN_PA_GAS_COMEBACK_RESP, dialog_token);
    if (buf == nullptr) return nullptr;
    put_le16(buf, status_code);
    // The fragment id keeps its low 7 bits and the top bit carries the more flag. For example,
    // frag_id 3 with more set gives 0x83, and frag_id 0x85 loses its top bit.
    wpa_buf_put_u8(buf, static_cast<uint8_t>((frag_id & 0x7f) | (more ? 0x80 : 0)));
    put_le16(buf, comeback_delay);
    add_adv_proto(buf, 0x7f);
    wpa_buf_put(buf, 2); // response length
    return buf;
}

// Byte 1 is the action, and each offset is where that action's 2-byte length field sits. An
// initial request has a 3-byte header plus a 4-byte element. An initial response adds status and
// delay, and a comeback response also adds the fragment byte. For example, an initial request
// carrying a 10-byte query has a total length of 19, so the field becomes 19 - 7 - 2 = 10.
void gas_anqp_set_len(wpa_buf *buf) {
    if (buf == nullptr || wpa_buf_len(buf) < 2) return;
    size_t offset;
    switch (wpa_buf_head(buf)[1]) {
    case WLAN_PA_GAS_INITIAL_REQ:
        offset = 3 + 4;
        break;
    case WLAN_PA_GAS_INITIAL_RESP:
        offset = 7 + 4;
        break;
    case WLAN_PA_GAS_COMEBACK_RESP:
        offset = 8 + 4;
        break;
    default:
        return;
    }
    if (wpa_buf_len(buf) < offset + 2) return;
    const size_t len = wpa_buf_len(buf) - offset - 2;
    uint8_t *pos = wpa_buf_mhead(buf) + offset;
    pos[0] = static_cast<uint8_t>(len);
    pos[1] = static_cast<uint8_t>(len >> 8);
}

// The element is finished in three steps: call this, append the element body, then pass the
// returned pointer to gas_anqp_set_element_len.
uint8_t *gas_anqp_add_element(wpa_buf *buf, uint16_t info_id) {
    put_le16(buf, info_id);
    return static_cast<uint8_t *>(wpa_buf_put(buf, 2));
}

void gas_anqp_set_element_len(wpa_buf *buf, uint8_t *len_pos) {
    const uint8_t *end = wpa_buf_head(buf) + wpa_buf_len(buf);
    // The 2 subtracted here are the length field itself. For example, a 5-byte body gives end -
    // len_pos = 7 and a length of 5.
    const size_t len = static_cast<size_t>(end - len_pos) - 2;
    len_pos[0] = static_cast<uint8_t>(len);
    len_pos[1] = static_cast<uint8_t>(len >> 8);
}

// The output is cleared before any check, so out must not be null. On failure, every field that
// was not filled stays zero or null.
int gas_parse(const uint8_t *body, size_t len, gas_frame *out) {
    memset(out, 0, sizeof(*out));
    if (body == nullptr || len < 3 || body[0] != WLAN_ACTION_PUBLIC) return -1;
    out->action = body[1];
    out->dialog_token = body[2];
    const uint8_t *pos = body + 3;
    const uint8_t *end = body + len;
    switch (out->action) {
    // A comeback request has no fields after the token, so adv_proto and payload stay null.
    case WLAN_PA_GAS_COMEBACK_REQ:
        return 0;
    case WLAN_PA_GAS_INITIAL_REQ:
        break;
    case WLAN_PA_GAS_INITIAL_RESP:
        if (end - pos < 4) return -1;
        out->status_code = get_le16(pos);
        out->comeback_delay = get_le16(pos + 2);
        pos += 4;
        break;
    case WLAN_PA_GAS_COMEBACK_RESP:
        if (end - pos < 5) return -1;
        out->status_code = get_le16(pos);
        out->frag_id = pos[2] & 0x7f;
        out->more_frags = (pos[2] & 0x80) ? 1 : 0;
        out->comeback_delay = get_le16(pos + 3);
        pos += 5;
        break;
    default:
        return -1;
    }
    // A response with a comeback delay and nothing else is complete as it is.
    if (pos == end && out->action != WLAN_PA_GAS_INITIAL_REQ) return 0;
    // The element header needs 2 bytes and the id must be 108. The element's own length must also
    // fit in what remains of the frame.
    if (end - pos < 2 || pos[0] != WLAN_EID_ADV_PROTO || pos[1] > end - pos - 2) return -1;
    out->adv_proto = pos + 2;
    out->adv_proto_len = pos[1];
    pos += 2 + pos[1];
    // The payload length must fit in the rest of the frame. Any bytes after the payload are
    // accepted and ignored. For example, a 5-byte payload at the end gives payload_len 5.
    if (end - pos < 2) return -1;
    const uint16_t plen = get_le16(pos);
    pos += 2;
    if (plen > end - pos) return -1;
    out->payload = pos;
    out->payload_len = plen;
    return 0;
}
