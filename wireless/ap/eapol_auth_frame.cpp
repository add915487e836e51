// Bounded parsers of the EAPOL header and the EAP header carried in it.
#include "wireless/ap/eapol_auth_frame.h"

eapol_frame_result eapol_frame_parse(const uint8_t *frame, size_t len, eapol_frame_view *out) {
    if (frame == nullptr || len < EAPOL_HDR_LEN) return EAPOL_FRAME_TOO_SHORT;
    // The body length is big-endian in bytes 2-3 and may be shorter than the frame. For a 10-byte
    // frame, a body length of 6 passes and 7 fails. *out is written only on success.
    const uint16_t body_len = static_cast<uint16_t>((frame[2] << 8) | frame[3]);
    if (body_len > len - EAPOL_HDR_LEN) return EAPOL_FRAME_LENGTH_ERROR;
    out->version = frame[0];
    out->type = frame[1];
    out->body_len = body_len;
    out->body = frame + EAPOL_HDR_LEN;
    return EAPOL_FRAME_OK;
}

bool eapol_frame_is_wpa_key(const eapol_frame_view &f) {
    if (f.type != EAPOL_TYPE_KEY || f.body_len <= 43) return false;
    return f.body[0] == 254 || f.body[0] == 2;
}

int eap_packet_parse(const uint8_t *body, size_t len, eap_packet_view *out) {
    if (body == nullptr || len < 4) return -1;
    // The big-endian length must cover the 4-byte header and fit in len. A length of exactly 4
    // leaves no type byte, so type is -1.
    const uint16_t eap_len = static_cast<uint16_t>((body[2] << 8) | body[3]);
    if (eap_len < 4 || eap_len > len) return -1;
    out->code = body[0];
    out->identifier = body[1];
    out->length = eap_len;
    out->type = eap_len > 4 ? body[4] : -1;
    return 0;
}
