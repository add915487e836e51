// One WPS registration protocol run (M1 to M8 with WSC_ACK, WSC_NACK and WSC_Done). The
// EAP-WSC method creates it when the exchange starts, hands it every received message
// and asks it for the next message to send; the run plays the enrollee or the registrar.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_buf;
struct wps_credential_record;
struct wps_device_context;
struct wps_session;

// Op codes of the EAP-WSC framing.
enum wsc_op_code {
    WSC_UPnP = 0,
    WSC_Start = 1,
    WSC_ACK = 2,
    WSC_NACK = 3,
    WSC_MSG = 4,
    WSC_Done = 5,
    WSC_FRAG_ACK = 6,
};

// Result of handling one received message.
enum wps_process_res {
    WPS_DONE = 0,     // the run completed
    WPS_CONTINUE = 1, // ask for the next message
    WPS_FAILURE = 2,  // the run is over without success
};

struct wps_session_config {
    wps_device_context *wps;
    int registrar; // 1: play the registrar
    const uint8_t *pin;
    size_t pin_len;
    int pbc;                                      // push button: the PIN becomes "00000000"
    const wpa_buf *assoc_wps_ie;                  // the peer's association WPS element, reassembled
    const wps_credential_record *new_ap_settings; // for a registrar that reconfigures an AP
    const uint8_t *peer_addr;                     // the peer's MAC address
    int use_psk_key;
    uint16_t dev_pw_id;
    const uint8_t *p2p_dev_addr;
    int pbc_in_m1;
    const uint8_t *peer_pubkey_hash; // 20 bytes, or null
};

wps_session *wps_session_create(const wps_session_config *cfg);
// Frees the run and clears its keys; the registrar side invalidates a PIN that was
// revealed without the run completing and unlocks it otherwise.
void wps_session_destroy(wps_session *s);
wps_process_res wps_session_handle_msg(wps_session *s, wsc_op_code op_code, const wpa_buf *msg);
// The next message and its op code, or null when the run has nothing to send.
wpa_buf *wps_session_next_msg(wps_session *s, wsc_op_code *op_code);
