// The AP's side of its WPA authenticator: the authenticator's configuration taken from
// a BSS configuration, and the hooks through which it reaches the BSS (driver, station
// table, event lines).
#pragma once

#include "wireless/ap/wpa_auth.h"

#include <cstdint>

struct ap_bss;
struct ap_bss_config;

// The authenticator's configuration of a BSS; drv_flags are the driver's capability
// flags (EAPOL TX status shortens the first retransmission).
void ap_wpa_conf_from_bss(const ap_bss_config *conf, uint32_t drv_flags, wpa_auth_config *out);
// The hooks table of a BSS (its context is the BSS).
void ap_wpa_fill_hooks(ap_bss *bss, wpa_auth_hooks *hooks);
