// Service discovery in the P2P module. Queries wait in a list (newest first) until the
// find meets a peer that supports service discovery; one query at a time goes out in a
// GAS initial request. The answer comes in a GAS initial response, or in fragments fetched
// with GAS comeback requests and gathered here. The other direction: a request is handed
// to the supplicant, whose answer goes back whole or, when it is longer than a fragment,
// slice by slice on the requester's comeback requests.
#include "wireless/p2p/p2p_sd.h"

#include "wireless/core/gas.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_peer.h"

#include <cstdlib>
#include <cstring>

namespace {

#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

constexpr uint8_t WLAN_EID_ADV_PROTO = 108;
constexpr uint8_t ADV_PROTO_ANQP = 0;
// The ANQP vendor element's fixed part: info id, length, OUI type, update indicator.
constexpr size_t ANQP_HDR_LEN = 10;
constexpr unsigned int MAX_SD_REQS = 100;
constexpr size_t MAX_SD_RX_RESP = 64000;
// How long a response to a query, and a fragment after a comeback request, may take.
constexpr unsigned int SD_RESP_WAIT_USEC = 200000;
constexpr unsigned int SD_COMEBACK_WAIT_SEC = 1;

const p2p_hooks &hooks(const p2p_module *p2p) {
    return p2p->cfg->hooks;
}

void call_action_tx_done(p2p_module *p2p) {
    if (hooks(p2p).action_tx_done != nullptr) hooks(p2p).action_tx_done(p2p->cfg->cb_ctx);
}

bool is_zero_addr(const uint8_t *a) {
    static const uint8_t zero[6] = {};
    return memcmp(a, zero, 6) == 0;
}

uint32_t get_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put_le16(wpa_buf *buf, uint16_t v) {
    wpa_buf_put_u8(buf, static_cast<uint8_t>(v));
    wpa_buf_put_u8(buf, static_cast<uint8_t>(v >> 8));
}

void put_be32(wpa_buf *buf, uint32_t v) {
    wpa_buf_put_be16(buf, static_cast<uint16_t>(v >> 16));
    wpa_buf_put_be16(buf, static_cast<uint16_t>(v));
}

// The largest slice of an answer per frame: 60 GHz frames are shorter.
size_t frag_limit(int freq) {
    return freq > 56160 ? 928 : 1400;
}

// ---- the query list ---------------------------------------------------------------------

void free_query(p2p_sd_query *q) {
    wpa_buf_free(q->tlvs);
    free(q);
}

// Takes a query out of the list. The peers still to be sent a query for every peer count
// positions in the list; those at or behind the removed one move up by one, and a peer
// whose next query was the last one has none left.
void unlink_query(p2p_module *p2p, p2p_sd_query *query) {
    int position = 0;
    bool found = false;
    for (p2p_sd_query **qp = &p2p->sd_queries; *qp; qp = &(*qp)->next) {
        if ((*qp)->for_all_peers) position++;
        if (*qp == query) {
            *qp = query->next;
            found = true;
            break;
        }
    }
    if (!found) return;
    if (query->for_all_peers) {
        p2p->num_p2p_sd_queries--;
        for (p2p_peer *peer = p2p->peers; peer; peer = peer->next) {
            if (peer->sd_pending_bcast_queries < position) continue;
            peer->sd_pending_bcast_queries--;
            if (peer->sd_pending_bcast_queries == 0) peer->sd_pending_bcast_queries = -1;
        }
    }
    if (p2p->sd_query == query) p2p->sd_query = nullptr;
}

// The query for a peer: the next one for every peer it still has to get, else one for it.
p2p_sd_query *pending_query(p2p_module *p2p, p2p_peer *peer) {
    if (!(peer->info.dev_capab & P2P_DEV_CAPAB_SERVICE_DISCOVERY)) return nullptr;
    int count = 0;
    p2p_sd_query *q = p2p->sd_queries;
    for (; q != nullptr; q = q->next) {
        if (q->for_all_peers) {
            count++;
            if (peer->sd_pending_bcast_queries > 0 && count == peer->sd_pending_bcast_queries) break;
            continue;
        }
        if (memcmp(q->peer, peer->info.p2p_device_addr, 6) == 0) break;
    }
    if (q == nullptr) return nullptr;
    if (peer->sd_reqs > MAX_SD_REQS) {
        p2p_dbg(p2p, "Too many SD request attempts to %02x:%02x:%02x:%02x:%02x:%02x - skip remaining queries",
                MAC_ARGS(peer->info.p2p_device_addr));
        return nullptr;
    }
    return q;
}

// ---- frame pieces -----------------------------------------------------------------------

// Appends the ANQP vendor element with the update indicator and the TLVs.
void add_anqp_vendor(wpa_buf *buf, uint16_t update_indic, const uint8_t *tlvs, size_t tlvs_len) {
    uint8_t *len_pos = gas_anqp_add_element(buf, P2P_SD_ANQP_INFO_ID);
    put_be32(buf, P2P_SD_OUI_TYPE);
    put_le16(buf, update_indic);
    if (tlvs_len > 0) wpa_buf_put_data(buf, tlvs, tlvs_len);
    gas_anqp_set_element_len(buf, len_pos);
}

// Checks the Advertisement Protocol element at *pos for ANQP and moves past it: 0, or -1.
int check_adv_proto(p2p_module *p2p, const uint8_t **pos, const uint8_t *end, const char *frame) {
    const uint8_t *p = *pos;
    if (end - p < 2) {
        p2p_dbg(p2p, "Invalid IE in %s", frame);
        return -1;
    }
    if (p[0] != WLAN_EID_ADV_PROTO) {
        p2p_dbg(p2p, "Unexpected IE in %s: %u", frame, p[0]);
        return -1;
    }
    if (p[1] < 2 || p[1] > end - p - 2) {
        p2p_dbg(p2p, "Invalid IE in %s", frame);
        return -1;
    }
    // The first byte holds the query response length limit, the second the protocol id.
    if (p[3] != ADV_PROTO_ANQP) {
        p2p_dbg(p2p, "Unsupported GAS advertisement protocol id %u", p[3]);
        return -1;
    }
    *pos = p + 2 + p[1];
    return 0;
}

// The query or response (after its length field) holds the ANQP vendor element: its
// update indicator and TLVs. 0, or -1.
int parse_anqp_vendor(p2p_module *p2p, const uint8_t *pos, size_t len, const char *what,
                      uint16_t *update_indic, const uint8_t **tlvs, size_t *tlvs_len) {
    if (len < 4) {
        p2p_dbg(p2p, "Invalid ANQP %s length", what);
        return -1;
    }
    const uint16_t info_id = p2p_get_le16(pos);
    if (info_id != P2P_SD_ANQP_INFO_ID) {
        p2p_dbg(p2p, "Unsupported ANQP Info ID %u", info_id);
        return -1;
    }
    const size_t elen = p2p_get_le16(pos + 2);
    pos += 4;
    len -= 4;
    if (elen > len || elen < 6) {
        p2p_dbg(p2p, "Invalid ANQP %s length", what);
        return -1;
    }
    if (get_be32(pos) != P2P_SD_OUI_TYPE) {
        p2p_dbg(p2p, "Unsupported ANQP vendor OUI-type %08x", get_be32(pos));
        return -1;
    }
    *update_indic = p2p_get_le16(pos + 4);
    *tlvs = pos + 6;
    *tlvs_len = elen - 6;
    return 0;
}

// ---- the querying side ------------------------------------------------------------------

void send_comeback_request(p2p_module *p2p, const uint8_t *dst, uint8_t dialog_token, int freq) {
    wpa_buf *req = gas_build_comeback_req(dialog_token);
    if (req == nullptr) return;
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    if (p2p_send_action(p2p, freq > 0 ? static_cast<unsigned int>(freq) : 0, dst, p2p->cfg->dev_addr, dst,
                        wpa_buf_head(req), wpa_buf_len(req), 200) < 0)
        p2p_dbg(p2p, "Failed to send Action frame");
    wpa_buf_free(req);
    // A peer that stops answering must not hold the find: the exchange ends with the
    // state timeout when no fragment comes.
    p2p_set_timeout(p2p, SD_COMEBACK_WAIT_SEC, 0);
}

void drop_rx_resp(p2p_module *p2p) {
    wpa_buf_free(p2p->sd_rx_resp);
    p2p->sd_rx_resp = nullptr;
}

// The exchange with the SD peer is over (answered or failed): the radio is released and
// the find goes on.
void end_exchange(p2p_module *p2p) {
    drop_rx_resp(p2p);
    call_action_tx_done(p2p);
    p2p->sd_peer = nullptr;
    if (p2p->state != P2P_IDLE) p2p_continue_find(p2p);
}

// A complete answer: a query for one peer is done, the supplicant gets the TLVs.
void deliver_response(p2p_module *p2p, const uint8_t *sa, uint16_t update_indic, const uint8_t *tlvs,
                      size_t len) {
    if (p2p->sd_query != nullptr) {
        p2p_sd_query *q = p2p->sd_query;
        if (!q->for_all_peers) {
            p2p_dbg(p2p, "Remove completed SD query %p", static_cast<void *>(q));
            unlink_query(p2p, q);
            free_query(q);
        }
        p2p->sd_query = nullptr;
    }
    if (hooks(p2p).sd_response != nullptr)
        hooks(p2p).sd_response(p2p->cfg->cb_ctx, sa, update_indic, tlvs, len);
}

bool from_sd_peer(p2p_module *p2p, const uint8_t *sa, const char *frame) {
    if (p2p->state == P2P_SD_DURING_FIND && p2p->sd_peer != nullptr &&
        memcmp(sa, p2p->sd_peer->info.p2p_device_addr, 6) == 0)
        return true;
    p2p_dbg(p2p, "Ignore unexpected %s from %02x:%02x:%02x:%02x:%02x:%02x", frame, MAC_ARGS(sa));
    return false;
}

void rx_initial_resp(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len, int freq) {
    if (!from_sd_peer(p2p, sa, "GAS Initial Response")) return;
    call_action_tx_done(p2p);
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    p2p_clear_timeout(p2p);
    // Dialog token, status, comeback delay and at least the element header.
    if (len < 7) {
        p2p_dbg(p2p, "Too short GAS Initial Response frame");
        end_exchange(p2p);
        return;
    }
    const uint8_t dialog_token = data[0];
    const uint16_t status = p2p_get_le16(data + 1);
    const uint16_t comeback_delay = p2p_get_le16(data + 3);
    const uint8_t *pos = data + 5, *end = data + len;
    if (status != 0) {
        p2p_dbg(p2p, "Service Discovery failed: status code %u", status);
        end_exchange(p2p);
        return;
    }
    if (check_adv_proto(p2p, &pos, end, "GAS Initial Response") < 0) {
        end_exchange(p2p);
        return;
    }
    if (comeback_delay != 0) {
        if (p2p->sd_rx_resp != nullptr) {
            p2p_dbg(p2p, "Drop old SD reassembly buffer");
            drop_rx_resp(p2p);
        }
        p2p->sd_rx_frag_id = 0;
        send_comeback_request(p2p, sa, dialog_token, freq > 0 ? freq : p2p->sd_peer->listen_freq);
        return;
    }
    if (end - pos < 2 || p2p_get_le16(pos) > end - pos - 2) {
        p2p_dbg(p2p, "Invalid Query Response length");
        end_exchange(p2p);
        return;
    }
    const size_t qlen = p2p_get_le16(pos);
    uint16_t update_indic;
    const uint8_t *tlvs;
    size_t tlvs_len;
    if (parse_anqp_vendor(p2p, pos + 2, qlen, "Query Response", &update_indic, &tlvs, &tlvs_len) < 0) {
        end_exchange(p2p);
        return;
    }
    p2p_dbg(p2p, "Service Update Indicator: %u", update_indic);
    deliver_response(p2p, sa, update_indic, tlvs, tlvs_len);
    p2p->sd_peer = nullptr;
    if (p2p->state != P2P_IDLE) p2p_continue_find(p2p);
}

void rx_comeback_resp(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len, int freq) {
    if (!from_sd_peer(p2p, sa, "GAS Comeback Response")) return;
    // Dialog token, status, fragment id, comeback delay and at least the element header.
    if (len < 8) {
        p2p_dbg(p2p, "Too short GAS Comeback Response frame");
        return;
    }
    const uint8_t dialog_token = data[0];
    const uint16_t status = p2p_get_le16(data + 1);
    const uint8_t frag_id = data[3] & 0x7f;
    const int more = (data[3] & 0x80) != 0;
    if (frag_id != p2p->sd_rx_frag_id) {
        // A repeated or out-of-order fragment would corrupt the answer; the next one
        // expected may still come before the wait ends.
        p2p_dbg(p2p, "Ignore GAS Comeback Response fragment %u (expected %u)", frag_id, p2p->sd_rx_frag_id);
        return;
    }
    p2p_clear_timeout(p2p);
    const uint8_t *pos = data + 6, *end = data + len;
    if (status != 0) {
        p2p_dbg(p2p, "Service Discovery failed: status code %u", status);
        end_exchange(p2p);
        return;
    }
    if (check_adv_proto(p2p, &pos, end, "GAS Comeback Response") < 0) {
        end_exchange(p2p);
        return;
    }
    if (end - pos < 2 || p2p_get_le16(pos) > end - pos - 2) {
        p2p_dbg(p2p, "Invalid Query Response length");
        end_exchange(p2p);
        return;
    }
    const uint8_t *frag = pos + 2;
    size_t frag_len = p2p_get_le16(pos);
    if (p2p->sd_rx_resp == nullptr) {
        // The first fragment opens the ANQP vendor element; its length counts the whole
        // answer, so only the fixed part is checked here.
        if (frag_len < ANQP_HDR_LEN || p2p_get_le16(frag) != P2P_SD_ANQP_INFO_ID ||
            get_be32(frag + 4) != P2P_SD_OUI_TYPE) {
            p2p_dbg(p2p, "Invalid ANQP header in the first SD response fragment");
            end_exchange(p2p);
            return;
        }
        p2p->sd_rx_update_indic = p2p_get_le16(frag + 8);
        p2p_dbg(p2p, "Service Update Indicator: %u", p2p->sd_rx_update_indic);
        frag += ANQP_HDR_LEN;
        frag_len -= ANQP_HDR_LEN;
        p2p->sd_rx_resp = wpa_buf_alloc(frag_len);
        if (p2p->sd_rx_resp == nullptr) {
            end_exchange(p2p);
            return;
        }
    } else if (wpa_buf_resize(&p2p->sd_rx_resp, frag_len) < 0) {
        end_exchange(p2p);
        return;
    }
    wpa_buf_put_data(p2p->sd_rx_resp, frag, frag_len);
    p2p->sd_rx_frag_id = static_cast<uint8_t>((p2p->sd_rx_frag_id + 1) & 0x7f);
    p2p_dbg(p2p, "Got SD response fragment %u (more=%d, %zu bytes so far)", frag_id, more,
            wpa_buf_len(p2p->sd_rx_resp));
    if (!more) {
        p2p_dbg(p2p, "All fragments of SD response received");
        wpa_buf *resp = p2p->sd_rx_resp;
        p2p->sd_rx_resp = nullptr;
        deliver_response(p2p, sa, p2p->sd_rx_update_indic, wpa_buf_head(resp), wpa_buf_len(resp));
        wpa_buf_free(resp);
        end_exchange(p2p);
        return;
    }
    if (wpa_buf_len(p2p->sd_rx_resp) > MAX_SD_RX_RESP) {
        p2p_dbg(p2p, "Too long SD response - drop it");
        end_exchange(p2p);
        return;
    }
    send_comeback_request(p2p, sa, dialog_token, freq > 0 ? freq : p2p->sd_peer->listen_freq);
}

// ---- the answering side -----------------------------------------------------------------

void rx_initial_req(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len, int freq) {
    if (hooks(p2p).sd_request == nullptr) return;
    if (freq <= 0) freq = p2p_channel_to_freq(p2p->cfg->reg_class, p2p->cfg->channel);
    if (len < 3) return;
    const uint8_t dialog_token = data[0];
    const uint8_t *pos = data + 1, *end = data + len;
    if (check_adv_proto(p2p, &pos, end, "GAS Initial Request") < 0) return;
    if (end - pos < 2 || p2p_get_le16(pos) > end - pos - 2) {
        p2p_dbg(p2p, "Invalid ANQP Query Request length");
        return;
    }
    const size_t qlen = p2p_get_le16(pos);
    uint16_t update_indic;
    const uint8_t *tlvs;
    size_t tlvs_len;
    if (parse_anqp_vendor(p2p, pos + 2, qlen, "Query Request", &update_indic, &tlvs, &tlvs_len) < 0) return;
    hooks(p2p).sd_request(p2p->cfg->cb_ctx, freq, sa, dialog_token, update_indic, tlvs, tlvs_len);
}

void rx_comeback_req(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len, int freq) {
    if (len < 1) return;
    const uint8_t dialog_token = data[0];
    if (p2p->sd_resp != nullptr && dialog_token != p2p->sd_resp_dialog_token) {
        p2p_dbg(p2p, "No pending SD response fragment for dialog token %u", dialog_token);
        return;
    }
    if (p2p->sd_resp == nullptr) {
        p2p_dbg(p2p, "No pending SD response fragment available");
        return;
    }
    if (memcmp(sa, p2p->sd_resp_addr, 6) != 0) {
        p2p_dbg(p2p, "No pending SD response fragment for %02x:%02x:%02x:%02x:%02x:%02x", MAC_ARGS(sa));
        return;
    }
    const size_t total = wpa_buf_len(p2p->sd_resp);
    const size_t rest = total - p2p->sd_resp_pos;
    const size_t frag_len = rest < frag_limit(freq) ? rest : frag_limit(freq);
    const int more = rest > frag_len;
    wpa_buf *resp = gas_anqp_build_comeback_resp(dialog_token, 0, p2p->sd_frag_id, static_cast<uint8_t>(more),
                                                 0, ANQP_HDR_LEN + frag_len);
    if (resp == nullptr) return;
    if (p2p->sd_frag_id == 0) {
        // The first fragment opens the vendor element, whose length counts the whole answer.
        put_le16(resp, P2P_SD_ANQP_INFO_ID);
        put_le16(resp, static_cast<uint16_t>(total + 6));
        put_be32(resp, P2P_SD_OUI_TYPE);
        put_le16(resp, p2p->srv_update_indic);
    }
    wpa_buf_put_data(resp, wpa_buf_head(p2p->sd_resp) + p2p->sd_resp_pos, frag_len);
    gas_anqp_set_len(resp);
    p2p_dbg(p2p, "Send GAS Comeback Response (frag_id %d more=%d frag_len=%d)", p2p->sd_frag_id, more,
            static_cast<int>(frag_len));
    p2p->sd_frag_id = static_cast<uint8_t>((p2p->sd_frag_id + 1) & 0x7f);
    p2p->sd_resp_pos += frag_len;
    if (!more) {
        p2p_dbg(p2p, "All fragments of SD response sent");
        wpa_buf_free(p2p->sd_resp);
        p2p->sd_resp = nullptr;
    }
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    if (p2p_send_action(p2p, freq > 0 ? static_cast<unsigned int>(freq) : 0, sa, p2p->cfg->dev_addr,
                        p2p->cfg->dev_addr, wpa_buf_head(resp), wpa_buf_len(resp), 200) < 0)
        p2p_dbg(p2p, "Failed to send Action frame");
    wpa_buf_free(resp);
}

} // namespace

