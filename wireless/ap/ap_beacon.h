// Beacons and probe responses of the access point: the beacon's head and tail with the
// parameters handed to the driver's set_ap (START_AP the first time, SET_BEACON after),
// the probe-response frame and the answer to a probe request.
#pragma once

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct ap_interface;
struct wpa_buf;

// The capability information of beacons and probe responses.
uint16_t ap_own_capab_info(ap_bss *bss);
// Head (header, fixed fields, SSID, rates, DS parameter set) and tail (the elements after
// them) of the BSS's beacon; -1 when memory is short.
int ap_build_beacon(ap_bss *bss, wpa_buf **head, wpa_buf **tail);
// A probe-response frame to the requester (null: a template with a zero destination);
// null when memory is short. The caller frees it.
wpa_buf *ap_build_probe_response(ap_bss *bss, const uint8_t *dst, int is_p2p);
// Builds the beacon and hands it with the BSS parameters to the driver: 0, or -1 during a
// channel switch, on a build failure, or when the driver fails.
int ap_set_beacon(ap_bss *bss);
int ap_set_beacons(ap_interface *iface);
int ap_update_beacons(ap_interface *iface);
// Answers a probe request (a whole management frame) when it asks for this BSS: 1 when a
// response went out, 0 when the request was ignored.
int ap_handle_probe_request(ap_bss *bss, const uint8_t *frame, size_t len, int ssi_signal);
// The BSS-load timer: every update period (in beacon intervals) a survey of the operating
// channel, then a new beacon with the utilisation it gave. Start: -1 when the period or
// the beacon interval is 0.
int ap_bss_load_start(ap_bss *bss);
void ap_bss_load_stop(ap_bss *bss);
