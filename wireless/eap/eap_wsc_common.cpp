/*
 * Builds and reads the WSC payload inside expanded EAP messages, and moves whole messages across
 * it in fragments. eap_wsc_parse turns one received message into an eap_wsc_frame whose data
 * points into that message. eap_wsc_collect then either returns the frame's bytes as a whole
 * message or appends them to an eap_wsc_reassembly, which stays open until a fragment arrives
 * without MF. To send, the caller stores a whole message in an eap_wsc_outgoing and calls
 * eap_wsc_build_fragment once per request until *last is set; the record keeps the offset between
 * calls.
 */
#include "wireless/eap/eap_wsc_common.h"

#include "wireless/common/eap_common.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"

namespace {

// One pointer shared by the whole process and read by every method instance, with no locking here.
const eap_wsc_run_ops *bound_run;

} // namespace

void eap_wsc_bind_run(const eap_wsc_run_ops *ops) {
    bound_run = ops;
}

const eap_wsc_run_ops *eap_wsc_run_binding() {
    return bound_run;
}

eap_wsc_parse_result eap_wsc_parse(const wpa_buf *msg, eap_wsc_frame *f) {
    size_t len = 0;
    const uint8_t *pos = eap_hdr_validate(EAP_VENDOR_WFA, EAP_VENDOR_TYPE_WSC, msg, &len);
    if (pos == nullptr || len < 2) return WSC_PARSE_NOT_WSC;
    f->op = pos[0];
    f->flags = pos[1];
    pos += 2;
    len -= 2;
    f->msg_len = 0;
    if (f->flags & WSC_FLAGS_LF) {
        if (len < 2) return WSC_PARSE_BAD_LENGTH;
        f->msg_len = wpa_get_be16(pos);
        pos += 2;
        len -= 2;
        // Example: flags LF, Message Length 3000, then 1396 bytes gives len 1396 and msg_len 3000.
        // A length below the bytes already present is refused, and so is one above
        // WSC_MAX_MSG_LEN. This ensures that a buffer sized from msg_len can always hold the first
        // fragment.
        if (f->msg_len < len || f->msg_len > WSC_MAX_MSG_LEN) return WSC_PARSE_BAD_LENGTH;
    }
    // data borrows from msg, so the frame is only valid while msg is alive.
    f->data = pos;
    f->len = len;
    return WSC_PARSE_OK;
}

eap_wsc_collect_result eap_wsc_collect(eap_wsc_reassembly *r, const eap_wsc_frame *f, wpa_buf **msg) {
    *msg = nullptr;
    if (r->buf != nullptr) {
        if (f->op != r->op) return WSC_COLLECT_MISMATCH;
        // The buffer was sized to the announced total, so its tailroom is what the message may
        // still take; a longer fragment drops the whole reassembly.
        if (f->len > wpa_buf_tailroom(r->buf)) {
            eap_wsc_reassembly_clear(r);
            return WSC_COLLECT_OVERFLOW;
        }
        wpa_buf_put_data(r->buf, f->data, f->len);
    } else if (f->flags & WSC_FLAGS_MF) {
        if (!(f->flags & WSC_FLAGS_LF)) return WSC_COLLECT_NO_LENGTH;
        // The parser holds msg_len at or above this fragment's data and at most the bound.
        r->buf = wpa_buf_alloc(f->msg_len);
        if (r->buf == nullptr) return WSC_COLLECT_NO_MEMORY;
        r->op = f->op;
        wpa_buf_put_data(r->buf, f->data, f->len);
    }
    if (f->flags & WSC_FLAGS_MF) return WSC_COLLECT_MORE;
    if (r->buf != nullptr) {
        *msg = r->buf;
        r->buf = nullptr;
    } else {
        *msg = wpa_buf_alloc_copy(f->data, f->len);
        if (*msg == nullptr) return WSC_COLLECT_NO_MEMORY;
    }
    return WSC_COLLECT_COMPLETE;
}

void eap_wsc_reassembly_clear(eap_wsc_reassembly *r) {
    wpa_buf_free(r->buf);
    r->buf = nullptr;
}

wpa_buf *eap_wsc_build_fragment(eap_wsc_outgoing *out, size_t frag_size, uint8_t code, uint8_t id,
                                bool *last) {
    *last = false;
    if (out->buf == nullptr || frag_size < static_cast<size_t>(WSC_FRAGMENT_SIZE_MIN)) return nullptr;
    const size_t total = wpa_buf_len(out->buf);
    // The Message Length field has 16 bits: a longer message cannot be announced.
    if (total > 0xffff || out->sent > total) return nullptr;
    size_t send_len = total - out->sent;
    uint8_t flags = 0;
    size_t hdr = 2;
    // Example with total 3000 and frag_size 1400: the first call sends 1396 bytes with MF|LF, the
    // second 1398 with MF, and the third the last 206 with flags 0, setting *last.
    if (send_len + 2 > frag_size) {
        flags = WSC_FLAGS_MF;
        if (out->sent == 0) {
            flags |= WSC_FLAGS_LF;
            hdr = 4;
        }
        send_len = frag_size - hdr;
    }
    wpa_buf *msg = eap_msg_alloc(EAP_VENDOR_WFA, EAP_VENDOR_TYPE_WSC, hdr + send_len, code, id);
    if (msg == nullptr) return nullptr;
    wpa_buf_put_u8(msg, out->op);
    wpa_buf_put_u8(msg, flags);
    if (flags & WSC_FLAGS_LF) wpa_buf_put_be16(msg, static_cast<uint16_t>(total));
    wpa_buf_put_data(msg, wpa_buf_head(out->buf) + out->sent, send_len);
    out->sent += send_len;
    // Freeing and resetting sent here leaves the record ready for the next message from the run.
    if (out->sent == total) {
        eap_wsc_outgoing_clear(out);
        *last = true;
    }
    return msg;
}

void eap_wsc_outgoing_clear(eap_wsc_outgoing *out) {
    wpa_buf_free(out->buf);
    out->buf = nullptr;
    out->sent = 0;
}

wpa_buf *eap_wsc_build_op(uint8_t code, uint8_t id, uint8_t op) {
    wpa_buf *msg = eap_msg_alloc(EAP_VENDOR_WFA, EAP_VENDOR_TYPE_WSC, 2, code, id);
    if (msg == nullptr) return nullptr;
    wpa_buf_put_u8(msg, op);
    wpa_buf_put_u8(msg, 0);
    return msg;
}