uint64_t p2p_sd_add_query(p2p_module *p2p, const uint8_t *dst, const wpa_buf *tlvs) {
    p2p_sd_query *q = static_cast<p2p_sd_query *>(calloc(1, sizeof(*q)));
    if (q == nullptr) return 0;
    q->tlvs = tlvs != nullptr ? wpa_buf_dup(tlvs) : wpa_buf_alloc(0);
    if (q->tlvs == nullptr) {
        free(q);
        return 0;
    }
    if (dst != nullptr && !is_zero_addr(dst))
        memcpy(q->peer, dst, 6);
    else
        q->for_all_peers = 1;
    q->handle = ++p2p->sd_next_handle;
    if (q->handle == 0) q->handle = ++p2p->sd_next_handle;
    q->next = p2p->sd_queries;
    p2p->sd_queries = q;
    p2p_dbg(p2p, "Added SD Query %p", static_cast<void *>(q));
    if (q->for_all_peers) {
        // The new query is the first of the list: every peer has one more to get. A peer
        // not counted yet gets all of them when the find first serves it.
        p2p->num_p2p_sd_queries++;
        for (p2p_peer *peer = p2p->peers; peer; peer = peer->next) {
            if (peer->sd_pending_bcast_queries < 0)
                peer->sd_pending_bcast_queries = 1;
            else if (peer->sd_pending_bcast_queries > 0)
                peer->sd_pending_bcast_queries++;
        }
    }
    return q->handle;
}

