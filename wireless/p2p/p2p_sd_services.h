// The local services that answer P2P service discovery (Bonjour and UPnP, kept by the
// supplicant; ASP advertisements, kept by the P2P module and seen here as a list) and the
// answer they give to a request's TLVs. Pure: no module, no interface, no event.
#pragma once

#include <cstddef>
#include <cstdint>

struct wpa_buf;

// A Bonjour service: the DNS query it answers (name, type, version) and its response.
struct p2p_srv_bonjour {
    p2p_srv_bonjour *next;
    wpa_buf *query;
    wpa_buf *resp;
};

// A UPnP service: its version and service text.
struct p2p_srv_upnp {
    p2p_srv_upnp *next;
    uint8_t version;
    char *service;
};

// An ASP advertisement as service discovery reports it.
struct p2p_srv_asp {
    uint32_t adv_id;
    const char *name;
    uint8_t state;
    uint16_t config_methods;
    const char *info; // none: empty
};

// The registry of the global context, newest services first, and how requests are
// answered: by the supplicant or by a control-interface client (external), and whether
// every request is answered with every service (a test setting).
struct supp_p2p_services {
    p2p_srv_bonjour *bonjour;
    p2p_srv_upnp *upnp;
    int sd_external;
    int force_long_sd;
};

// The answer of at most this many bytes that a request gets.
constexpr size_t P2P_SD_ANSWER_MAX = 10000;

// Takes query and response over (freed on failure too): 0, or -1.
int p2p_srv_bonjour_add(supp_p2p_services *srv, wpa_buf *query, wpa_buf *resp);
// 0, or -1 when no service has exactly this query.
int p2p_srv_bonjour_del(supp_p2p_services *srv, const wpa_buf *query);
// 0 when added, 1 when that service is there already, -1 when out of memory.
int p2p_srv_upnp_add(supp_p2p_services *srv, uint8_t version, const char *service);
// 0, or -1 when absent.
int p2p_srv_upnp_del(supp_p2p_services *srv, uint8_t version, const char *service);
void p2p_srv_flush(supp_p2p_services *srv);

// The answer to a request's TLVs, appended to resp (which has room for the whole answer):
// 0, or -1 when a TLV is malformed and the request gets no answer at all.
int p2p_sd_build_answer(const supp_p2p_services *srv, const p2p_srv_asp *asp, size_t num_asp,
                        const uint8_t *tlvs, size_t len, wpa_buf *resp);

// The text of a DNS name in the compressed form of P2P Bonjour queries, whose pointers may
// point into the fixed packet placed before it: its length, -1 when malformed, -2 when it
// does not fit in size bytes. An empty name is ".".
int p2p_sd_dns_uncompress_name(char *out, size_t size, const uint8_t *name, size_t len);

// One service of an ASP answer (type-11 response TLV).
struct p2p_sd_asp_entry {
    uint8_t trans_id;
    uint32_t adv_id;
    uint16_t config_methods;
    const uint8_t *name;
    size_t name_len;
    uint8_t state;
    const uint8_t *info;
    size_t info_len;
};

// Calls fn for every service of the successful ASP answers in response TLVs; a TLV that
// ends early ends its walk, and a malformed TLV list ends the whole walk.
void p2p_sd_walk_asp_answers(const uint8_t *tlvs, size_t len,
                             void (*fn)(void *ctx, const p2p_sd_asp_entry *e), void *ctx);
