// The local services that answer P2P service discovery and the answer they give. A
// request is a list of TLVs {length, protocol type, transaction id, query}; the answer has
// one or more TLVs {length, protocol type, transaction id, status, data} for each, within
// a bounded buffer: every writer stops when the next item does not fit.
#include "wireless/p2p/p2p_sd_services.h"

#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_sd.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

uint16_t get_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le16(wpa_buf *buf, uint16_t v) {
    wpa_buf_put_u8(buf, static_cast<uint8_t>(v));
    wpa_buf_put_u8(buf, static_cast<uint8_t>(v >> 8));
}

void put_le32(wpa_buf *buf, uint32_t v) {
    put_le16(buf, static_cast<uint16_t>(v));
    put_le16(buf, static_cast<uint16_t>(v >> 16));
}

// Opens a response TLV: its length is filled in by close_tlv. The caller checked the room.
size_t open_tlv(wpa_buf *resp, uint8_t proto, uint8_t trans_id, uint8_t status) {
    // The returned offset is where the two length bytes sit; the header is 5 bytes in all (length,
    // protocol, transaction id, status), which is why callers check for 5 or more bytes of room
    // before opening.
    const size_t start = wpa_buf_len(resp);
    put_le16(resp, 0);
    wpa_buf_put_u8(resp, proto);
    wpa_buf_put_u8(resp, trans_id);
    wpa_buf_put_u8(resp, status);
    return start;
}

// The length counts everything after the two length bytes: a TLV opened at offset 10 in a buffer
// now 20 bytes long gets length 8, and a status-only TLV gets 3.
void close_tlv(wpa_buf *resp, size_t start) {
    uint8_t *p = wpa_buf_mhead(resp) + start;
    const size_t len = wpa_buf_len(resp) - start - 2;
    p[0] = static_cast<uint8_t>(len);
    p[1] = static_cast<uint8_t>(len >> 8);
}

// Takes back a TLV that was opened: the answer ends where it started.
void drop_tlv(wpa_buf *resp, size_t start) {
    resp->used = static_cast<uint32_t>(start);
}

void put_status(wpa_buf *resp, uint8_t proto, uint8_t trans_id, uint8_t status) {
    // A status-only TLV needs its 5 header bytes; when they do not fit, the status is left out and
    // the requester gets no entry for that transaction.
    if (wpa_buf_tailroom(resp) < 5) return;
    close_tlv(resp, open_tlv(resp, proto, trans_id, status));
}

bool contains(const char *text, const uint8_t *part, size_t len) {
    // An empty part matches any text, so an empty UPnP search or ASP info matches every service.
    // memmem compares raw bytes, so case matters here, unlike the name comparisons.
    if (len == 0) return true;
    return memmem(text, strlen(text), part, len) != nullptr;
}

// ---- Bonjour ----------------------------------------------------------------------------

// The 27-byte packet of the Wi-Fi P2P service discovery layout ("_tcp.local" PTR IN,
// "_udp" + pointer) after a 12-byte DNS header: compression pointers of a query may point
// into it.
const uint8_t dns_prefix[39] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x04,
                                0x5f, 0x74, 0x63, 0x70, 0x05, 0x6c, 0x6f, 0x63, 0x61, 0x6c, 0x00, 0x00, 0x0c,
                                0x00, 0x01, 0x04, 0x5f, 0x75, 0x64, 0x70, 0xc0, 0x11, 0x00, 0x0c, 0x00, 0x01};

constexpr size_t DNS_NAME_MAX = 256;

// Matches when the trailing type and version bytes agree and either the queries are byte for byte
// equal or their names, once uncompressed, are equal ignoring case; a name that is malformed or
// longer than DNS_NAME_MAX never matches by name.
bool bonjour_match(const p2p_srv_bonjour *b, const uint8_t *q, size_t qlen) {
    const uint8_t *sq = wpa_buf_head(b->query);
    const size_t sqlen = wpa_buf_len(b->query);
    // The last three bytes are the DNS type and version.
    if (qlen < 3 || sqlen < 3 || memcmp(q + qlen - 3, sq + sqlen - 3, 3) != 0) return false;
    if (qlen == sqlen && memcmp(q, sq, qlen) == 0) return true;
    char a[DNS_NAME_MAX], b_name[DNS_NAME_MAX];
    // Both names are uncompressed against the same fixed prefix, so a query that uses pointers and
    // a stored one written out in full can still match.
    if (p2p_sd_dns_uncompress_name(a, sizeof(a), q, qlen - 3) < 0) return false;
    if (p2p_sd_dns_uncompress_name(b_name, sizeof(b_name), sq, sqlen - 3) < 0) return false;
    return strcasecmp(a, b_name) == 0;
}

