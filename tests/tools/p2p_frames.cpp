// Prints, one hex line each, the 802.11 frames the P2P code builds: a probe response with
// the module's listen elements, a public action frame carrying every P2P attribute the
// builders write, a P2P action frame with a Notice of Absence, and a beacon-style element
// list with the preferred channel list. With the argument "exchange" it prints instead the
// frames two modules exchange: a group-owner negotiation (request, response,
// confirmation) and an invitation (request, response). The system tests hand them to
// tshark.
#include "wireless/core/eloop.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_i.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const uint8_t own[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Frame control, duration, three addresses, sequence control.
void put_hdr(wpa_buf *buf, uint8_t subtype_fc, const uint8_t *da, const uint8_t *bssid) {
    wpa_buf_put_u8(buf, subtype_fc);
    wpa_buf_put_u8(buf, 0);
    wpa_buf_put_be16(buf, 0);
    wpa_buf_put_data(buf, da, 6);
    wpa_buf_put_data(buf, own, 6);
    wpa_buf_put_data(buf, bssid, 6);
    wpa_buf_put_be16(buf, 0);
}

void print(const wpa_buf *buf) {
    for (size_t i = 0; i < wpa_buf_len(buf); i++)
        printf("%02x", wpa_buf_head(buf)[i]);
    printf("\n");
}

// ---- Two modules exchanging frames ----

struct Station {
    p2p_module *p2p = nullptr;
    uint8_t addr[6];
    std::string last; // the last action frame it sent, with its 802.11 header
};

Station stations[2];

int capture_tx(void *ctx, unsigned int, const uint8_t *dst, const uint8_t *src, const uint8_t *bssid,
               const uint8_t *buf, size_t len, unsigned int) {
    Station *s = static_cast<Station *>(ctx);
    std::string f = std::string("\xd0\x00\x00\x00", 4);
    f.append(reinterpret_cast<const char *>(dst), 6);
    f.append(reinterpret_cast<const char *>(src), 6);
    f.append(reinterpret_cast<const char *>(bssid), 6);
    f.append("\x00\x00", 2);
    f.append(reinterpret_cast<const char *>(buf), len);
    s->last = f;
    return 0;
}

uint8_t accept_invitation(void *, const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, size_t,
                          int *go, uint8_t *, int *force_freq, int, const p2p_channels *, int) {
    *go = 0;
    *force_freq = 0;
    return 0;
}

// Hands the last frame of one station to the other.
void deliver(const Station &from, Station &to) {
    const uint8_t *f = reinterpret_cast<const uint8_t *>(from.last.data());
    p2p_rx_action(to.p2p, f + 4, f + 10, f + 16, f[24], f + 25, from.last.size() - 25, 2437);
}

void print_frame(const std::string &f) {
    for (unsigned char c : f)
        printf("%02x", c);
    printf("\n");
}

