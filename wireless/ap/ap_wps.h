// WPS on the access point: the hooks that connect a BSS's WPS context and registrar to
// the BSS (event lines, the AP PIN lock, new settings from an outside registrar,
// per-station PSKs) and the operations the control commands reach (PIN, push button,
// AP PIN off). bss->wps holds the BSS's wps_device_context; every hook takes the BSS as
// its context pointer.
#pragma once

#include "wireless/wps/wps.h"

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct wps_credential_record;

// Context hooks (wps_device_context::cred_cb, ::event_cb).
int ap_wps_on_credential(void *bss, const wps_credential_record *cred, const uint8_t *raw, size_t raw_len);
void ap_wps_on_event(void *bss, wps_event event, const wps_event_data *data);

// Registrar hooks (wps_registrar_config).
int ap_wps_on_new_psk(void *bss, const uint8_t *mac_addr, const uint8_t *p2p_dev_addr, const uint8_t *psk,
                      size_t psk_len);
void ap_wps_on_pin_needed(void *bss, const uint8_t *uuid_e, const wps_device_data *dev);
void ap_wps_on_reg_success(void *bss, const uint8_t *mac_addr, const uint8_t *uuid_e, const uint8_t *dev_pw,
                           size_t dev_pw_len);
void ap_wps_on_enrollee_seen(void *bss, const uint8_t *addr, const uint8_t *uuid_e,
                             const uint8_t *pri_dev_type, uint16_t config_methods, uint16_t dev_password_id,
                             uint8_t request_type, const char *dev_name);

// Operations over every BSS of the interface that has WPS.
// uuid: a UUID text or "any". 0, or -1 when no BSS took the PIN (or the UUID is bad).
int ap_wps_add_pin(ap_bss *bss, const char *uuid, const char *pin, int timeout);
// 0; -1 without WPS; -2 on a push-button overlap.
int ap_wps_button_pushed(ap_bss *bss, const uint8_t *p2p_dev_addr);
void ap_wps_ap_pin_disable(ap_bss *bss);

// The BSS's WPS context from its configuration (nothing with WPS off): 0 or -1. The
// registrar's elements go into Beacon and Probe Response, and enrollees' Probe Requests
// reach it.
int ap_wps_init(ap_bss *bss);
void ap_wps_deinit(ap_bss *bss);
// Cancels the AP PIN expiry that runs for this BSS.
void ap_wps_cancel_timers(ap_bss *bss);
// The "wpsUuid=..." lines of a station that completed a run here; the length, or 0.
int ap_wps_device_text(ap_bss *bss, const uint8_t *addr, char *buf, size_t size);
// An EAP exchange of a WPS station ended.
void ap_wps_eap_completed(ap_bss *bss);

// The AP PIN of the interface's first BSS. generate: a random 8-digit PIN, its text
// into buf; set: a text of at most 8 characters. Both arm the expiry after timeout
// seconds (none for 0) and reset the failure count. 0 or -1.
int ap_wps_ap_pin_generate(ap_bss *bss, int timeout, char *buf, size_t size);
int ap_wps_ap_pin_set(ap_bss *bss, const char *pin, int timeout);
// The current AP PIN, or null.
const char *ap_wps_ap_pin_get(ap_bss *bss);
// Cancels the registrar's PIN or push button and sends every WPS station away: 0, or -1
// when there was neither.
int ap_wps_cancel(ap_bss *bss);
