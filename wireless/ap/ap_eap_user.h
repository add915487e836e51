// The EAP users of the access point's EAP server: in this system the two WPS identities
// (enrollee and registrar) of a BSS with WPS on; the BSS configuration has no user list.
#pragma once

#include <cstddef>
#include <cstdint>

struct ap_bss;
struct eap_user;

constexpr char AP_WSC_ID_ENROLLEE[] = "WFA-SimpleConfig-Enrollee-1-0";
constexpr char AP_WSC_ID_REGISTRAR[] = "WFA-SimpleConfig-Registrar-1-0";

// Fills *user (zeroed by the caller; the password is malloc'd) for an identity: 0, or -1
// when no user matches. Fits eap_server_callbacks::get_eap_user with the BSS as context.
int ap_get_eap_user(ap_bss *bss, const uint8_t *identity, size_t identity_len, int phase2, eap_user *user);