int exchange(const p2p_module_config &base) {
    eloop_init();
    for (int i = 0; i < 2; i++) {
        p2p_module_config cfg = base;
        cfg.dev_addr[5] = static_cast<uint8_t>(1 + i);
        memcpy(stations[i].addr, cfg.dev_addr, 6);
        cfg.cb_ctx = &stations[i];
        cfg.hooks.tx_action = capture_tx;
        cfg.hooks.invitation_decision = accept_invitation;
        stations[i].p2p = p2p_module_create(&cfg);
        if (stations[i].p2p == nullptr) return 1;
    }
    Station &a = stations[0], &b = stations[1];
    // Each knows the other from its probe response on the listen channel.
    for (int i = 0; i < 2; i++) {
        wpa_buf *ies = p2p_build_probe_resp_ies(stations[1 - i].p2p);
        if (ies == nullptr) return 1;
        p2p_peer_from_scan(stations[i].p2p, stations[1 - i].addr, 2437, nullptr, -40, wpa_buf_head(ies),
                           wpa_buf_len(ies), 1);
        wpa_buf_free(ies);
    }
    const uint8_t iface_a[6] = {0x06, 0, 0, 0, 0, 1}, iface_b[6] = {0x06, 0, 0, 0, 0, 2};
    if (p2p_authorize(b.p2p, a.addr, P2P_WPS_PBC, 3, iface_b, 0, 0, nullptr, 0, 0, 0) < 0) return 1;
    if (p2p_connect(a.p2p, b.addr, P2P_WPS_PBC, 10, iface_a, 0, 1, nullptr, 0, 0, 0, 0) < 0) return 1;
    print_frame(a.last);
    deliver(a, b);
    print_frame(b.last);
    deliver(b, a);
    print_frame(a.last);
    const uint8_t ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'p', 'g'};
    if (p2p_invite(a.p2p, b.addr, P2P_INVITE_ROLE_GO, nullptr, ssid, sizeof(ssid), 0, nullptr, 1, 0, -1) < 0)
        return 1;
    print_frame(a.last);
    deliver(a, b);
    print_frame(b.last);
    p2p_module_destroy(a.p2p);
    p2p_module_destroy(b.p2p);
    eloop_destroy();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    p2p_module_config cfg{};
    memcpy(cfg.country, "XX\x04", 3);
    cfg.reg_class = 81;
    cfg.channel = 6;
    cfg.channels.reg_classes = 2;
    cfg.channels.reg_class[0].reg_class = 81;
    for (uint8_t c = 1; c <= 11; c++)
        cfg.channels.reg_class[0].channel[cfg.channels.reg_class[0].channels++] = c;
    cfg.channels.reg_class[1].reg_class = 115;
    for (uint8_t c = 36; c <= 48; c += 4)
        cfg.channels.reg_class[1].channel[cfg.channels.reg_class[1].channels++] = c;
    memcpy(cfg.dev_addr, own, 6);
    const uint8_t type[8] = {0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01};
    memcpy(cfg.pri_dev_type, type, 8);
    cfg.num_sec_dev_types = 1;
    const uint8_t sec[8] = {0x00, 0x03, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x05};
    memcpy(cfg.sec_dev_type[0], sec, 8);
    cfg.dev_name = const_cast<char *>("qmr-p2p");
    cfg.manufacturer = const_cast<char *>("qmr");
    cfg.model_name = const_cast<char *>("appliance");
    cfg.config_methods = 0x0188;
    cfg.max_peers = 100;
    cfg.passphrase_len = 8;
    if (argc > 1 && strcmp(argv[1], "exchange") == 0) return exchange(cfg);
    p2p_module *p2p = p2p_module_create(&cfg);
    if (p2p == nullptr) return 1;
    p2p_set_ext_listen(p2p, 100, 1000);

    // Probe response: timestamp, interval, capability, SSID "DIRECT-", rates, DS, listen IEs.
    wpa_buf *pr = wpa_buf_alloc(1500);
    put_hdr(pr, 0x50, peer, own);
    for (int i = 0; i < 8; i++)
        wpa_buf_put_u8(pr, 0);
    wpa_buf_put_data(pr, "\x64\x00\x21\x04", 4);
    wpa_buf_put_data(pr,
                     "\x00\x07"
                     "DIRECT-",
                     9);
    wpa_buf_put_data(pr, "\x01\x08\x8c\x12\x98\x24\xb0\x48\x60\x6c", 10);
    wpa_buf_put_data(pr, "\x03\x01\x06", 3);
    wpa_buf *ies = p2p_build_probe_resp_ies(p2p);
    if (ies == nullptr) return 1;
    wpa_buf_put_buf(pr, ies);
    wpa_buf_free(ies);
    print(pr);
    wpa_buf_free(pr);

    // Public action frame (a negotiation request's shape) with every attribute.
    wpa_buf *pa = wpa_buf_alloc(1500);
    put_hdr(pa, 0xd0, peer, peer);
    p2p_buf_add_pub_action_hdr(pa, P2P_GO_NEG_REQ, 1);
    uint8_t *len = p2p_buf_add_ie_hdr(pa);
    p2p_buf_add_status(pa, 0);
    p2p_buf_add_capability(pa, 0x25, 0x0a);
    p2p_buf_add_device_id(pa, own);
    p2p_buf_add_go_intent(pa, 7 << 1 | 1);
    p2p_buf_add_config_timeout(pa, 100, 20);
    p2p_buf_add_listen_channel(pa, "XX\x04", 81, 6);
    p2p_buf_add_group_bssid(pa, own);
    p2p_buf_add_ext_listen_timing(pa, 100, 1000);
    p2p_buf_add_intended_addr(pa, own);
    p2p_buf_add_channel_list(pa, "XX\x04", &cfg.channels);
    p2p_buf_add_device_info(pa, p2p, -1);
    p2p_buf_add_operating_channel(pa, "XX\x04", 81, 11);
    p2p_buf_add_invitation_flags(pa, 1);
    p2p_buf_add_group_id(pa, own, reinterpret_cast<const uint8_t *>("DIRECT-ab"), 9);
    p2p_buf_add_p2p_interface(pa, own);
    p2p_buf_update_ie_hdr(pa, len);
    len = p2p_buf_add_ie_hdr(pa);
    const uint8_t hashes[6] = {1, 2, 3, 4, 5, 6};
    p2p_buf_add_service_hash(pa, hashes, 1);
    p2p_buf_add_session_info(pa, "info");
    p2p_buf_add_connection_capability(pa, 2);
    const uint32_t id = 0x01020304;
    p2p_buf_add_advertisement_id(pa, &id, own);
    p2p_buf_add_session_id(pa, &id, peer);
    const uint8_t feat[2] = {1, 0};
    p2p_buf_add_feature_capability(pa, 2, feat);
    p2p_buf_update_ie_hdr(pa, len);
    if (p2p_build_wps_ie(p2p, pa, 4, false) < 0) return 1;
    print(pa);
    wpa_buf_free(pa);

    // P2P action frame: a presence response's shape with two absence descriptors.
    wpa_buf *na = wpa_buf_alloc(200);
    put_hdr(na, 0xd0, peer, own);
    p2p_buf_add_action_hdr(na, 2, 3);
    len = p2p_buf_add_ie_hdr(na);
    p2p_buf_add_status(na, 0);
    const p2p_noa_desc d1{255, 40000, 100000, 0x12345678}, d2{1, 10000, 50000, 0x1000};
    p2p_buf_add_noa(na, 1, 1, 10, &d1, &d2);
    p2p_buf_update_ie_hdr(na, len);
    print(na);
    wpa_buf_free(na);

    // Probe request with the preferred channel list element after the P2P element.
    wpa_buf *pq = wpa_buf_alloc(300);
    put_hdr(pq, 0x40, peer, peer);
    wpa_buf_put_data(pq,
                     "\x00\x07"
                     "DIRECT-",
                     9);
    wpa_buf_put_data(pq, "\x01\x08\x8c\x12\x98\x24\xb0\x48\x60\x6c", 10);
    len = p2p_buf_add_ie_hdr(pq);
    p2p_buf_add_capability(pq, 0x25, 0);
    p2p_buf_add_listen_channel(pq, "XX\x04", 81, 6);
    p2p_buf_update_ie_hdr(pq, len);
    const unsigned int freqs[] = {2412, 999, 5180};
    p2p_buf_add_pref_channel_list(pq, freqs, 3);
    print(pq);
    wpa_buf_free(pq);

    // Persistent Group Info on its own (tshark 4.0 cannot dissect this attribute at all).
    wpa_buf *pg = wpa_buf_alloc(200);
    put_hdr(pg, 0xd0, peer, peer);
    p2p_buf_add_pub_action_hdr(pg, P2P_PROV_DISC_RESP, 4);
    len = p2p_buf_add_ie_hdr(pg);
    p2p_buf_add_persistent_group_info(pg, own, reinterpret_cast<const uint8_t *>("DIRECT-cd"), 9);
    p2p_buf_update_ie_hdr(pg, len);
    print(pg);
    wpa_buf_free(pg);

    p2p_module_destroy(p2p);
    return 0;
}
