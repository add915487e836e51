// P2P frames and commands about presence and discoverability, from the air and from local
// clients: P2P Presence Requests reaching a group owner with members (its driver's
// absence schedule of any length), Presence Responses reaching a client, Device
// Discoverability Responses reaching a searcher while its request is pending, GO
// Discoverability Requests reaching a client, the owner's probe-request filters on any
// WPS and P2P attributes, and the words "P2P_PRESENCE_REQ", "P2P_EXT_LISTEN" and
// "P2P_LO_START" with any arguments. Nothing may read outside the bytes given, and every
// frame the module sends must be a whole P2P frame.
#include "supp_fuzz_iface.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/eloop.h"
#include "wireless/core/supplicant.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile size_t sink;

const uint8_t GoIface[6] = {0x02, 0, 0, 0, 0x01, 0};
const uint8_t ClientIface[6] = {0x02, 0xaa, 0, 0, 0, 1};
const uint8_t ClientDev[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 1};
const uint8_t OwnerDev[6] = {0x02, 0, 0, 0, 0x77, 1};

// The absence schedule the owner's driver reports: up to the size asked for.
std::vector<uint8_t> noa_bytes;
int noa_result;

int tx_action(void *, unsigned int, const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *buf,
              size_t len, unsigned int) {
    // Public action or P2P action, OUI 50-6F-9A and type 9, a subtype and a dialog token.
    if (len < 7) std::abort();
    const size_t oui = buf[0] == 4 ? 2 : 1;
    if (buf[0] != 4 && buf[0] != 127) std::abort();
    if (memcmp(buf + oui, "\x50\x6f\x9a\x09", 4) != 0) std::abort();
    sink = len;
    return 0;
}

int group_noa(void *, const uint8_t *, uint8_t *buf, size_t len) {
    if (noa_result <= 0) return noa_result;
    const size_t n = noa_bytes.size() < len ? noa_bytes.size() : len;
    // An empty vector may have no storage at all: nothing is copied then.
    if (n > 0) memcpy(buf, noa_bytes.data(), n);
    return static_cast<int>(n);
}

int start_listen(void *, unsigned int, unsigned int, const wpa_buf *) {
    return 0;
}

void presence_response(void *, const uint8_t *, uint8_t status, const uint8_t *noa, size_t len) {
    sink = status + (len > 0 ? noa[len - 1] : 0);
}

void drop_ies(void *, wpa_buf *a, wpa_buf *b) {
    wpa_buf_free(a);
    wpa_buf_free(b);
}

struct Scene {
    p2p_module *p2p;
    p2p_go_group *group;
};

Scene &scene() {
    static Scene s = [] {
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
        cfg.max_peers = 8;
        cfg.passphrase_len = 8;
        cfg.hooks.tx_action = tx_action;
        cfg.hooks.group_noa = group_noa;
        cfg.hooks.start_listen = start_listen;
        cfg.hooks.presence_response = presence_response;
        Scene out{};
        out.p2p = p2p_module_create(&cfg);
        auto *gcfg = static_cast<p2p_go_group_config *>(calloc(1, sizeof(p2p_go_group_config)));
        memcpy(gcfg->interface_addr, GoIface, 6);
        gcfg->max_clients = 4;
        memcpy(gcfg->ssid, "DIRECT-fz", 9);
        gcfg->ssid_len = 9;
        gcfg->ie_update = drop_ies;
        out.group = p2p_go_group_new(out.p2p, gcfg);
        static const uint8_t attrs[] = {2,    2,    0,    0x22, 0,    13,   21,   0,    0x02, 0x11,
                                        0x22, 0x33, 0x44, 1,    0x00, 0x80, 0x00, 0x01, 0x00, 0x50,
                                        0xf2, 0x04, 0x00, 0x01, 0x00, 0x10, 0x11, 0x00, 0x00};
        wpa_buf *b = wpa_buf_alloc_copy(attrs, sizeof(attrs));
        p2p_group_member_joined(out.group, ClientIface, b);
        wpa_buf_free(b);
        return out;
    }();
    return s;
}

// The searcher's side: a group owner it knows and a negotiation with that owner's client
// waiting for the owner's answer with the given dialog token.
void prime_searcher(p2p_module *p2p, uint8_t token) {
    p2p_peer *go = p2p_peer_add(p2p, OwnerDev);
    p2p_peer *client = p2p_peer_add(p2p, ClientDev);
    if (go == nullptr || client == nullptr) return;
    go->dialog_token = token;
    memcpy(client->member_in_go_dev, OwnerDev, 6);
    client->oper_freq = 2437;
    memcpy(p2p->pending_client_disc_go, OwnerDev, 6);
    p2p->pending_client_disc_go_set = 1;
    memcpy(p2p->pending_client_disc_addr, ClientDev, 6);
    p2p->go_neg_peer = client;
    p2p_set_state(p2p, P2P_CONNECT);
}

