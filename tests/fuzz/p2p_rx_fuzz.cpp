// Frames from the air into the P2P module and the GAS parser: received action frames by
// category, probe requests while listening (with the probe response they may draw),
// scan results into the peer table and its text, and GAS frame bodies. Nothing may read
// outside the bytes given; the peer table stays within its bound.
#include "wireless/core/eloop.h"
#include "wireless/core/gas.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"

#include <cstdlib>
#include <cstring>

namespace {

volatile size_t sink;

int send_probe_response(void *, const wpa_buf *buf, unsigned int) {
    sink = wpa_buf_len(buf);
    return 0;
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
        return p2p_module_create(&cfg);
    }();
    return p2p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    p2p_module *p2p = module();
    const uint8_t kind = data[0] % 4;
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
