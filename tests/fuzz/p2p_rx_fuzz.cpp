// Frames from the air into the P2P module and the GAS parser: received action frames by
// category, probe requests while listening (with the probe response they may draw, also
// for service hashes of the module's advertisements), scan results into the peer table
// and its text, GAS frame bodies, GAS frames of service discovery while a query to the
// sender is in flight, a fragmented answer is being gathered from it and another is being
// served to it (requests are answered from a registry of services), and provision
// discovery requests and responses from a known peer while a request to it is pending,
// plain or for a P2PS session. Nothing may read outside the bytes given; the peer table
// stays within its bound, the gathered answer within its limit.
#include "wireless/core/eloop.h"
#include "wireless/core/gas.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"
#include "wireless/p2p/p2p_sd.h"
#include "wireless/p2p/p2p_sd_services.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile size_t sink;

int send_probe_response(void *, const wpa_buf *buf, unsigned int) {
    sink = wpa_buf_len(buf);
    return 0;
}

int tx_action(void *, unsigned int, const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *buf,
              size_t len, unsigned int) {
    sink = len + buf[0];
    return 0;
}

int start_listen(void *, unsigned int, unsigned int, const wpa_buf *) {
    return 0;
}

// The services that answer requests: a Bonjour and a UPnP service.
supp_p2p_services *registry() {
    static supp_p2p_services srv = [] {
        supp_p2p_services r{};
        static const uint8_t key[] = {4, '_', 'i', 'p', 'p', 0xc0, 0x0c, 0, 0x0c, 1};
        static const uint8_t value[] = {3, 'l', 'a', 'b', 0xc0, 0x27};
        p2p_srv_bonjour_add(&r, wpa_buf_alloc_copy(key, sizeof(key)),
                            wpa_buf_alloc_copy(value, sizeof(value)));
        p2p_srv_upnp_add(&r, 0x10, "uuid:1::upnp:rootdevice");
        return r;
    }();
    return &srv;
}

void sd_request(void *ctx, int freq, const uint8_t *sa, uint8_t token, uint16_t, const uint8_t *tlvs,
                size_t len) {
    wpa_buf *resp = wpa_buf_alloc(P2P_SD_ANSWER_MAX);
    static const p2p_srv_asp asp[] = {{1, "org.wi-fi.wfds.send.rx", 1, 0x1108, "files"}};
    if (p2p_sd_build_answer(registry(), asp, 1, tlvs, len, resp) == 0)
        p2p_sd_send_response(static_cast<p2p_module *>(ctx), freq, sa, token, resp);
    wpa_buf_free(resp);
}

void count_asp(void *, const p2p_sd_asp_entry *e) {
    sink = e->name_len + e->info_len;
}

void sd_response(void *, const uint8_t *, uint16_t, const uint8_t *tlvs, size_t len) {
    p2p_sd_walk_asp_answers(tlvs, len, count_asp, nullptr);
}

const uint8_t sd_peer_addr[6] = {0x02, 0, 0, 0, 0x5d, 1};