// A P2P-capable interface for the command words.
int token;
void *fuzz_init(void *, const char *) {
    return &token;
}
int fuzz_capa(void *, wpa_driver_capa *capa) {
    *capa = wpa_driver_capa{};
    capa->flags = WPA_DRIVER_FLAGS_P2P_CAPABLE;
    return 0;
}
const uint8_t *fuzz_addr(void *) {
    static const uint8_t a[6] = {0x02, 0, 0, 0, 0x55, 1};
    return a;
}
const wpa_driver_ops fuzz_ops = [] {
    wpa_driver_ops ops{};
    ops.name = "fuzz";
    ops.desc = "fuzz";
    ops.init = fuzz_init;
    ops.get_capa = fuzz_capa;
    ops.get_mac_addr = fuzz_addr;
    return ops;
}();
const wpa_driver_ops *const fuzz_drivers[] = {&fuzz_ops, nullptr};

wpa_iface *command_iface() {
    static wpa_iface *iface = [] {
        wpa_driver_list_set(fuzz_drivers);
        wpa_params params{};
        supplicant_eapol_open = fuzz_eapol_without_socket;
        wpa_global *global = supplicant_init(&params);
        wpa_iface_params p{};
        p.ifname = "fuzz0";
        p.driver = "fuzz";
        return supplicant_add_iface(global, &p, nullptr);
    }();
    return iface;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    Scene &s = scene();
    const uint8_t kind = data[0] % 6;
    const uint8_t arg = data[1];
    const uint8_t *body = data + 2;
    const size_t len = size - 2;
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::vector<uint8_t> frame = {0x50, 0x6f, 0x9a, 0x09};
    switch (kind) {
    case 0:
        // A presence request from the member or a stranger; the driver's schedule is the
        // tail of the input.
        noa_result = (arg & 3) == 3 ? -1 : arg & 1;
        noa_bytes.assign(body + len / 2, body + len);
        frame.push_back(1);
        frame.insert(frame.end(), body, body + len / 2);
        p2p_rx_action(s.p2p, GoIface, (arg & 4) ? bcast : ClientIface, GoIface, 127, frame.data(),
                      frame.size(), 2437);
        break;
    case 1:
        frame.push_back(2);
        frame.insert(frame.end(), body, body + len);
        p2p_rx_action(s.p2p, ClientIface, GoIface, GoIface, 127, frame.data(), frame.size(), 2437);
        break;
    case 2: {
        // A Device Discoverability Response (public action) while the request is pending.
        prime_searcher(s.p2p, arg);
        std::vector<uint8_t> pub = {9, 0x50, 0x6f, 0x9a, 0x09, 6};
        pub.insert(pub.end(), body, body + len);
        p2p_rx_action(s.p2p, bcast, OwnerDev, OwnerDev, 4, pub.data(), pub.size(), 2437);
        p2p_dev_disc_request_tx_done(s.p2p, arg & 1);
        s.p2p->go_neg_peer = nullptr;
        p2p_set_state(s.p2p, P2P_IDLE);
        break;
    }
    case 3:
        frame.push_back(3);
        frame.insert(frame.end(), body, body + len);
        p2p_rx_action(s.p2p, ClientIface, GoIface, GoIface, 127, frame.data(), frame.size(), arg);
        p2p_listen_started(s.p2p, arg, 102);
        break;
    case 4: {
        // The owner's probe filters on attribute streams of any content.
        wpa_buf *b = wpa_buf_alloc_copy(body, len);
        sink = static_cast<size_t>(p2p_group_matches_requested_type(s.group, b)) +
               static_cast<size_t>(p2p_group_matches_device_id(s.group, b)) +
               static_cast<size_t>(p2p_group_id_matches(s.group, body, len));
        wpa_buf_free(b);
        break;
    }
    default: {
        static const char *const words[] = {"P2P_PRESENCE_REQ ", "P2P_EXT_LISTEN ", "P2P_LO_START "};
        std::string cmd = words[arg % 3];
        cmd.append(reinterpret_cast<const char *>(body), strnlen(reinterpret_cast<const char *>(body), len));
        size_t rlen = 0;
        char *reply = wpa_ctrl_iface_process(command_iface(), cmd.data(), &rlen);
        if (reply == nullptr ? rlen != 1 : rlen >= 4096) std::abort();
        free(reply);
        // Extended listen that a command may have switched on stays off between inputs.
        static const char off[] = "P2P_EXT_LISTEN";
        std::string o = off;
        reply = wpa_ctrl_iface_process(command_iface(), o.data(), &rlen);
        free(reply);
        break;
    }
    }
    return 0;
}
