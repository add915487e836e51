// The driver's AP events: associations and disassociations the driver reports, low-ACK
// and connection-refused reports, probe requests, and the dispatch of the supplicant's
// events to them.
#pragma once

#include "wireless/core/driver.h"

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct ap_interface;

int apd_handle_driver_assoc(ap_bss *bss, const uint8_t *addr, const uint8_t *req_ies, size_t req_ies_len,
                            int reassoc);
void apd_handle_driver_disassoc(ap_bss *bss, const uint8_t *addr);
void apd_handle_low_ack(ap_bss *bss, const uint8_t *addr);
void apd_report_connect_failure(ap_bss *bss, const uint8_t *addr, int code);
// 1 when a handler consumed the probe request, 0 when none did, -1 for a request
// without source or elements.
int apd_dispatch_probe_request(ap_bss *bss, const uint8_t *sa, const uint8_t *da, const uint8_t *bssid,
                               const uint8_t *ie, size_t ie_len, int ssi_signal);
// The new-association steps for a station the driver or the MLME accepted.
void ap_new_assoc_station(ap_bss *bss, struct ap_station *sta, int reassoc);
// A channel survey the driver reported: for a single frequency the utilisation of that
// channel, for all channels the records of each enabled channel and the noise floors.
void apd_handle_survey_results(ap_interface *iface, unsigned int freq_filter, const freq_survey *list,
                               size_t count);
// One driver event of the AP side, for the first BSS.
void apd_driver_event(ap_bss *bss, wpa_event_type event, union wpa_event_data *data);
