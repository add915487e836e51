// EAPOL frames as the access point's 802.1X ports receive them: the 4-byte header
// (version, packet type, body length) and, for EAP-Packet bodies, the EAP header. The
// parsers only look at the bytes they are given and never read past them.
#pragma once

#include "wireless/eap/eap_methods.h" // eap_code

#include <cstddef>
#include <cstdint>

constexpr uint8_t EAPOL_TYPE_EAP_PACKET = 0;
constexpr uint8_t EAPOL_TYPE_START = 1;
constexpr uint8_t EAPOL_TYPE_LOGOFF = 2;
constexpr uint8_t EAPOL_TYPE_KEY = 3;
constexpr uint8_t EAPOL_TYPE_ASF_ALERT = 4;

constexpr size_t EAPOL_HDR_LEN = 4;

enum eapol_frame_result {
    EAPOL_FRAME_OK = 0,
    EAPOL_FRAME_TOO_SHORT,    // not even the header: ignored without counting
    EAPOL_FRAME_LENGTH_ERROR, // the body length runs past the frame
};

struct eapol_frame_view {
    uint8_t version;
    uint8_t type;
    uint16_t body_len;
    const uint8_t *body; // body_len bytes inside the frame; padding after them is ignored
};

eapol_frame_result eapol_frame_parse(const uint8_t *frame, size_t len, eapol_frame_view *out);

// A WPA/RSN EAPOL-Key frame for the WPA authenticator: key descriptor 254 or 2 and a
// body longer than the fixed key header (43 bytes).
bool eapol_frame_is_wpa_key(const eapol_frame_view &f);

struct eap_packet_view {
    uint8_t code;
    uint8_t identifier;
    uint16_t length; // the EAP length field: 4 <= length <= body length
    int type;        // the type byte, -1 when the packet has none
};

// 0 and *out filled when the body holds a whole EAP packet; -1 otherwise.
int eap_packet_parse(const uint8_t *body, size_t len, eap_packet_view *out);