int p2p_sd_cancel_query(p2p_module *p2p, uint64_t handle) {
    for (p2p_sd_query *q = p2p->sd_queries; q; q = q->next) {
        if (q->handle != handle) continue;
        p2p_dbg(p2p, "Cancel pending SD query %p", static_cast<void *>(q));
        unlink_query(p2p, q);
        free_query(q);
        return 0;
    }
    return -1;
}

void p2p_sd_flush_queries(p2p_module *p2p) {
    while (p2p->sd_queries != nullptr) {
        p2p_sd_query *q = p2p->sd_queries;
        unlink_query(p2p, q);
        free_query(q);
    }
    p2p->sd_query = nullptr;
}

void p2p_sd_flush(p2p_module *p2p) {
    p2p_sd_flush_queries(p2p);
    wpa_buf_free(p2p->sd_resp);
    p2p->sd_resp = nullptr;
    drop_rx_resp(p2p);
}

void p2p_sd_service_update(p2p_module *p2p) {
    p2p->srv_update_indic++;
}

uint16_t p2p_sd_update_indic(const p2p_module *p2p) {
    return p2p->srv_update_indic;
}

int p2p_sd_start(p2p_module *p2p, p2p_peer *peer) {
    const uint8_t *addr = peer->info.p2p_device_addr;
    const int freq = peer->listen_freq > 0 ? peer->listen_freq : peer->oper_freq;
    if (freq <= 0) {
        p2p_dbg(p2p,
                "No Listen/Operating frequency known for the peer %02x:%02x:%02x:%02x:%02x:%02x to send SD "
                "Request",
                MAC_ARGS(addr));
        return -1;
    }
    // A peer met after the queries for every peer were made still has all of them to get.
    if (peer->sd_pending_bcast_queries == 0)
        peer->sd_pending_bcast_queries = static_cast<int>(p2p->num_p2p_sd_queries);
    p2p_sd_query *query = pending_query(p2p, peer);
    if (query == nullptr) return -1;
    if (p2p->state == P2P_SEARCH && memcmp(p2p->sd_query_no_ack, addr, 6) == 0) {
        p2p_dbg(p2p,
                "Do not start Service Discovery with %02x:%02x:%02x:%02x:%02x:%02x due to it being the first "
                "no-ACK "
                "peer in this search iteration",
                MAC_ARGS(addr));
        return -2;
    }
    const size_t tlvs_len = wpa_buf_len(query->tlvs);
    wpa_buf *req = gas_anqp_build_initial_req(++p2p->sd_dialog_token, ANQP_HDR_LEN + tlvs_len);
    if (req == nullptr) return -1;
    add_anqp_vendor(req, p2p->srv_update_indic, wpa_buf_head(query->tlvs), tlvs_len);
    gas_anqp_set_len(req);
    peer->sd_reqs++;
    p2p->sd_peer = peer;
    p2p->sd_query = query;
    p2p->pending_action_state = P2P_PENDING_SD;
    const unsigned int wait =
        p2p->cfg->max_listen > 0 && p2p->cfg->max_listen < 5000 ? p2p->cfg->max_listen : 5000;
    int ret = 0;
    if (p2p_send_action(p2p, static_cast<unsigned int>(freq), addr, p2p->cfg->dev_addr, addr,
                        wpa_buf_head(req), wpa_buf_len(req), wait) < 0) {
        p2p_dbg(p2p, "Failed to send Action frame");
        p2p->pending_action_state = P2P_NO_PENDING_ACTION;
        p2p->sd_peer = nullptr;
        p2p->sd_query = nullptr;
        ret = -1;
    }
    wpa_buf_free(req);
    return ret;
}

