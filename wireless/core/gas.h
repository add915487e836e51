// Generic Advertisement Service frames: the public action frames that carry queries and
// responses (initial request and response, comeback request and response), in their plain
// form and in the form with the Advertisement Protocol element and a length field.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_buf;
struct wpa_iface;

enum : uint8_t {
    WLAN_PA_GAS_INITIAL_REQ = 10,
    WLAN_PA_GAS_INITIAL_RESP = 11,
    WLAN_PA_GAS_COMEBACK_REQ = 12,
    WLAN_PA_GAS_COMEBACK_RESP = 13,
};

// Each returns a new buffer with room for size more bytes (plus 100), or none.
wpa_buf *gas_build_initial_req(uint8_t dialog_token, size_t size);
wpa_buf *gas_build_comeback_req(uint8_t dialog_token);
wpa_buf *gas_build_initial_resp(uint8_t dialog_token, uint16_t status_code, uint16_t comeback_delay,
                                size_t size);
wpa_buf *gas_anqp_build_initial_req(uint8_t dialog_token, size_t size);
wpa_buf *gas_anqp_build_initial_resp(uint8_t dialog_token, uint16_t status_code, uint16_t comeback_delay,
                                     size_t size);
wpa_buf *gas_anqp_build_comeback_resp(uint8_t dialog_token, uint16_t status_code, uint8_t frag_id,
                                      uint8_t more, uint16_t comeback_delay, size_t size);
// Writes the query or response length field from the bytes after it; other frames and
// buffers too short for their field are left alone.
void gas_anqp_set_len(wpa_buf *buf);
// Appends an info id and a reserved 2-byte length; the position of the length field.
uint8_t *gas_anqp_add_element(wpa_buf *buf, uint16_t info_id);
// Fills a reserved element length with the number of bytes after it.
void gas_anqp_set_element_len(wpa_buf *buf, uint8_t *len_pos);

// The parsed fixed part of a received GAS frame body (from the category on).
struct gas_frame {
    uint8_t action;
    uint8_t dialog_token;
    uint16_t status_code;     // responses
    uint16_t comeback_delay;  // responses
    uint8_t frag_id;          // comeback response, without the more bit
    uint8_t more_frags;       // comeback response
    const uint8_t *adv_proto; // the Advertisement Protocol element's body (none in a comeback request)
    size_t adv_proto_len;
    const uint8_t *payload; // the query or response after its length field
    size_t payload_len;
};

// Parses a public action GAS frame body (category 4, actions 10 to 13): 0, or -1 when it
// is short, of another kind, or its lengths run past the frame.
int gas_parse(const uint8_t *body, size_t len, gas_frame *out);

// The station's filter on received GAS responses, offered every public action frame
// (category 4) and protected dual of public action frame (category 9) before the other
// handlers: 0 when the frame is consumed (dropped here), -1 when it goes on.
int gas_query_rx(wpa_iface *iface, const uint8_t *sa, uint8_t category, const uint8_t *body, size_t len);