// The TLV data is the key followed by the stored response; the caller has checked room for 5
// header bytes plus both.
void put_bonjour(wpa_buf *resp, uint8_t trans_id, const uint8_t *key, size_t key_len, const wpa_buf *value) {
    const size_t start = open_tlv(resp, P2P_SERV_BONJOUR, trans_id, P2P_SD_SUCCESS);
    wpa_buf_put_data(resp, key, key_len);
    wpa_buf_put_buf(resp, value);
    close_tlv(resp, start);
}

void all_bonjour(const supp_p2p_services *srv, wpa_buf *resp, uint8_t trans_id) {
    for (const p2p_srv_bonjour *b = srv->bonjour; b; b = b->next) {
        // The walk stops at the first service that does not fit instead of trying a smaller later
        // one, so the answer is a prefix of the list, newest first.
        if (wpa_buf_tailroom(resp) < 5 + wpa_buf_len(b->query) + wpa_buf_len(b->resp)) break;
        put_bonjour(resp, trans_id, wpa_buf_head(b->query), wpa_buf_len(b->query), b->resp);
    }
}

void answer_bonjour(const supp_p2p_services *srv, wpa_buf *resp, uint8_t trans_id, const uint8_t *q,
                    size_t qlen) {
    // No Bonjour service at all gives status 1; an empty query lists every service; otherwise each
    // match gets a TLV of its own.
    if (srv->bonjour == nullptr) {
        put_status(resp, P2P_SERV_BONJOUR, trans_id, P2P_SD_PROTO_NOT_AVAILABLE);
        return;
    }
    if (qlen == 0) {
        all_bonjour(srv, resp, trans_id);
        return;
    }
    bool matched = false;
    for (const p2p_srv_bonjour *b = srv->bonjour; b; b = b->next) {
        if (!bonjour_match(b, q, qlen)) continue;
        matched = true;
        if (wpa_buf_tailroom(resp) < 5 + qlen + wpa_buf_len(b->resp)) break;
        // The key is the requester's own query, so that it finds its question again.
        put_bonjour(resp, trans_id, q, qlen, b->resp);
    }
    // A service that matched but did not fit still counts as matched, so the answer then carries
    // neither that service nor a status for it.
    if (!matched) put_status(resp, P2P_SERV_BONJOUR, trans_id, P2P_SD_REQUESTED_INFO_NOT_AVAILABLE);
}

// ---- UPnP -------------------------------------------------------------------------------

void all_upnp(const supp_p2p_services *srv, wpa_buf *resp, uint8_t trans_id) {
    for (const p2p_srv_upnp *u = srv->upnp; u; u = u->next) {
        const size_t len = strlen(u->service);
        // Each service is its own TLV: 5 header bytes, the version byte and the text, hence 6 plus
        // the text length.
        if (wpa_buf_tailroom(resp) < 6 + len) break;
        const size_t start = open_tlv(resp, P2P_SERV_UPNP, trans_id, P2P_SD_SUCCESS);
        wpa_buf_put_u8(resp, u->version);
        wpa_buf_put_data(resp, u->service, len);
        close_tlv(resp, start);
    }
}

