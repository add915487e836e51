// The registrar's state, shared by its files (lists and announcement in
// wps_registrar.cpp, elements in wps_registrar_ie.cpp, messages in wps_registrar_msgs.cpp)
// and by the unit tests, which drive its clock.
#pragma once

#include "wireless/core/os.h"
#include "wireless/wps/wps_defs.h"
#include "wireless/wps/wps_registrar.h"

#include <cstddef>
#include <cstdint>

struct wps_session;

constexpr int WPS_PBC_WALK_TIME = 120;      // seconds a push button or a selection lasts
constexpr int WPS_PBC_IGNORE_TIME = 5;      // seconds a completed enrollee's probes are ignored
constexpr size_t WPS_PBC_MAX_SESSIONS = 64; // probing enrollees remembered at most

// Wildcard values of a PIN entry.
constexpr int PIN_BOUND = 0;     // bound to its UUID
constexpr int PIN_WILDCARD = 1;  // for any enrollee, not used yet
constexpr int PIN_LOCKED = 0x1;  // flag: a run uses it
constexpr int PIN_EXPIRES = 0x2; // flag: the expiry time is set

struct wps_uuid_pin {
    wps_uuid_pin *next;
    uint8_t enrollee_addr[6]; // zero: any
    uint8_t uuid[WPS_UUID_LEN];
    int wildcard_uuid; // PIN_BOUND, PIN_WILDCARD, 2 and 3: wildcard bound once or twice
    uint8_t *pin;
    size_t pin_len;
    int flags;
    os_reltime expiration;
};

struct wps_pbc_session {
    wps_pbc_session *next;
    uint8_t addr[6];
    uint8_t uuid_e[WPS_UUID_LEN];
    os_reltime timestamp; // of the last Probe Request
};

struct wps_registrar_device {
    wps_registrar_device *next;
    uint8_t mac_addr[6];
    uint8_t pri_dev_type[WPS_DEV_TYPE_LEN];
    char *device_name;
    char *manufacturer;
    char *model_name;
    char *model_number;
    char *serial_number;
    uint8_t uuid[WPS_UUID_LEN];
};

struct wps_registrar_state {
    wps_device_context *wps;
    int pbc; // push button pressed and not yet completed
    int selected_registrar;
    wps_registrar_config cb; // the hooks, the user data and the options

    wps_uuid_pin *pins;

    int announced_selected;
    int dev_pw_id_override;      // -1: none
    int config_methods_override; // -1: none

    int force_per_enrollee_psk;
    wps_registrar_device *devices;
    int force_pbc_overlap;

    uint8_t authorized_macs[WPS_MAX_AUTHORIZED_MACS][6];
    uint8_t authorized_macs_announced[WPS_MAX_AUTHORIZED_MACS][6];

    uint8_t p2p_dev_addr[6]; // of the push-button press, zero when none

    uint8_t pbc_ignore_uuid[WPS_UUID_LEN];
    os_reltime pbc_ignore_start;

    wps_pbc_session *pbc_sessions;

    // The clock of every age and expiry; os_get_reltime unless a test drives it.
    int (*now)(os_reltime *t);
};

// Elements and announcement (wps_registrar_ie.cpp).
int wps_registrar_build_ie(wps_registrar_state *reg);
void wps_registrar_announce(wps_registrar_state *reg);
uint16_t wps_registrar_sel_reg_config_methods(const wps_registrar_state *reg);

// Lists and selection, used by the message side (wps_registrar.cpp).
// The PIN for this enrollee, locked for the run; null when none is usable.
const uint8_t *wps_registrar_get_pin(wps_registrar_state *reg, const uint8_t *uuid_e, size_t *pin_len);
int wps_registrar_pbc_overlap(wps_registrar_state *reg, const uint8_t *uuid_e);
void wps_registrar_add_pbc_session(wps_registrar_state *reg, const uint8_t *addr, const uint8_t *uuid_e);
void wps_registrar_remove_pbc_sessions(wps_registrar_state *reg, const uint8_t *uuid_e,
                                       const uint8_t *p2p_dev_addr);
void wps_registrar_pbc_completed(wps_registrar_state *reg);
void wps_registrar_pin_completed(wps_registrar_state *reg);
void wps_registrar_ignore_pbc_uuid(wps_registrar_state *reg, const uint8_t *uuid_e);
// The push-button run's P2P address check: the refusal of an overlapping run is lifted
// only for the P2P device that pressed the button.
bool wps_registrar_p2p_addr_matches(const wps_registrar_state *reg, const uint8_t *p2p_dev_addr);