void p2p_sd_query_tx_status(p2p_module *p2p, int success) {
    p2p_dbg(p2p, "Service Discovery Query TX callback: success=%d", success);
    if (!success) {
        if (p2p->sd_peer != nullptr && is_zero_addr(p2p->sd_query_no_ack)) {
            memcpy(p2p->sd_query_no_ack, p2p->sd_peer->info.p2p_device_addr, 6);
            p2p_dbg(p2p, "First SD Query no-ACK in this search iteration: %02x:%02x:%02x:%02x:%02x:%02x",
                    MAC_ARGS(p2p->sd_query_no_ack));
        }
        call_action_tx_done(p2p);
        p2p->sd_peer = nullptr;
        if (p2p->state != P2P_IDLE) p2p_continue_find(p2p);
        return;
    }
    if (p2p->sd_peer == nullptr) {
        p2p_dbg(p2p, "No SD peer entry known");
        if (p2p->state != P2P_IDLE) p2p_continue_find(p2p);
        return;
    }
    if (p2p->sd_query != nullptr && p2p->sd_query->for_all_peers) {
        // One query for every peer less to send to this one; its count walks towards the
        // newest, and 1 means it was the last.
        p2p_peer *peer = p2p->sd_peer;
        if (peer->sd_pending_bcast_queries == 1)
            peer->sd_pending_bcast_queries = -1;
        else if (peer->sd_pending_bcast_queries > 1)
            peer->sd_pending_bcast_queries--;
    }
    p2p_set_state(p2p, P2P_SD_DURING_FIND);
    p2p_set_timeout(p2p, 0, SD_RESP_WAIT_USEC);
}