void answer_upnp(const supp_p2p_services *srv, wpa_buf *resp, uint8_t trans_id, const uint8_t *q,
                 size_t qlen) {
    if (srv->upnp == nullptr) {
        put_status(resp, P2P_SERV_UPNP, trans_id, P2P_SD_PROTO_NOT_AVAILABLE);
        return;
    }
    if (qlen == 0) {
        all_upnp(srv, resp, trans_id);
        return;
    }
    // Room for the header and the version byte is needed before the TLV is opened; without it
    // nothing is written for this transaction.
    if (wpa_buf_tailroom(resp) < 6) return;
    // qlen is at least 1 here, so the first byte is the version: a query of a version byte
    // followed by "ssdp:all" lists every service of that version.
    const uint8_t version = q[0];
    const uint8_t *search = q + 1;
    const size_t search_len = qlen - 1;
    // "ssdp:all" must be the whole search text; any other text selects the services of that
    // version whose text contains it.
    const bool all = search_len == 8 && memcmp(search, "ssdp:all", 8) == 0;
    const size_t start = open_tlv(resp, P2P_SERV_UPNP, trans_id, P2P_SD_SUCCESS);
    wpa_buf_put_u8(resp, version);
    int count = 0;
    for (const p2p_srv_upnp *u = srv->upnp; u; u = u->next) {
        if (u->version != version || (!all && !contains(u->service, search, search_len))) continue;
        const size_t len = strlen(u->service);
        // All matches share one TLV, separated by commas that only the second and later services
        // need: "a" then "b" give "a,b".
        if (wpa_buf_tailroom(resp) < (count > 0 ? 1 : 0) + len) break;
        if (count > 0) wpa_buf_put_u8(resp, ',');
        wpa_buf_put_data(resp, u->service, len);
        count++;
    }
    if (count > 0) {
        close_tlv(resp, start);
        return;
    }
    // When nothing matched, or the first match did not fit, the opened header is taken back and a
    // status 2 TLV is written in its place.
    drop_tlv(resp, start);
    put_status(resp, P2P_SERV_UPNP, trans_id, P2P_SD_REQUESTED_INFO_NOT_AVAILABLE);
}

// ---- ASP --------------------------------------------------------------------------------

bool asp_match(const p2p_srv_asp *a, const uint8_t *name, size_t name_len, const uint8_t *info,
               size_t info_len) {
    const char *svc = a->name != nullptr ? a->name : "";
    // A name ending in '*' matches every service name that starts with the part before it, so
    // "org.*" matches "org.print" and "ORG.x" but not "or", and "*" alone matches every name; any
    // other name must match in full. Both comparisons ignore case.
    if (name_len > 0 && name[name_len - 1] == '*') {
        if (strlen(svc) < name_len - 1 ||
            strncasecmp(svc, reinterpret_cast<const char *>(name), name_len - 1) != 0)
            return false;
    } else if (strlen(svc) != name_len ||
               strncasecmp(svc, reinterpret_cast<const char *>(name), name_len) != 0) {
        return false;
    }
    return contains(a->info != nullptr ? a->info : "", info, info_len);
}

// All matches share one TLV: a count byte after the header, then per service a 4-byte id (low byte
// first), config methods (big endian), name length, name, state, a 2-byte info length (low byte
// first) and the info.
void answer_asp(const p2p_srv_asp *asp, size_t num_asp, wpa_buf *resp, uint8_t trans_id, const uint8_t *name,
                size_t name_len, const uint8_t *info, size_t info_len) {
    if (num_asp == 0) {
        put_status(resp, P2P_SERV_P2PS, trans_id, P2P_SD_PROTO_NOT_AVAILABLE);
        return;
    }
    bool matched = false;
    size_t start = 0;
    size_t count_pos = 0;
    uint8_t count = 0;
    for (size_t i = 0; i < num_asp; i++) {
        const p2p_srv_asp *a = &asp[i];
        if (!asp_match(a, name, name_len, info, info_len)) continue;
        matched = true;
        const char *svc = a->name != nullptr ? a->name : "";
        const char *svc_info = a->info != nullptr ? a->info : "";
        const size_t nlen = strlen(svc), ilen = strlen(svc_info);
        // The name length and count fields are one byte and the info length two, so a service
        // beyond those limits ends the list along with every service after it.
        if (nlen > 255 || ilen > 65535 || count == 255) break;
        // The first service also pays for the 5-byte header and the count byte: name "svc" with
        // empty info needs 6+4+2+1+3+1+2+0 = 19 bytes.
        const size_t need = (count == 0 ? 6 : 0) + 4 + 2 + 1 + nlen + 1 + 2 + ilen;
        if (wpa_buf_tailroom(resp) < need) break;
        if (count == 0) {
            start = open_tlv(resp, P2P_SERV_P2PS, trans_id, P2P_SD_SUCCESS);
            count_pos = wpa_buf_len(resp);
            wpa_buf_put_u8(resp, 0);
        }
        put_le32(resp, a->adv_id);
        wpa_buf_put_be16(resp, a->config_methods);
        wpa_buf_put_u8(resp, static_cast<uint8_t>(nlen));
        wpa_buf_put_data(resp, svc, nlen);
        wpa_buf_put_u8(resp, a->state);
        put_le16(resp, static_cast<uint16_t>(ilen));
        wpa_buf_put_data(resp, svc_info, ilen);
        count++;
    }
    if (count > 0) {
        // The count byte written as 0 when the TLV was opened is set once the number of services
        // that fit is known.
        wpa_buf_mhead(resp)[count_pos] = count;
        close_tlv(resp, start);
        return;
    }
    if (!matched) put_status(resp, P2P_SERV_P2PS, trans_id, P2P_SD_REQUESTED_INFO_NOT_AVAILABLE);
}

