// EAPOL frames from a station into an 802.1X port of the access point. The input is a
// list of frames, each a length byte and the bytes; a length byte of 0 lets a second
// of the port timer pass instead. The parsers must agree with the frame's own lengths,
// and every frame the port sends must be a whole EAP packet.
#include "wireless/ap/eapol_auth_frame.h"
#include "wireless/ap/eapol_auth_sm.h"
#include "wireless/core/eloop.h"
#include "wireless/eap/eap_server.h"

#include <cstdlib>
#include <cstring>

namespace {

void on_send(void *, void *, uint8_t type, const uint8_t *data, size_t len) {
    eap_packet_view eap{};
    if (type != EAPOL_TYPE_EAP_PACKET || eap_packet_parse(data, len, &eap) != 0 || eap.length != len)
        std::abort();
}

int get_user(void *, const uint8_t *identity, size_t len, int, eap_user *user) {
    if (len == 1 && identity[0] == 'x') return -1;
    user->methods[0] = {0, 1};
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        eloop_init();
        eap_server_register_methods();
        return true;
    }();
    (void)once;

    eapol_auth_config conf{};
    conf.eap_server = 1;
    conf.eap_reauth_period = 3;
    eapol_auth_callbacks cb{};
    cb.eapol_send = on_send;
    cb.get_eap_user = get_user;
    eapol_auth_context *ctx = eapol_auth_init(&conf, &cb);
    const uint8_t addr[6] = {2, 0, 0, 0, 3, 1};
    eapol_auth_port *port = eapol_auth_port_create(ctx, addr, 0, nullptr, nullptr, nullptr);
    if (port == nullptr) std::abort();
    eapol_auth_port_set_enabled(port, true);
    eloop_run_due(0, 0);

    size_t pos = 0;
    while (pos < size) {
        const size_t n = data[pos++];
        if (n == 0) {
            eloop_run_due(1, 0);
            continue;
        }
        const size_t take = n < size - pos ? n : size - pos;
        eapol_frame_view f{};
        if (eapol_frame_parse(data + pos, take, &f) == EAPOL_FRAME_OK &&
            (f.body < data + pos || f.body + f.body_len > data + pos + take))
            std::abort();
        eapol_auth_port_rx(port, data + pos, take);
        eloop_run_due(0, 0);
        pos += take;
    }
    eapol_auth_port_free(port);
    eapol_auth_deinit(ctx);
    return 0;
}
