// The WPS control commands of a station: WPS_PBC, WPS_PIN, WPS_REG, WPS_CANCEL and
// WPS_CHECK_PIN. Handlers follow ctrl_scan.h: the reply length, CTRL_REPLY_OK or -1 for "FAIL\n".
#pragma once

#include <cstddef>

struct wpa_iface;

int ctrl_wps_pin(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_wps_pbc(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_wps_reg(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_wps_cancel(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_wps_check_pin(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_wps_ap_pin(wpa_iface *iface, char *args, char *reply, size_t size);