void all_asp(const p2p_srv_asp *asp, size_t num_asp, wpa_buf *resp, uint8_t trans_id) {
    // With no advertisements nothing is added, unlike answer_asp, which would add a status 1 TLV;
    // "*" with empty info selects every advertisement.
    if (num_asp == 0) return;
    static const uint8_t any[1] = {'*'};
    answer_asp(asp, num_asp, resp, trans_id, any, 1, nullptr, 0);
}

void answer_asp_query(const p2p_srv_asp *asp, size_t num_asp, wpa_buf *resp, uint8_t trans_id,
                      const uint8_t *q, size_t qlen) {
    if (num_asp == 0) {
        put_status(resp, P2P_SERV_P2PS, trans_id, P2P_SD_PROTO_NOT_AVAILABLE);
        return;
    }
    // {name length, name, information length, information}
    if (qlen < 1 || q[0] > qlen - 1 || qlen - 1 - q[0] < 1 || q[1 + q[0]] > qlen - 2 - q[0]) {
        put_status(resp, P2P_SERV_P2PS, trans_id, P2P_SD_BAD_REQUEST);
        return;
    }
    const uint8_t name_len = q[0];
    const uint8_t info_len = q[1 + name_len];
    answer_asp(asp, num_asp, resp, trans_id, q + 1, name_len, q + 2 + name_len, info_len);
}

} // namespace

int p2p_sd_dns_uncompress_name(char *out, size_t size, const uint8_t *name, size_t len) {
    if (out == nullptr || size < 2) return -2;
    // The name is placed right after the prefix in one buffer, so pointer offsets count from the
    // start of the prefix as in a DNS message; a failed allocation returns -1.
    uint8_t *msg = static_cast<uint8_t *>(malloc(sizeof(dns_prefix) + len));
    if (msg == nullptr) return -1;
    memcpy(msg, dns_prefix, sizeof(dns_prefix));
    if (len > 0) memcpy(msg + sizeof(dns_prefix), name, len);
    const size_t msg_len = sizeof(dns_prefix) + len;
    size_t pos = sizeof(dns_prefix), out_len = 0;
    int res = 0;
    // Pointers go strictly backwards and every label adds to the output, so the walk ends
    // at the latest when the output is full.
    while (pos < msg_len) {
        const uint8_t b = msg[pos];
        if (b == 0) break;
        if ((b & 0xc0) == 0xc0) {
            if (pos + 1 >= msg_len) {
                res = -1;
                break;
            }
            // A pointer's offset is the low six bits of its first byte followed by the next byte.
            const size_t offset = static_cast<size_t>(b & 0x3f) << 8 | msg[pos + 1];
            // Requiring the target to lie before the pointer is what ends the loop: pointers can
            // never form a cycle.
            if (offset >= pos) {
                res = -1;
                break;
            }
            pos = offset;
            continue;
        }
        // A label byte with only one of its two top bits set is neither a length nor a pointer and
        // is rejected.
        if (b & 0xc0) {
            res = -1;
            break;
        }
        if (b > msg_len - pos - 1) {
            res = -1;
            break;
        }
        // One more byte goes to the dot, and the strict test keeps a byte free for the terminator.
        if (out_len + b + 1 >= size) {
            res = -2;
            break;
        }
        memcpy(out + out_len, msg + pos + 1, b);
        out_len += b;
        out[out_len++] = '.';
        pos += 1 + static_cast<size_t>(b);
    }
    free(msg);
    if (res < 0) {
        out[0] = '\0';
        return res;
    }
    // The dot after the last label becomes the terminator: the labels "abc" and "com" give
    // "abc.com" and 7. Input that ends without a zero byte is accepted as well.
    if (out_len > 0) {
        out[--out_len] = '\0';
    } else {
        out[0] = '.';
        out[1] = '\0';
        out_len = 1;
    }
    return static_cast<int>(out_len);
}

