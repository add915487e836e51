// P2P frames in and out of the module: the dispatch of received action frames, the TX
// status of frames the module sent, probe requests met while listening with the probe
// response the module builds, and the P2P element of the find's probe requests.
#pragma once

#include "wireless/p2p/p2p_i.h"

// Results of p2p_rx_probe_request.
enum p2p_probe_req_status : int {
    P2P_PREQ_MALFORMED = 0,
    P2P_PREQ_NOT_LISTEN = 1,
    P2P_PREQ_NOT_P2P = 2,
    P2P_PREQ_NOT_PROCESSED = 3,
    P2P_PREQ_PROCESSED = 4,
};

// TX results.
enum : int { P2P_SEND_ACTION_SUCCESS = 0, P2P_SEND_ACTION_NO_ACK = 1, P2P_SEND_ACTION_FAILED = 2 };

// A received action frame: the category and the body after it.
void p2p_rx_action(p2p_module *p2p, const uint8_t *da, const uint8_t *sa, const uint8_t *bssid,
                   uint8_t category, const uint8_t *data, size_t len, int freq);
void p2p_tx_status(p2p_module *p2p, unsigned int freq, const uint8_t *dst, const uint8_t *src,
                   const uint8_t *bssid, int result);
int p2p_rx_probe_request(p2p_module *p2p, const uint8_t *addr, const uint8_t *dst, const uint8_t *bssid,
                         const uint8_t *ie, size_t ie_len, unsigned int rx_freq, int p2p_lo_started);
// A deauthentication or disassociation from the BSS whose elements carry a P2P element:
// the module notes its reason and the P2P minor reason (0 when none).
void p2p_deauth_notif(p2p_module *p2p, const uint8_t *bssid, uint16_t reason_code, const uint8_t *ie,
                      size_t ie_len);
void p2p_disassoc_notif(p2p_module *p2p, const uint8_t *bssid, uint16_t reason_code, const uint8_t *ie,
                        size_t ie_len);
// The probe response: the fixed part and the given IEs; 0, or -1 when the frequency has no
// channel.
int p2p_build_probe_response(p2p_module *p2p, wpa_buf *buf, const wpa_buf *ies, const uint8_t *addr,
                             unsigned int freq);
// The operator's vendor elements for P2P probe requests, then the P2P element (bands:
// bit 4 for 60 GHz); p2p_scan_ie_buf_len is the room both need.
void p2p_scan_ie(p2p_module *p2p, wpa_buf *ies, const uint8_t *dev_id, unsigned int bands);
size_t p2p_scan_ie_buf_len(p2p_module *p2p);
// The P2P element of an association request: for a P2P group always (after the operator's
// vendor elements for P2P association requests), for an infrastructure BSS only when its
// P2P element (bss_p2p_ie, the attribute stream) carries a Manageability attribute. The
// length written, 0 when none is needed, -1 when it does not fit.
int p2p_assoc_req_ie(p2p_module *p2p, const uint8_t *bssid, uint8_t *buf, size_t len, int p2p_group,
                     const wpa_buf *bss_p2p_ie);
// A client asks its group owner (destination and BSSID the owner's interface address) for
// presence: the preferred absence schedule (duration 1 and interval 1, left out when both
// are 0) and the acceptable one (duration 2 and interval 2). 0, or -1 when no frame could
// be made.
int p2p_send_presence_request(p2p_module *p2p, const uint8_t *go_interface_addr,
                              const uint8_t *own_interface_addr, unsigned int freq, uint32_t duration1,
                              uint32_t interval1, uint32_t duration2, uint32_t interval2);
// The P2P device address of a frame's elements (Device Info, else Device ID): 0, or -1.
int p2p_ies_extract_device_addr(const uint8_t *ies, size_t ies_len, uint8_t *dev_addr);
