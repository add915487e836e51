// What the two WSC methods share besides the framing: the identities that name a side of
// the registration, and the station's reading of its network's phase1 text.
#pragma once

#include "wireless/core/wps_credential.h"

#include <cstddef>
#include <cstdint>

constexpr char WSC_ID_REGISTRAR[] = "WFA-SimpleConfig-Registrar-1-0";
constexpr char WSC_ID_ENROLLEE[] = "WFA-SimpleConfig-Enrollee-1-0";

// True when the identity is exactly the given text.
bool eap_wsc_identity_is(const uint8_t *identity, size_t len, const char *text);

// Device password IDs the station's phase1 text may name.
constexpr uint16_t WSC_DEV_PW_DEFAULT = 0;
constexpr uint16_t WSC_DEV_PW_NFC_CONNECTION_HANDOVER = 7;
// A PIN longer than this is not a device password.
constexpr size_t WSC_PHASE1_MAX_PIN = 64;

// The station's WPS request as its network's phase1 text states it.
struct eap_wsc_phase1 {
    bool has_pin;
    uint8_t pin[WSC_PHASE1_MAX_PIN];
    size_t pin_len;
    bool nfc_pw; // "pin=nfc-pw": the NFC device password, no PIN
    bool pbc;
    uint16_t dev_pw_id;
    bool has_pkhash;
    uint8_t pkhash[20];
    bool has_new_settings;
    wps_credential_record new_settings;
};

// Reads the phase1 text; 0, or -1 with *error naming what is wrong.
int eap_wsc_parse_phase1(const char *phase1, eap_wsc_phase1 *out, const char **error);
