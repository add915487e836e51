// Credentials of the configuration: subscriber data from which network blocks of
// interworking networks are derived, set field by field (SET_CRED, "cred={" blocks) and
// read back (GET_CRED).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct wpa_config;

struct wpa_roaming_partner {
    std::string fqdn; // at most 127 characters
    int exact_match;
    unsigned int priority;
    std::string country; // at most 2 characters
};

struct wpa_conn_capab {
    unsigned int proto;
    std::vector<int> ports;
};

struct wpa_cred {
    wpa_cred *next;
    int id;
    int temporary, priority, pcsc, sim_num, ocsp, update_identifier, max_bss_load;
    int min_dl_bandwidth_home, min_ul_bandwidth_home, min_dl_bandwidth_roaming, min_ul_bandwidth_roaming;
    int sp_priority; // 0..255
    // Text fields; absent when not set (an empty text can be set).
    struct Text {
        std::string value;
        bool set = false;
    };
    Text realm, username, password, ca_cert, client_cert, private_key, private_key_passwd, imsi, milenage,
        domain_suffix_match, phase1, phase2, provisioning_sp;
    bool ext_password; // the password names an external one ("ext:...")
    int eap_vendor;
    unsigned int eap_method; // 0: none
    std::vector<std::string> domain;
    std::vector<uint8_t> roaming_consortium, required_roaming_consortium; // 3 to 15 bytes when set
    std::vector<std::vector<uint8_t>> excluded_ssid;                      // each at most 32 bytes
    std::vector<wpa_roaming_partner> roaming_partner;
    std::vector<wpa_conn_capab> req_conn_capab;
};

// A new credential with the defaults (sim_num 1), or null.
wpa_cred *wpa_cred_new();
// Frees a credential; secrets are wiped first.
void wpa_cred_free(wpa_cred *cred);
// Appends a credential whose id is one more than the largest present (0 for the first).
wpa_cred *wpa_config_add_cred(wpa_config *config);
wpa_cred *wpa_config_get_cred(wpa_config *config, int id);
// 0 on success, -1 for an unknown field or a refused value.
int wpa_config_set_cred(wpa_cred *cred, const char *var, const char *value);
// The field's text; false when unknown or unset.
bool wpa_config_get_cred(const wpa_cred *cred, const char *var, std::string &out);