void p2p_sd_send_response(p2p_module *p2p, int freq, const uint8_t *dst, uint8_t dialog_token,
                          const wpa_buf *resp_tlvs) {
    const size_t tlvs_len = resp_tlvs != nullptr ? wpa_buf_len(resp_tlvs) : 0;
    wpa_buf *resp;
    if (tlvs_len > frag_limit(freq)) {
        p2p_dbg(p2p, "SD response long enough to require fragmentation");
        if (p2p->sd_resp != nullptr) {
            p2p_dbg(p2p, "Drop previous SD response");
            wpa_buf_free(p2p->sd_resp);
        }
        p2p->sd_resp = wpa_buf_dup(resp_tlvs);
        if (p2p->sd_resp == nullptr) {
            p2p_err(p2p, "Failed to allocate SD response fragmentation area");
            return;
        }
        memcpy(p2p->sd_resp_addr, dst, 6);
        p2p->sd_resp_dialog_token = dialog_token;
        p2p->sd_resp_pos = 0;
        p2p->sd_frag_id = 0;
        resp = gas_anqp_build_initial_resp(dialog_token, 0, 1, 0);
    } else {
        p2p_dbg(p2p, "SD response fits in initial response");
        resp = gas_anqp_build_initial_resp(dialog_token, 0, 0, ANQP_HDR_LEN + tlvs_len);
        if (resp != nullptr)
            add_anqp_vendor(resp, p2p->srv_update_indic, tlvs_len ? wpa_buf_head(resp_tlvs) : nullptr,
                            tlvs_len);
    }
    if (resp == nullptr) return;
    gas_anqp_set_len(resp);
    p2p->pending_action_state = P2P_NO_PENDING_ACTION;
    if (p2p_send_action(p2p, freq > 0 ? static_cast<unsigned int>(freq) : 0, dst, p2p->cfg->dev_addr,
                        p2p->cfg->dev_addr, wpa_buf_head(resp), wpa_buf_len(resp), 200) < 0)
        p2p_dbg(p2p, "Failed to send Action frame");
    wpa_buf_free(resp);
}

void p2p_sd_rx_gas(p2p_module *p2p, const uint8_t *sa, const uint8_t *data, size_t len, int freq) {
    if (len < 1) return;
    switch (data[0]) {
    case WLAN_PA_GAS_INITIAL_REQ:
        rx_initial_req(p2p, sa, data + 1, len - 1, freq);
        break;
    case WLAN_PA_GAS_INITIAL_RESP:
        rx_initial_resp(p2p, sa, data + 1, len - 1, freq);
        break;
    case WLAN_PA_GAS_COMEBACK_REQ:
        rx_comeback_req(p2p, sa, data + 1, len - 1, freq);
        break;
    case WLAN_PA_GAS_COMEBACK_RESP:
        rx_comeback_resp(p2p, sa, data + 1, len - 1, freq);
        break;
    default:
        break;
    }
}