// Service discovery with the fixed peer under way in both directions: a query in flight
// (its answer perhaps half gathered), and a long answer of this device being served.
void prime_sd(p2p_module *p2p, uint8_t how) {
    p2p_peer *peer = p2p_peer_add(p2p, sd_peer_addr);
    if (peer == nullptr) return;
    peer->listen_freq = 2437;
    peer->info.dev_capab |= P2P_DEV_CAPAB_SERVICE_DISCOVERY;
    if (p2p->sd_queries == nullptr) {
        static const uint8_t tlv[] = {2, 0, 1, 1};
        wpa_buf *q = wpa_buf_alloc_copy(tlv, sizeof(tlv));
        p2p_sd_add_query(p2p, (how & 1) ? sd_peer_addr : nullptr, q);
        wpa_buf_free(q);
    }
    p2p->state = P2P_SD_DURING_FIND;
    p2p->sd_peer = peer;
    p2p->sd_query = p2p->sd_queries;
    if ((how & 2) && p2p->sd_rx_resp == nullptr) {
        // A first fragment was taken: later ones append.
        p2p->sd_rx_resp = wpa_buf_alloc(100);
        wpa_buf_put(p2p->sd_rx_resp, 100);
        p2p->sd_rx_frag_id = 1;
    } else if (!(how & 2)) {
        wpa_buf_free(p2p->sd_rx_resp);
        p2p->sd_rx_resp = nullptr;
        p2p->sd_rx_frag_id = 0;
    }
    if (p2p->sd_resp == nullptr) {
        wpa_buf *blob = wpa_buf_alloc(3000);
        memset(wpa_buf_put(blob, 3000), 0x5d, 3000);
        p2p_sd_send_response(p2p, 2437, sd_peer_addr, how >> 2, blob);
        wpa_buf_free(blob);
    }
}

uint8_t group_capability(void *, uint8_t incoming, uint8_t role, unsigned int *, unsigned int *) {
    return static_cast<uint8_t>(incoming ^ role);
}

const uint8_t Known[6] = {0x02, 0, 0, 0, 0, 2};

// The peer of the provision discovery cases, as its probe response would describe it.
void meet_known_peer(p2p_module *p2p) {
    wpa_buf *ies = wpa_buf_alloc(100);
    uint8_t *len = p2p_buf_add_ie_hdr(ies);
    p2p_buf_add_capability(ies, 0x25, 0);
    wpa_buf_put_u8(ies, P2P_ATTR_DEVICE_INFO);
    wpa_buf_put_u8(ies, 6 + 2 + 8 + 1 + 4 + 4);
    wpa_buf_put_u8(ies, 0);
    wpa_buf_put_data(ies, Known, 6);
    wpa_buf_put_be16(ies, 0x1188);
    wpa_buf_put_data(ies, "\x00\x0a\x00\x50\xf2\x04\x00\x05", 8);
    wpa_buf_put_u8(ies, 0);
    wpa_buf_put_data(ies, "\x10\x11\x00\x04peer", 8);
    p2p_buf_update_ie_hdr(ies, len);
    p2p_scan_result(p2p, Known, 2437, nullptr, -40, wpa_buf_head(ies), wpa_buf_len(ies));
    wpa_buf_free(ies);
}

