// Management frames for the access point (the radio leaves the 802.11 management state
// machine to the program): authentication, (re)association, disassociation,
// deauthentication and action frames from stations, the transmit status of the frames
// the BSS sent, answered client polls, and frames from stations the BSS does not know.
#pragma once

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct ap_interface;
struct ap_station;

struct ap_frame_info {
    int freq;
    int ssi_signal;
};

// One received management frame (from its 24-byte header on): 1 when it was handled, 0
// when it was ignored.
int ap_handle_mgmt(ap_bss *bss, const uint8_t *buf, size_t len, const ap_frame_info *fi);
// The transmit status of a management frame the BSS sent.
void ap_handle_tx_status(ap_bss *bss, const uint8_t *buf, size_t len, uint16_t stype, int ack);
// The transmit status of an EAPOL frame to a station of one of the interface's BSSes.
// The transmit status of a data frame to a station (the monitor interface's): an
// associated station's pending poll ends with an acknowledgement, and an EAPOL frame in it
// goes to the 802.1X authenticator.
void ap_handle_data_tx_status(ap_interface *iface, const uint8_t *dst, const uint8_t *data, size_t len,
                              int ack);
void ap_handle_eapol_tx_status(ap_interface *iface, const uint8_t *dst, const uint8_t *data, size_t len,
                               int ack);
// The driver's poll of a station was answered.
void ap_handle_client_poll_ok(ap_interface *iface, const uint8_t *addr);
// Data from a station that is not associated (or a 4-address frame: wds).
void ap_rx_from_unknown(ap_bss *bss, const uint8_t *src, int wds);
// The P2P device address of the Device Info attribute in the station's kept P2P element
// (attributes: id, 16-bit length, data); zero when it names none.
void ap_sta_take_p2p_dev_addr(ap_station *sta);
