// The authenticator's cache of PMK security associations: a station that authenticated
// with 802.1X before names the PMKID in its (re)association request and skips EAP. At
// most 1024 entries, kept in expiry order with a hash over the PMKID's first byte.
#pragma once

#include <cstddef>
#include <cstdint>

struct pmksa_auth_entry {
    pmksa_auth_entry *next = nullptr;  // expiry order
    pmksa_auth_entry *hnext = nullptr; // hash chain
    uint8_t pmkid[16] = {};
    uint8_t pmk[48] = {};
    size_t pmk_len = 0;
    int64_t expiration = 0; // s of the relative clock
    uint32_t akmp = 0;
    uint8_t spa[6] = {};
    uint8_t *identity = nullptr;
    size_t identity_len = 0;
    int eap_type_authsrv = 0;
    int vlan_id = 0;
    int opportunistic = 0;
    uint64_t acct_multi_session_id = 0;
};

struct pmksa_auth_cache;

// What an entry takes from the station's 802.1X port, when one is given.
struct pmksa_auth_eapol {
    const uint8_t *identity = nullptr;
    size_t identity_len = 0;
    int eap_type = 0;
    int vlan_id = 0;
    uint64_t acct_session_id = 0;
};

enum { PMKSA_AUTH_MAX_ENTRIES = 1024, PMKSA_AUTH_HASH_SIZE = 128, PMKSA_AUTH_DEFAULT_LIFETIME = 43200 };

pmksa_auth_cache *pmksa_auth_new(void (*freed)(pmksa_auth_entry *entry, void *ctx), void *ctx);
void pmksa_auth_free(pmksa_auth_cache *cache);
// A new entry (replacing the station's previous one); null for a PMK longer than 48
// bytes, a Suite B AKM without KCK, or memory shortage. pmkid null: computed.
pmksa_auth_entry *pmksa_auth_add(pmksa_auth_cache *cache, const uint8_t *pmk, size_t pmk_len,
                                 const uint8_t *pmkid, const uint8_t *kck, size_t kck_len, const uint8_t *aa,
                                 const uint8_t *spa, int session_timeout, const pmksa_auth_eapol *eapol,
                                 uint32_t akmp);
pmksa_auth_entry *pmksa_auth_get(pmksa_auth_cache *cache, const uint8_t *spa, const uint8_t *pmkid);
// An entry of the station whose PMK would have this PMKID with the AP address aa.
pmksa_auth_entry *pmksa_auth_get_okc(pmksa_auth_cache *cache, const uint8_t *aa, const uint8_t *spa,
                                     const uint8_t *pmkid);
pmksa_auth_entry *pmksa_auth_add_okc(pmksa_auth_cache *cache, const pmksa_auth_entry *old, const uint8_t *aa,
                                     const uint8_t *pmkid);
void pmksa_auth_remove(pmksa_auth_cache *cache, pmksa_auth_entry *entry);
void pmksa_auth_flush(pmksa_auth_cache *cache);
size_t pmksa_auth_count(const pmksa_auth_cache *cache);
int pmksa_auth_list_text(pmksa_auth_cache *cache, char *buf, size_t size);
// Removes the entries whose time has come (the expiry timer's work).
void pmksa_auth_expire(pmksa_auth_cache *cache);
// What a station's 802.1X port takes over from its cached entry when EAP is skipped: the
// identity, the EAP type and the accounting session id.
struct eapol_auth_port;
void pmksa_auth_to_eapol_port(const pmksa_auth_entry *entry, eapol_auth_port *port);