p2p_module *module() {
    static p2p_module *p2p = [] {
        eloop_init();
        p2p_module_config cfg{};
        memcpy(cfg.country, "XX\x04", 3);
        cfg.reg_class = 81;
        cfg.channel = 6;
        cfg.channels.reg_classes = 1;
        cfg.channels.reg_class[0].reg_class = 81;
        cfg.channels.reg_class[0].channels = 1;
        cfg.channels.reg_class[0].channel[0] = 6;
        static const uint8_t addr[6] = {0x02, 0, 0, 0, 0, 1};
        memcpy(cfg.dev_addr, addr, 6);
        cfg.dev_name = const_cast<char *>("fuzz");
        cfg.max_peers = 8;
        cfg.passphrase_len = 8;
        cfg.config_methods = 0x1188;
        cfg.hooks.send_probe_response = send_probe_response;
        cfg.hooks.tx_action = tx_action;
        cfg.hooks.start_listen = start_listen;
        cfg.hooks.sd_request = sd_request;
        cfg.hooks.sd_response = sd_response;
        cfg.hooks.p2ps_group_capability = group_capability;
        p2p_module *m = p2p_module_create(&cfg);
        m->cfg->cb_ctx = m;
        static const uint8_t cpt[] = {1, 2, 0};
        p2p_asp_add(m, 1, 0x1234, "org.wi-fi.wfds.send.rx", 1, 0x1108, "info", cpt);
        p2p_asp_add(m, 0, 0x77, "org.example.print", 1, 0x0008, nullptr, cpt);
        return m;
    }();
    return p2p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    p2p_module *p2p = module();
    const uint8_t kind = data[0] % 7;
    const uint8_t *sa = data + 1; // 6 bytes
    const uint8_t *body = data + 7;
    const size_t len = size - 7;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    switch (kind) {
    case 0:
        if (len > 0) p2p_rx_action(p2p, bcast, sa, bcast, body[0], body + 1, len - 1, 2437);
        break;
    case 1:
        p2p->in_listen = 1;
        p2p->drv_in_listen = 2437;
        p2p_rx_probe_request(p2p, sa, bcast, bcast, body, len, 2437, 0);
        break;
    case 2: {
        p2p_scan_result(p2p, sa, 2412 + 5 * (sa[0] % 13), nullptr, -50, body, len);
        size_t n = 0;
        char text[1200];
        for (p2p_peer *p = p2p->peers; p; p = p->next, n++)
            sink = static_cast<size_t>(p2p_peer_info_text(p, text, sizeof(text)));
        if (n > 8) std::abort();
        break;
    }
    case 4:
        // A GAS frame (body from the action code on) from the SD peer.
        prime_sd(p2p, data[1]);
        p2p_rx_action(p2p, bcast, sd_peer_addr, sd_peer_addr, 4, body, len, 2437);
        if (p2p->sd_rx_resp != nullptr && wpa_buf_len(p2p->sd_rx_resp) > 64000 + 2304) std::abort();
        break;
    case 5:
    case 6: {
        // A provision discovery frame from the known peer, with a request to it pending;
        // data[1] picks request or response and the pending request's kind.
        meet_known_peer(p2p);
        p2p_peer *peer = p2p_peer_get(p2p, Known);
        if (peer == nullptr) std::abort();
        p2ps_prov_free(p2p);
        if (sa[0] & 1) {
            auto *prov = static_cast<p2ps_provision *>(calloc(1, sizeof(p2ps_provision) + 1));
            prov->pd_seeker = sa[0] & 2 ? 1 : 0;
            prov->status = sa[0] & 4 ? 12 : -1;
            prov->adv_id = 0x1234;
            prov->session_id = sa[1];
            prov->method = 0x1000;
            prov->conncap = sa[2] & 7;
            memcpy(prov->session_mac, Known, 6);
            memcpy(prov->adv_mac, sa, 6);
            prov->cpt_priority[0] = 1;
            prov->cpt_mask = 1;
            p2p->p2ps_prov = prov;
        }
        peer->req_config_methods = static_cast<uint16_t>(sa[3] << 8 | sa[4]);
        peer->dialog_token = sa[5];
        memcpy(p2p->pending_pd_devaddr, Known, 6);
        p2p->pending_action_state = P2P_PENDING_PD;
        p2p->user_initiated_pd = 1;
        std::vector<uint8_t> frame = {9,    0x50, 0x6f,
                                      0x9a, 0x09, kind == 5 ? P2P_PROV_DISC_REQ : P2P_PROV_DISC_RESP};
        frame.insert(frame.end(), body, body + len);
        p2p_rx_action(p2p, bcast, Known, bcast, 4, frame.data(), frame.size(), 2437);
        // The answer's status and a retry of what is still pending.
        p2p_tx_status(p2p, 2437, Known, bcast, bcast, sa[4] & 1);
        p2p_pd_retry_step(p2p);
        p2p_reset_pending_pd(p2p);
        break;
    }
    default: {
        gas_frame g;
        if (gas_parse(body, len, &g) == 0) {
            if (g.payload != nullptr && (g.payload < body || g.payload + g.payload_len > body + len))
                std::abort();
            if (g.adv_proto != nullptr && (g.adv_proto < body || g.adv_proto + g.adv_proto_len > body + len))
                std::abort();
        }
        break;
    }
    }
    return 0;
}
