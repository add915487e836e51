// Group-owner negotiation and invitation from the air: the negotiation and invitation
// frames of a known peer while a negotiation or invitation with it runs, with their TX
// status and the state timeouts as time passes, beside received action frames by category,
// probe requests while listening and scan results into the peer table. Nothing may read
// outside the bytes given; the peer table stays within its bound.
#include "wireless/core/eloop.h"
#include "wireless/core/gas.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"

#include <cstdlib>
#include <cstring>

namespace {

volatile size_t sink;

// Two known peers, one on each side of this device's address (02:00:00:00:00:01), so that
// both outcomes of crossing requests are reachable.
const uint8_t known_peers[2][6] = {{0x02, 0, 0, 0, 0, 0}, {0x02, 0, 0, 0, 0, 2}};
uint8_t decision = 0; // what the glue answers to an invitation

int send_probe_response(void *, const wpa_buf *buf, unsigned int) {
    sink = wpa_buf_len(buf);
    return 0;
}

int tx_action(void *, unsigned int, const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *,
              size_t len, unsigned int) {
    sink = len;
    return 0;
}

int start_listen(void *, unsigned int freq, unsigned int, const wpa_buf *) {
    sink = freq;
    return 0;
}

void debug_text(void *, int, const char *text) {
    sink = strlen(text);
}

void go_neg_completed(void *, const p2p_group_params *res) {
    sink = res->ssid_len + strlen(res->passphrase);
}

uint8_t invitation_decision(void *, const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *,
                            size_t ssid_len, int *go, uint8_t *group_bssid, int *force_freq, int,
                            const p2p_channels *channels, int) {
    sink = ssid_len + channels->reg_classes;
    *go = decision & 1;
    memset(group_bssid, decision, 6);
    *force_freq = (decision & 2) ? 2412 + 5 * (decision % 13) : 0;
    return decision >> 4;
}

// The peer the negotiation and invitation frames come from, known with a listen channel
// (it comes back when the table evicted it).
p2p_peer *ensure_peer(p2p_module *p2p, const uint8_t *addr) {
    p2p_peer *peer = p2p_peer_get(p2p, addr);
    if (peer == nullptr) peer = p2p_peer_add(p2p, addr);
    if (peer == nullptr) return nullptr;
    peer->listen_freq = 2437;
    peer->flags |= P2P_DEV_REPORTED;
    return peer;
}

// A negotiation (odd mode) or an invitation (even mode) with the peer runs; the mode's
// other bits pick the WPS method, intent, role and persistence.
void ensure_operation(p2p_module *p2p, const uint8_t *addr, uint8_t mode) {
    if (ensure_peer(p2p, addr) == nullptr) return;
    static const uint8_t iface[6] = {0x06, 0, 0, 0, 0, 1};
    static const uint8_t ssid[9] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'f', 'z'};
    if (mode & 1) {
        if (p2p->go_neg_peer == nullptr)
            p2p_connect(p2p, addr, 1 + (mode >> 1) % 5, (mode >> 3) & 15, iface, 0, (mode >> 7) & 1, nullptr,
                        0, 0, 0, 0);
    } else if (p2p->invite_peer == nullptr) {
        p2p_invite(p2p, addr, (mode >> 1) % 3, (mode & 8) ? iface : nullptr, ssid, sizeof(ssid), 0, nullptr,
                   (mode >> 4) & 1, 0, (mode & 32) ? 4 : -1);
    }
}

// One received action frame from the peer (category byte first).
void deliver(p2p_module *p2p, const uint8_t *peer_addr, const uint8_t *data, size_t len, bool follow_token) {
    if (len == 0) return;
    uint8_t *frame = static_cast<uint8_t *>(malloc(len));
    if (frame == nullptr) return;
    memcpy(frame, data, len);
    const p2p_peer *peer = p2p_peer_get(p2p, peer_addr);
    if (follow_token && peer != nullptr && len > 7) frame[7] = peer->dialog_token;
    p2p_rx_action(p2p, p2p->cfg->dev_addr, peer_addr, peer_addr, frame[0], frame + 1, len - 1, 2437);
    free(frame);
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
        cfg.hooks.send_probe_response = send_probe_response;
        cfg.hooks.tx_action = tx_action;
        cfg.hooks.start_listen = start_listen;
        cfg.hooks.debug_text = debug_text;
        cfg.hooks.go_neg_completed = go_neg_completed;
        cfg.hooks.invitation_decision = invitation_decision;
        return p2p_module_create(&cfg);
    }();
    return p2p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    p2p_module *p2p = module();
    const uint8_t kind = data[0] % 8;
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
    case 4: {
        // Frames from a known peer while a negotiation or invitation with it runs. The
        // bytes after the kind: mode (see ensure_operation), flags, the glue's invitation
        // answer, the length of a first frame when the body holds two, and seconds to let
        // pass afterwards. Flags: 0x80 picks the peer above this device's address, 0x40
        // gives public action frames the peer's current dialog token (so that answers to
        // this device's own frames get past the token check), 0x20 starts from a fresh
        // operation.
        const uint8_t mode = sa[0], flags = sa[1], first = sa[3], seconds = sa[4];
        const uint8_t *peer_addr = known_peers[flags >> 7];
        if (flags & 0x20) {
            p2p_stop_find(p2p);
            p2p_unauthorize(p2p, peer_addr);
        }
        ensure_operation(p2p, peer_addr, mode);
        decision = sa[2];
        const size_t cut = first > 0 && first < len ? first : len;
        deliver(p2p, peer_addr, body, cut, flags & 0x40);
        if (cut < len) deliver(p2p, peer_addr, body + cut, len - cut, flags & 0x40);
        if (seconds > 0) {
            os_reltime_add_test_offset(seconds, 0);
            eloop_run_due(0, 0);
        }
        break;
    }
    case 5:
        // The TX status of whatever frame went out last.
        ensure_operation(p2p, known_peers[sa[1] >> 7], sa[0]);
        p2p_tx_status(p2p, 2437, known_peers[sa[1] >> 7], p2p->cfg->dev_addr, known_peers[sa[1] >> 7],
                      sa[1] % 3);
        break;
    case 6:
        // Time passes: state timeouts, retries and the two-minute wait for a peer run.
        os_reltime_add_test_offset((sa[0] >> 4) + ((sa[1] & 1) ? 120 : 0), (sa[0] % 16) * 65536);
        eloop_run_due(0, 0);
        break;
    case 7: {
        // The glue's other operations in between.
        const uint8_t *peer_addr = known_peers[sa[1] >> 7];
        static const uint8_t iface[6] = {0x06, 0, 0, 0, 0, 1};
        switch (sa[0] % 8) {
        case 0:
            p2p_unauthorize(p2p, peer_addr);
            break;
        case 1:
            p2p_stop_find(p2p);
            break;
        case 2:
            if (len >= 6) p2p_wps_success_notify(p2p, body);
            break;
        case 3:
            p2p_group_formation_failed_notify(p2p);
            break;
        case 4:
            p2p_listen_ended(p2p, 2437);
            break;
        case 5:
            if (ensure_peer(p2p, peer_addr) != nullptr)
                p2p_authorize(p2p, peer_addr, 1 + sa[2] % 5, (sa[2] >> 3) & 15, iface, 0, sa[2] >> 7, nullptr,
                              0, 0, 0);
            break;
        case 6:
            p2p_scan_requested(p2p, sa[2] & 1);
            break;
        default:
            p2p_scan_done(p2p);
            break;
        }
        break;
    }
    case 3: {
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
