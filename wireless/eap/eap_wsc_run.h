// The WPS registration run as the EAP-WSC methods see it (op codes and results as the
// run names them). Both WSC methods (the station's
// peer method and the access point's server method) carry the messages of one run and
// never look inside them; they reach the run and its WPS context only through the
// operations bound here, so the methods can be driven by any run: the real one of the
// WPS code, or a scripted one in tests. Until a run is bound, the WSC methods fail to
// start.
#pragma once

#include "wireless/wps/wps_session.h"

#include <cstddef>
#include <cstdint>

struct wpa_buf;
struct wps_credential_record;

// What a new run gets; the pointers are only read during create (the run copies what it
// keeps).
struct eap_wsc_run_config {
    void *wps;                                    // the WPS context
    int registrar;                                // 1: this side is the registrar
    const uint8_t *pin;                           // device password, null for none
    size_t pin_len;                               //
    int pbc;                                      // push button
    const wpa_buf *assoc_wps_ie;                  // the peer's association WPS element, or null
    const wps_credential_record *new_ap_settings; // settings a registrar gives an AP, or null
    const uint8_t *peer_addr;                     // the peer's MAC address (6 bytes), or null
    int use_psk_key;                              // set when the peer came with a P2P element
    uint16_t dev_pw_id;                           // device password ID
    const wpa_buf *assoc_p2p_ie;                  // the peer's association P2P element, or null:
                                                  // the run takes the P2P device address from it
    int pbc_in_m1;                                // push button in M1
    const uint8_t *peer_pubkey_hash;              // 20 bytes, or null
};

struct eap_wsc_run; // opaque: the bound run's own state

struct eap_wsc_run_ops {
    // A new run, or null.
    eap_wsc_run *(*create)(const eap_wsc_run_config *conf);
    void (*destroy)(eap_wsc_run *run);
    // One complete received message with its op code.
    wps_process_res (*handle_msg)(eap_wsc_run *run, wsc_op_code op_code, const wpa_buf *msg);
    // The next message to send (the caller frees it) and its op code, or null when none.
    wpa_buf *(*next_msg)(eap_wsc_run *run, wsc_op_code *op_code);
    // The WPS context: whether it has a registrar (the access point as registrar needs one).
    bool (*has_registrar)(void *wps);
    // Adds a PIN without timeout as wildcard PIN to the context's registrar; 0 or -1.
    int (*add_wildcard_pin)(void *wps, const uint8_t *pin, size_t pin_len);
    // Forgets the network key the context holds (the station's run is over).
    void (*clear_network_key)(void *wps);
};

// Binds the run for the whole process (null unbinds). The record must outlive its use.
void eap_wsc_bind_run(const eap_wsc_run_ops *ops);
const eap_wsc_run_ops *eap_wsc_run_binding();
