// The registrar of a WPS context: the PINs the user entered, the push-button state with
// its overlap detection, the selected-registrar announcement in the Beacon and Probe
// Response elements, the devices that completed a run, and (in wps_registrar_msgs.cpp)
// the registrar side of a run: M2/M2D/M4/M6/M8 out, M1/M3/M5/M7/WSC_NACK/WSC_Done in.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_buf;
struct wps_device_context;
struct wps_device_data;
struct wps_registrar_state;

// Hooks of the registrar's owner, all with the one user-data value of the configuration.
struct wps_registrar_config {
    // A PSK generated for one enrollee (32 bytes); 0 when it was kept.
    int (*new_psk_cb)(void *ctx, const uint8_t *mac_addr, const uint8_t *p2p_dev_addr, const uint8_t *psk,
                      size_t psk_len);
    // New Beacon and Probe Response WPS elements; the hook owns both buffers.
    int (*set_ie_cb)(void *ctx, wpa_buf *beacon_ie, wpa_buf *probe_resp_ie);
    // An enrollee asked for a run and no PIN is known for it.
    void (*pin_needed_cb)(void *ctx, const uint8_t *uuid_e, const wps_device_data *dev);
    void (*reg_success_cb)(void *ctx, const uint8_t *mac_addr, const uint8_t *uuid_e, const uint8_t *dev_pw,
                           size_t dev_pw_len);
    void (*set_sel_reg_cb)(void *ctx, int sel_reg, uint16_t dev_passwd_id, uint16_t sel_reg_config_methods);
    // A Probe Request of an enrollee; dev_name may be null.
    void (*enrollee_seen_cb)(void *ctx, const uint8_t *addr, const uint8_t *uuid_e,
                             const uint8_t *pri_dev_type, uint16_t config_methods, uint16_t dev_password_id,
                             uint8_t request_type, const char *dev_name);
    void *cb_ctx;
    // Every enrollee gets a PSK of its own instead of the network key.
    int force_per_enrollee_psk;
};

// The registrar of the context (the caller stores it in wps->registrar); null when the
// first elements cannot be built.
wps_registrar_state *wps_registrar_create(wps_device_context *wps, const wps_registrar_config *cfg);
void wps_registrar_destroy(wps_registrar_state *reg);

// A PIN for the enrollee with this UUID (null: any enrollee) and address (null: any);
// timeout in seconds, 0 for none. Selects the registrar for 120 s. 0 or -1.
int wps_registrar_add_pin_entry(wps_registrar_state *reg, const uint8_t *addr, const uint8_t *uuid,
                                const uint8_t *pin, size_t pin_len, int timeout);
// The push button: -2 (and the overlap event) when two enrollees are pushing already.
int wps_registrar_button_pushed(wps_registrar_state *reg, const uint8_t *p2p_dev_addr);
// Ends an active push button or PIN selection: 1, or 0 when nothing was active.
int wps_registrar_cancel(wps_registrar_state *reg);
// Another BSS of the radio completed a run with this enrollee.
void wps_registrar_complete_elsewhere(wps_registrar_state *reg, const uint8_t *uuid_e, const uint8_t *dev_pw,
                                      size_t dev_pw_len);
// The WPS payload (reassembled) of a Probe Request from addr.
void wps_registrar_probe_req_rx(wps_registrar_state *reg, const uint8_t *addr, const wpa_buf *wps_data,
                                int p2p_wildcard);
int wps_registrar_update_ie(wps_registrar_state *reg);
// The "wpsUuid=..." lines of a device that completed a run; the length, or 0.
int wps_registrar_device_text(wps_registrar_state *reg, const uint8_t *addr, char *buf, size_t buf_len);
