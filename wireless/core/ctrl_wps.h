// The WPS control commands that need no protocol run: WPS_CHECK_PIN and the "get" form of
// WPS_PIN. Handlers follow ctrl_scan.h: the reply length, CTRL_REPLY_OK or -1 for "FAIL\n".
#pragma once

#include <cstddef>

struct wpa_iface;

int ctrl_wps_pin(wpa_iface *iface, char *args, char *reply, size_t size);
int ctrl_wps_check_pin(wpa_iface *iface, char *args, char *reply, size_t size);
