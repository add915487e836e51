// What the core does behind the EAPOL supplicant's callbacks, and the credential
// dialogue: "CTRL-REQ-" lines that ask a monitor for a missing identity, password and
// so on, and the "CTRL-RSP-" answers that come back through the control interface.
#pragma once

#include "wireless/core/supplicant.h"

#include <string>

struct l2_packet_data;

int supplicant_init_eapol(wpa_iface *iface);
// Where the EAPOL supplicant's frames leave: the interface's layer-2 socket; the unit
// tests replace it to see them.
extern int (*supplicant_eapol_tx)(l2_packet_data *l2, const uint8_t *dst, uint16_t proto, const uint8_t *buf,
                                  size_t len);
void supplicant_deinit_eapol(wpa_iface *iface);
// Field number of a credential-request name, 0 when unknown.
int supplicant_ctrl_req_from_string(const char *field);
// Field name and prompt of a number (the prompt is the given text for OTP and SIM);
// null when the number names no field or the text is missing.
const char *supplicant_ctrl_req_to_string(int field, const char *default_txt, const char **txt);
void supp_send_ctrl_req(wpa_iface *iface, wpa_network *ssid, const char *field_name, const char *txt);
// Stores an answer; 0 or -1.
int supplicant_ctrl_rsp_handle(wpa_iface *iface, wpa_network *ssid, const char *field, const char *value);
// The EAPOL supplicant learns that an answer is ready; the schedule form does it from a
// 0-s timeout, after the command's reply went out.
void supplicant_ctrl_rsp_ready(wpa_iface *iface);
void supplicant_ctrl_rsp_schedule(wpa_iface *iface);

// Key material of the last EAP success on an interface, as hexadecimal texts (empty when
// the method had none); false when none succeeded yet or the connection has ended since.
// Kept only on the simulated platform (QMR_PLATFORM=sim), whose control socket shows it
// to tests; readable from any thread.
bool supplicant_last_eap_keys(const char *ifname, std::string *msk, std::string *emsk,
                              std::string *session_id);
// Wipes what supplicant_last_eap_keys would show for the interface.
void supplicant_forget_eap_keys(const char *ifname);