int p2p_srv_bonjour_add(supp_p2p_services *srv, wpa_buf *query, wpa_buf *resp) {
    // On every failure the function frees whatever query and response it was handed, so the caller
    // never frees them after the call.
    auto *b = static_cast<p2p_srv_bonjour *>(calloc(1, sizeof(p2p_srv_bonjour)));
    if (b == nullptr || query == nullptr || resp == nullptr) {
        free(b);
        wpa_buf_free(query);
        wpa_buf_free(resp);
        return -1;
    }
    b->query = query;
    b->resp = resp;
    // New services go to the head of the list, so answers list the newest first.
    b->next = srv->bonjour;
    srv->bonjour = b;
    return 0;
}

int p2p_srv_bonjour_del(supp_p2p_services *srv, const wpa_buf *query) {
    for (p2p_srv_bonjour **bp = &srv->bonjour; *bp; bp = &(*bp)->next) {
        p2p_srv_bonjour *b = *bp;
        // Deletion needs the exact query bytes, unlike matching, which compares uncompressed
        // names; only the first equal entry is removed.
        if (wpa_buf_len(b->query) != wpa_buf_len(query) ||
            memcmp(wpa_buf_head(b->query), wpa_buf_head(query), wpa_buf_len(query)) != 0)
            continue;
        *bp = b->next;
        wpa_buf_free(b->query);
        wpa_buf_free(b->resp);
        free(b);
        return 0;
    }
    return -1;
}

int p2p_srv_upnp_add(supp_p2p_services *srv, uint8_t version, const char *service) {
    // A duplicate is the same version with exactly the same text, case included.
    for (const p2p_srv_upnp *u = srv->upnp; u; u = u->next)
        if (u->version == version && strcmp(u->service, service) == 0) return 1;
    auto *u = static_cast<p2p_srv_upnp *>(calloc(1, sizeof(p2p_srv_upnp)));
    if (u == nullptr) return -1;
    u->service = os_strdup(service);
    if (u->service == nullptr) {
        free(u);
        return -1;
    }
    u->version = version;
    u->next = srv->upnp;
    srv->upnp = u;
    return 0;
}

int p2p_srv_upnp_del(supp_p2p_services *srv, uint8_t version, const char *service) {
    for (p2p_srv_upnp **up = &srv->upnp; *up; up = &(*up)->next) {
        p2p_srv_upnp *u = *up;
        if (u->version != version || strcmp(u->service, service) != 0) continue;
        *up = u->next;
        free(u->service);
        free(u);
        return 0;
    }
    return -1;
}

void p2p_srv_flush(supp_p2p_services *srv) {
    // Frees every Bonjour and UPnP entry; the ASP advertisements are not in this registry and are
    // left alone.
    while (srv->bonjour != nullptr) {
        p2p_srv_bonjour *b = srv->bonjour;
        srv->bonjour = b->next;
        wpa_buf_free(b->query);
        wpa_buf_free(b->resp);
        free(b);
    }
    while (srv->upnp != nullptr) {
        p2p_srv_upnp *u = srv->upnp;
        srv->upnp = u->next;
        free(u->service);
        free(u);
    }
}

