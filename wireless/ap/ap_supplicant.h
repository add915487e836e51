// The supplicant's side of the access point: starting an AP from a network block in
// mode 2 (and the group-owner modes), stopping it, and the configuration built from the
// block. Everything runs on the supplicant's thread.
#pragma once

#include "wireless/core/supplicant.h"

struct ap_config;

// Starts the AP the network block describes: 0, or -1 (nothing left behind).
int supp_ap_start(wpa_iface *iface, wpa_network *ssid);
// Tears a running AP down and reports the disconnection; without an AP it only cancels
// the AP-PIN expiry.
void supp_ap_stop(wpa_iface *iface);
// Hardware mode and channel from the network's frequency: 0, or -1 for a frequency of
// no known band.
int supp_ap_set_channel_from_freq(wpa_iface *iface, wpa_network *ssid, ap_config *conf);
// Fills a default configuration from the network block and the supplicant's own
// configuration: 0, or -1 when the block cannot run as an AP.
int supp_ap_config_from_network(wpa_iface *iface, wpa_network *ssid, ap_config *conf);

// Lets only the station with this address in (null: every station again, as before).
// 0, or -1 without a running AP or memory.
int supp_ap_restrict_to_station(wpa_iface *iface, const uint8_t *addr);
// Presses the running AP's push button for the P2P device (null: for any enrollee):
// 0, -1 without a registrar, -2 on a push-button overlap.
int supp_ap_wps_push_button(wpa_iface *iface, const uint8_t *p2p_dev_addr);
// Adds a PIN for any enrollee to the running AP's registrar: 0, or -1.
int supp_ap_wps_add_pin(wpa_iface *iface, const char *pin);
// An outside registrar failed to prove the running AP's PIN (counted by the first BSS's
// AP PIN lock): the third such failure in a row forgets the AP PIN and starts the count
// again. A new AP PIN starts it again too.
void supp_ap_pin_proof_failed(wpa_iface *iface);

// Rebuilds and sends the running AP's beacons and WPS elements, with the P2P flags of a
// group owner's block first: 0, or -1 without a current network of an AP or group-owner
// mode, without an AP or without a driver context.
int supp_ap_refresh_beacon(wpa_iface *iface);
// Starts a channel switch of the running AP's first BSS: 0, or -1.
int supp_ap_start_channel_switch(wpa_iface *iface, csa_settings *settings);
// Lets the driver fill the interface's extended capabilities for an interface type: an AP
// BSS (type 2) or a P2P group owner (type 3) here, a station or P2P client for the station
// side. A type the driver cannot read leaves the record as it was.
void supp_ap_get_ext_capa(wpa_iface *iface, int type);

// Driver events of the AP side, from the supplicant's event dispatcher.
void supp_ap_event(wpa_iface *iface, wpa_event_type event, union wpa_event_data *data);
// An EAPOL frame from a station of the running AP.
void supp_ap_rx_eapol(wpa_iface *iface, const uint8_t *src, const uint8_t *buf, size_t len);
// The supplicant's periodic work on a running AP.
void supp_ap_periodic(wpa_iface *iface);

// The station listing of the control interface ("STA-FIRST", "STA ", "STA-NEXT "): the
// length of the reply written (0: empty), or -1 when no AP runs or the station is not
// known ("STA ").
int supp_ap_sta_first_text(wpa_iface *iface, char *buf, size_t size);
int supp_ap_sta_text(wpa_iface *iface, const char *txtaddr, char *buf, size_t size);
int supp_ap_sta_next_text(wpa_iface *iface, const char *txtaddr, char *buf, size_t size);
struct ap_bss;
struct ap_station;
// The text of one station.
int ap_ctrl_station_text(ap_bss *bss, ap_station *sta, char *buf, size_t size);
// The status reply's security lines of the running AP ("pairwise_cipher=", "group_cipher=",
// "key_mgmt="): their length, 0 without an AP with WPA or when they do not fit.
int supp_ap_security_status_text(wpa_iface *iface, char *buf, size_t size);
