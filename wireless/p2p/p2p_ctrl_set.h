// "P2P_SET": the run-time settings of Wi-Fi Direct.
#pragma once

#include <cstddef>

struct wpa_iface;

// Reply length, CTRL_REPLY_OK, or -1.
int ctrl_p2p_set(wpa_iface *iface, char *args, char *reply, size_t size);
