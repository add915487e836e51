// The channel set-up of an IBSS: frequency, HT40 and VHT widths for the association
// parameters.
#pragma once

struct wpa_iface;
struct wpa_network;
struct wpa_freq_params;

// Fills freq from the network's frequency (or an IBSS of its SSID in the last scan
// results) and, where allowed, its HT and VHT widths.
void supp_setup_ibss_freq(wpa_iface *iface, const wpa_network *ssid, wpa_freq_params *freq);
