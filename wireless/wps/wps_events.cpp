// Events of a run, handed to the owner of the WPS context.
#include "wireless/wps/wps.h"

#include <cstring>

namespace {

// Reads two bytes as a big-endian 16-bit value, the order in which the attributes carry their
// numbers.
uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A context without a callback, or no context at all, drops the event quietly, so callers need no
// checks of their own.
void send(wps_device_context *wps, wps_event event, const wps_event_data *data) {
    if (wps != nullptr && wps->event_cb != nullptr) wps->event_cb(wps->cb_ctx, event, data);
}

// With no MAC the field is zero-filled, so the callback always gets six defined bytes.
void copy_mac(uint8_t *dst, const uint8_t *mac) {
    if (mac != nullptr)
        memcpy(dst, mac, 6);
    else
        memset(dst, 0, 6);
}

} // namespace

void wps_event_send_m2d(wps_device_context *wps, const wps_attribute_table *attr) {
    // The value-initialised union leaves every field the attribute table lacks at zero: an M2D
    // without Configuration Error, for example, reports config_error 0.
    wps_event_data data{};
    wps_event_m2d &m = data.m2d;
    if (attr->config_methods != nullptr) m.config_methods = be16(attr->config_methods);
    // The text fields are passed on as they are, together with their lengths, and are not
    // terminated here.
    m.manufacturer = attr->manufacturer;
    m.manufacturer_len = attr->manufacturer_len;
    m.model_name = attr->model_name;
    m.model_name_len = attr->model_name_len;
    m.model_number = attr->model_number;
    m.model_number_len = attr->model_number_len;
    m.serial_number = attr->serial_number;
    m.serial_number_len = attr->serial_number_len;
    m.dev_name = attr->dev_name;
    m.dev_name_len = attr->dev_name_len;
    m.primary_dev_type = attr->primary_dev_type;
    if (attr->config_error != nullptr) m.config_error = be16(attr->config_error);
    if (attr->dev_password_id != nullptr) m.dev_password_id = be16(attr->dev_password_id);
    // All three 16-bit fields are set only when their attribute is present.
    send(wps, WPS_EV_M2D, &data);
}

void wps_event_send_fail(wps_device_context *wps, const uint8_t *peer_mac, int msg, uint16_t config_error,
                         uint16_t error_indication) {
    wps_event_data data{};
    data.fail.msg = msg;
    data.fail.config_error = config_error;
    data.fail.error_indication = error_indication;
    copy_mac(data.fail.peer_macaddr, peer_mac);
    send(wps, WPS_EV_FAIL, &data);
}

void wps_event_send_success(wps_device_context *wps, const uint8_t *peer_mac) {
    wps_event_data data{};
    copy_mac(data.success.peer_macaddr, peer_mac);
    send(wps, WPS_EV_SUCCESS, &data);
}

void wps_event_send_pwd_auth_fail(wps_device_context *wps, int enrollee, int part, const uint8_t *peer_mac) {
    wps_event_data data{};
    data.pwd_auth_fail.enrollee = enrollee;
    data.pwd_auth_fail.part = part;
    copy_mac(data.pwd_auth_fail.peer_macaddr, peer_mac);
    send(wps, WPS_EV_PWD_AUTH_FAIL, &data);
}

void wps_event_send_pbc_overlap(wps_device_context *wps) {
    // The push-button state events carry no data, so the callback gets a null data pointer for
    // them.
    send(wps, WPS_EV_PBC_OVERLAP, nullptr);
}

void wps_event_send_pbc_timeout(wps_device_context *wps) {
    send(wps, WPS_EV_PBC_TIMEOUT, nullptr);
}

void wps_event_send_pbc_active(wps_device_context *wps) {
    send(wps, WPS_EV_PBC_ACTIVE, nullptr);
}

void wps_event_send_pbc_disable(wps_device_context *wps) {
    send(wps, WPS_EV_PBC_DISABLE, nullptr);
}

void wps_event_send_ap_pin_success(wps_device_context *wps) {
    send(wps, WPS_EV_AP_PIN_SUCCESS, nullptr);
}

// Gives a fixed string for the caller to display; any value outside the four named ones gives
// "Unknown".
const char *wps_error_indication_name(uint16_t ei) {
    switch (ei) {
    case WPS_EI_NO_ERROR:
        return "No Error";
    case WPS_EI_SECURITY_TKIP_ONLY_PROHIBITED:
        return "TKIP Only Prohibited";
    case WPS_EI_SECURITY_WEP_PROHIBITED:
        return "WEP Prohibited";
    case WPS_EI_AUTH_FAILURE:
        return "Authentication Failure";
    default:
        return "Unknown";
    }
}
