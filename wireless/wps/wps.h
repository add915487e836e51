// The WPS context of a station interface or an access-point BSS, and the events a run
// hands to its owner through the context's event hook.
#pragma once

#include "wireless/wps/wps_attr.h"

#include <cstddef>
#include <cstdint>

struct wps_credential_record;
struct wps_registrar_state;

enum wps_event {
    WPS_EV_M2D = 0,
    WPS_EV_FAIL = 1,
    WPS_EV_SUCCESS = 2,
    WPS_EV_PWD_AUTH_FAIL = 3,
    WPS_EV_PBC_OVERLAP = 4,
    WPS_EV_PBC_TIMEOUT = 5,
    WPS_EV_PBC_ACTIVE = 6,
    WPS_EV_PBC_DISABLE = 7,
    WPS_EV_AP_PIN_SUCCESS = 14,
};

// Texts point into the received message and live only during the hook call.
struct wps_event_m2d {
    uint16_t config_methods;
    const uint8_t *manufacturer;
    size_t manufacturer_len;
    const uint8_t *model_name;
    size_t model_name_len;
    const uint8_t *model_number;
    size_t model_number_len;
    const uint8_t *serial_number;
    size_t serial_number_len;
    const uint8_t *dev_name;
    size_t dev_name_len;
    const uint8_t *primary_dev_type; // 8 bytes
    uint16_t config_error;
    uint16_t dev_password_id;
};

struct wps_event_fail {
    int msg; // message type at which the run failed
    uint16_t config_error;
    uint16_t error_indication;
    uint8_t peer_macaddr[6];
};

struct wps_event_success {
    uint8_t peer_macaddr[6];
};

struct wps_event_pwd_auth_fail {
    int enrollee; // 1: the failing proof was the enrollee's
    int part;     // 1 or 2: the PIN half
    uint8_t peer_macaddr[6];
};

union wps_event_data {
    wps_event_m2d m2d;
    wps_event_fail fail;
    wps_event_success success;
    wps_event_pwd_auth_fail pwd_auth_fail;
};

// The owner's hooks. The credential hook gets each received credential (or new AP
// settings) with the raw attribute bytes it was made from, valid during the call only;
// it returns 0 to take the credential, -2 to skip it, anything else to fail the message.
using wps_cred_hook = int (*)(void *ctx, const wps_credential_record *cred, const uint8_t *raw,
                              size_t raw_len);
using wps_event_hook = void (*)(void *ctx, wps_event event, const wps_event_data *data);
using wps_rf_band_hook = int (*)(void *ctx);

struct wps_device_context {
    int ap; // 1 on an access point
    wps_registrar_state *registrar;
    int wps_state;       // 1 not configured, 2 configured, 0 on a station
    int ap_setup_locked; // 0 unlocked, 1 locked, 2 locked against reconfiguration only
    uint8_t uuid[WPS_UUID_LEN];
    uint8_t ssid[32];
    size_t ssid_len;
    wps_device_data dev;
    uint16_t config_methods;
    uint16_t encr_types;
    uint16_t encr_types_rsn;
    uint16_t encr_types_wpa;
    uint16_t auth_types;
    uint16_t ap_encr_type;
    uint16_t ap_auth_type;
    uint8_t *network_key; // malloc'ed, owned by the context
    size_t network_key_len;
    uint8_t psk[32];
    int psk_set;
    wps_cred_hook cred_cb;
    wps_event_hook event_cb;
    wps_rf_band_hook rf_band_cb;
    void *cb_ctx;
};

// Event senders: each calls the context's event hook when it is set.
void wps_event_send_m2d(wps_device_context *wps, const wps_attribute_table *attr);
void wps_event_send_fail(wps_device_context *wps, const uint8_t *peer_mac, int msg, uint16_t config_error,
                         uint16_t error_indication);
void wps_event_send_success(wps_device_context *wps, const uint8_t *peer_mac);
void wps_event_send_pwd_auth_fail(wps_device_context *wps, int enrollee, int part, const uint8_t *peer_mac);
void wps_event_send_pbc_overlap(wps_device_context *wps);
void wps_event_send_pbc_timeout(wps_device_context *wps);
void wps_event_send_pbc_active(wps_device_context *wps);
void wps_event_send_pbc_disable(wps_device_context *wps);
void wps_event_send_ap_pin_success(wps_device_context *wps);

// "No Error", "TKIP Only Prohibited", "WEP Prohibited", "Authentication Failure" or
// "Unknown".
const char *wps_error_indication_name(uint16_t ei);
