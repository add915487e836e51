// Where the access point's station handling hands over to the WPA authenticator, the
// 802.1X authenticator, WPS on the AP and the P2P group: each call sits in its place in
// the station's life, and the module that owns it fills in the body. An open AP needs
// none of them, so until then each does nothing and those that decide accept.
#pragma once

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct ap_station;
struct wpa_buf;

// Events of a station for the WPA authenticator.
enum ap_wpa_event {
    AP_WPA_AUTH,
    AP_WPA_ASSOC,
    AP_WPA_REAUTH,
    AP_WPA_REAUTH_EAPOL, // a new EAP run the station asked for: its PTK stays installed
    AP_WPA_DEAUTH,
    AP_WPA_DISASSOC,
    AP_WPA_ASSOC_FT
};

void ap_wpa_auth_sta_event(ap_bss *bss, ap_station *sta, ap_wpa_event event);
// Creates the station's authenticator state when missing: 0, or -1.
int ap_wpa_auth_sta_init(ap_bss *bss, ap_station *sta);
// The check of the station's WPA/RSN element (with its header): 0 accepted; 2 group
// cipher, 3 pairwise cipher, 4 key management, 6 management frame protection, 9 PMKID
// refused; other values: an invalid element.
int ap_wpa_validate_element(ap_bss *bss, ap_station *sta, const uint8_t *ie, size_t ie_len);
// The station associated without WPA (WPS, or a BSS without WPA).
void ap_wpa_auth_sta_no_wpa(ap_bss *bss, ap_station *sta);
// Starts the station's key handshake after a new association.
void ap_wpa_auth_sta_start(ap_bss *bss, ap_station *sta);
void ap_wpa_auth_sta_deinit(ap_bss *bss, ap_station *sta);
// Something of the station's 802.1X port changed: the WPA machine looks again.
void ap_wpa_auth_sta_notify(ap_bss *bss, ap_station *sta);
void ap_wpa_remove_ptk(ap_bss *bss, ap_station *sta);
void ap_wpa_count_local_mic_failure(ap_bss *bss, ap_station *sta);
// Replaces both group keys at once (Michael MIC countermeasures).
void ap_wpa_gtk_rekey(ap_bss *bss);
// An EAPOL frame from a station that the 802.1X authenticator does not keep.
void ap_wpa_rx_eapol(ap_bss *bss, const uint8_t *src, const uint8_t *buf, size_t len);

void ap_8021x_new_station(ap_bss *bss, ap_station *sta);
void ap_8021x_free_station(ap_bss *bss, ap_station *sta);
void ap_8021x_set_port_enabled(ap_bss *bss, ap_station *sta, int enabled);
void ap_8021x_notify_preauth(ap_bss *bss, ap_station *sta, int preauth);
// The station's EAP port usable or not, and its port valid (the key handshake done) or
// not: the machines run from the event loop. Nothing without a port.
void ap_8021x_notify_port_enabled(ap_station *sta, int enabled);
void ap_8021x_notify_port_valid(ap_station *sta, int valid);
// The EAP key material of the station's finished authentication, or null.
const uint8_t *ap_8021x_get_key(const ap_station *sta, size_t *len);
// The port variables the WPA authenticator sets and reads (wpa_eapol_variable); a get
// without port or of another variable is -1.
void ap_8021x_set_eapol(ap_station *sta, int variable, int value);
int ap_8021x_get_eapol(const ap_station *sta, int variable);
// An EAPOL frame from a station.
void ap_8021x_rx_eapol(ap_bss *bss, const uint8_t *src, const uint8_t *buf, size_t len);
// The transmit status of a data frame to the station (802.11 header, then the 802.2
// header): an EAPOL frame in it goes on to ap_8021x_eapol_tx_status.
void ap_8021x_tx_status(ap_bss *bss, ap_station *sta, const uint8_t *data, size_t len, int ack);
// The transmit status of an EAPOL frame (802.1X header first): a WPA/RSN EAPOL-Key frame's
// goes to the WPA authenticator, an unacknowledged RC4 key frame is logged.
void ap_8021x_eapol_tx_status(ap_bss *bss, ap_station *sta, const uint8_t *data, size_t len, int ack);
// The station's 802.1X MIB lines: their length, 0 without a port.
int ap_8021x_mib_text(ap_bss *bss, ap_station *sta, char *buf, size_t size);

// The authenticators', WPS and P2P lines of the station listing: their length (0 for
// none), or -1 when they do not fit.
int ap_station_security_text(ap_bss *bss, ap_station *sta, char *buf, size_t size);

// Elements of the association response for a WPS station and a P2P station (null: none;
// the caller frees them).
wpa_buf *ap_wps_assoc_resp_elem(ap_bss *bss);
wpa_buf *ap_p2p_assoc_resp_elem(ap_bss *bss, int status);
// A P2P client (or a station without P2P) joined the group, or left it.
void ap_p2p_member_joined(ap_bss *bss, ap_station *sta);
void ap_p2p_member_left(ap_bss *bss, ap_station *sta);
// The group owner's Notice of Absence: count 255 keeps start and duration and switches it
// on (held back while a station without P2P is associated), 0 clears it, other counts go
// to the driver as they are. The driver's result, 0 when held back.
int apd_p2p_set_noa(ap_bss *bss, uint8_t count, int start, int duration);
// The P2P client lines of a station's listing: the text of the P2P element of its
// association request; 0 for a station without one.
int apd_p2p_station_info_text(ap_bss *bss, ap_station *sta, char *buf, size_t size);
// The first station without P2P associated, and the last one left: absences stop while
// such a station could miss frames, and come back with the same timing after it.
void ap_p2p_legacy_client_arrived(ap_bss *bss);
void ap_p2p_legacy_client_left(ap_bss *bss);
// A group owner answers a probe request only when what it asks for (a requested device
// type in its WPS element, a Device ID in its P2P element) names the owner or a member;
// an AP without a group answers every one.
bool ap_p2p_probe_for_group(ap_bss *bss, const uint8_t *ies, size_t ies_len);