int p2p_sd_build_answer(const supp_p2p_services *srv, const p2p_srv_asp *asp, size_t num_asp,
                        const uint8_t *tlvs, size_t len, wpa_buf *resp) {
    const uint8_t *pos = tlvs, *end = tlvs + len;
    // Each TLV is a 2-byte length (low byte first) and then at least the protocol and transaction
    // id: {2,0,1,5} is a Bonjour request with transaction id 5 and an empty query. The answers to
    // TLVs before a malformed one are already in resp when -1 comes back.
    while (pos < end) {
        if (end - pos < 2) return -1;
        const size_t tlv_len = get_le16(pos);
        pos += 2;
        if (tlv_len > static_cast<size_t>(end - pos) || tlv_len < 2) return -1;
        const uint8_t proto = pos[0];
        const uint8_t trans_id = pos[1];
        const uint8_t *q = pos + 2;
        const size_t qlen = tlv_len - 2;
        pos += tlv_len;
        if (srv->force_long_sd) {
            // Every service in answer to the first TLV; the others are not looked at.
            all_bonjour(srv, resp, trans_id);
            all_upnp(srv, resp, trans_id);
            all_asp(asp, num_asp, resp, trans_id);
            return 0;
        }
        switch (proto) {
        case P2P_SERV_ALL_SERVICES:
            // With no service of any kind the status TLV carries protocol 0, as the request did.
            if (srv->bonjour == nullptr && srv->upnp == nullptr && num_asp == 0) {
                put_status(resp, proto, trans_id, P2P_SD_PROTO_NOT_AVAILABLE);
                break;
            }
            all_bonjour(srv, resp, trans_id);
            all_upnp(srv, resp, trans_id);
            all_asp(asp, num_asp, resp, trans_id);
            break;
        case P2P_SERV_BONJOUR:
            answer_bonjour(srv, resp, trans_id, q, qlen);
            break;
        case P2P_SERV_UPNP:
            answer_upnp(srv, resp, trans_id, q, qlen);
            break;
        case P2P_SERV_P2PS:
            answer_asp_query(asp, num_asp, resp, trans_id, q, qlen);
            break;
        default:
            // An unknown protocol gets status 1 with its own protocol number echoed back.
            put_status(resp, proto, trans_id, P2P_SD_PROTO_NOT_AVAILABLE);
            break;
        }
    }
    return 0;
}

void p2p_sd_walk_asp_answers(const uint8_t *tlvs, size_t len,
                             void (*fn)(void *ctx, const p2p_sd_asp_entry *e), void *ctx) {
    const uint8_t *pos = tlvs, *end = tlvs + len;
    // TLVs that are not successful ASP answers, or are shorter than the 4-byte header with count,
    // are skipped without ending the walk.
    while (end - pos >= 2) {
        const size_t tlv_len = get_le16(pos);
        pos += 2;
        if (tlv_len > static_cast<size_t>(end - pos)) return;
        const uint8_t *t = pos, *tend = pos + tlv_len;
        pos = tend;
        // protocol type, transaction id, status, number of services
        if (tlv_len < 4 || t[0] != P2P_SERV_P2PS || t[2] != P2P_SD_SUCCESS) continue;
        // The same entry is reused for every service; name and info point into tlvs, are not
        // terminated and stay valid only while the caller's buffer does.
        p2p_sd_asp_entry e{};
        e.trans_id = t[1];
        const uint8_t count = t[3];
        t += 4;
        for (uint8_t i = 0; i < count; i++) {
            // advertisement id, config methods, name length, name, state, info length, info
            if (tend - t < 7) break;
            e.adv_id = get_le32(t);
            // Config methods are big endian here, as answer_asp writes them, unlike the other
            // multi-byte fields.
            e.config_methods = static_cast<uint16_t>(t[4] << 8 | t[5]);
            e.name_len = t[6];
            t += 7;
            // The name must fit along with the state byte and the 2-byte info length that follow
            // it.
            if (static_cast<size_t>(tend - t) < e.name_len + 3) break;
            e.name = t;
            t += e.name_len;
            e.state = t[0];
            e.info_len = get_le16(t + 1);
            t += 3;
            if (static_cast<size_t>(tend - t) < e.info_len) break;
            e.info = t;
            t += e.info_len;
            fn(ctx, &e);
        }
    }
}
