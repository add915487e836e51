// Persistent groups and invitation from outside: the words of P2P_INVITE,
// P2P_REMOVE_CLIENT, P2P_GROUP_ADD persistent=<id> and P2P_PEER from any local client,
// and what a peer's invitation frames hand the invitation hooks (addresses, SSID, status,
// frequencies). Every text gets a bounded reply; the stored groups stay consistent
// whatever the hooks were told.
#include "supp_fuzz_iface.h"
#include "wireless/core/ctrl_iface.h"
#include "wireless/core/supplicant.h"
#include "wireless/p2p/p2p_conn.h"
#include "wireless/p2p/p2p_go_store.h"
#include "wireless/p2p/p2p_i.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// fuzz_init returns this variable's address as the driver context; only the address is used here,
// never the value.
int token;
void *fuzz_init(void *, const char *) {
    return &token;
}

// The memset zeroes every field first, so the only capabilities reported are P2P and AP, with room
// for four stations.
int fuzz_get_capa(void *, wpa_driver_capa *capa) {
    memset(capa, 0, sizeof(*capa));
    capa->flags = WPA_DRIVER_FLAGS_P2P_CAPABLE | WPA_DRIVER_FLAGS_AP;
    capa->max_stations = 4;
    return 0;
}

// Built in a lambda from a value-initialised struct, so every hook not set here stays null.
const wpa_driver_ops fuzz_ops = [] {
    wpa_driver_ops ops{};
    ops.name = "fuzz";
    ops.desc = "fuzz";
    ops.init = fuzz_init;
    ops.get_capa = fuzz_get_capa;
    return ops;
}();
// Null-terminated list handed to wpa_driver_list_set; "fuzz" is the only driver it offers.
const wpa_driver_ops *const fuzz_drivers[] = {&fuzz_ops, nullptr};

wpa_iface *make_iface() {
    // The kept passphrase goes into a directory of the run, never the host's /etc.
    static std::string dir = "/tmp/p2ppersfuzzXXXXXX";
    // mkdtemp fills in the XXXXXX of the static string in place, and a failure aborts at once.
    // make_iface runs only once, from the static in the entry point, so one directory serves the
    // whole run.
    if (mkdtemp(dir.data()) == nullptr) abort();
    supp_p2p_set_go_passphrase_file(dir + "/kept");
    wpa_driver_list_set(fuzz_drivers);
    wpa_params params{};
    supplicant_eapol_open = fuzz_eapol_without_socket;
    wpa_global *global = supplicant_init(&params);
    wpa_iface_params p{};
    p.ifname = "fuzz0";
    p.driver = "fuzz";
    return supplicant_add_iface(global, &p, nullptr);
}

std::string run(wpa_iface *iface, std::string cmd) {
    size_t len = 0;
    char *reply = wpa_ctrl_iface_process(iface, cmd.data(), &len);
    // A null reply must come with a length of 1, and any other reply must stay under 4096 bytes.
    // For example, null with length 0 aborts, and so does a 4096-byte reply.
    if (reply == nullptr ? len != 1 : len >= 4096) abort();
    std::string out = reply ? std::string(reply, len) : "";
    free(reply);
    return out;
}

// The stored groups every input starts from: one this device owns with two clients (id
// 0), one of the peer's (id 1), and a plain network (id 2).
void seed(wpa_iface *iface) {
    // Both stores are cleared first so that every input starts from the same groups. After
    // REMOVE_NETWORK all, each ADD_NETWORK below creates the id that the following SET_NETWORK
    // lines name.
    run(iface, "P2P_GROUP_REMOVE *");
    run(iface, "REMOVE_NETWORK all");
    const char *const lines[] = {
        "ADD_NETWORK",
        "SET_NETWORK 0 ssid \"DIRECT-go\"",
        "SET_NETWORK 0 psk 2222222222222222222222222222222222222222222222222222222222222222",
        "SET_NETWORK 0 mode 3",
        "SET_NETWORK 0 bssid 02:00:00:00:00:01",
        "SET_NETWORK 0 p2p_client_list 02:00:00:00:aa:01 02:00:00:00:bb:02",
        ("SET_NETWORK 0 psk_list P2P-02:00:00:00:aa:01-"
         "0101010101010101010101010101010101010101010101010101010101010101"),
        "SET_NETWORK 0 disabled 2",
        "ADD_NETWORK",
        "SET_NETWORK 1 ssid \"DIRECT-cl\"",
        "SET_NETWORK 1 psk 3333333333333333333333333333333333333333333333333333333333333333",
        "SET_NETWORK 1 bssid 02:00:00:00:aa:01",
        "SET_NETWORK 1 disabled 2",
        "ADD_NETWORK",
    };
    // The lines run in order, and each reply is still checked for its bound.
    for (const char *l : lines)
        run(iface, l);
}

// A cursor over the input.
struct Input {
    const uint8_t *p;
    size_t left;
    uint8_t byte() {
        // Once the input is used up, every field reads as 0, so a short input still fills each
        // field.
        if (left == 0) return 0;
        left--;
        return *p++;
    }
    const uint8_t *bytes(size_t n) {
        static const uint8_t zero[64] = {};
        // Too few bytes returns the shared zero buffer and consumes nothing, so later byte() calls
        // still read what is left. n must not exceed 64; the largest request here is 32.
        if (left < n) return zero;
        const uint8_t *r = p;
        p += n;
        left -= n;
        return r;
    }
};

// Indexed by kind 0 to 3, and each word keeps its trailing space before its argument.
const char *const words[] = {"P2P_INVITE ", "P2P_REMOVE_CLIENT ", "P2P_GROUP_ADD ", "P2P_PEER "};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static wpa_iface *iface = make_iface();
    if (iface == nullptr || iface->global->p2p == nullptr) abort();
    // An empty input returns before seed, so it leaves the store untouched.
    if (size == 0) return 0;
    seed(iface);
    Input in{data + 1, size - 1};
    // The hooks are called directly with the fields decoded below, with no frame in between.
    const p2p_hooks &h = static_cast<p2p_module *>(iface->global->p2p)->cfg->hooks;
    const uint8_t kind = data[0] % 8;
    if (kind < 4) {
        std::string text(reinterpret_cast<const char *>(in.p), in.left < 4000 ? in.left : 4000);
        // Reassigning from c_str cuts the text at its first NUL, so "1\0abc" becomes "1".
        text = text.c_str();
        run(iface, std::string(words[kind]) + text);
    } else {
        iface->conf->persistent_reconnect = in.byte() & 1;
        const uint8_t *sa = in.bytes(6);
        const uint8_t *go = in.bytes(6);
        const uint8_t *bssid = in.bytes(6);
        const size_t ssid_len = in.byte() % 33;
        const uint8_t *ssid = in.bytes(ssid_len);
        const uint8_t status = in.byte();
        // The frequency spans 2400 (byte 0) to 8775 (byte 255) in steps of 25.
        const int freq = static_cast<int>(in.byte()) * 25 + 2400;
        const uint8_t flags = in.byte();
        p2p_channels channels{};
        channels.reg_classes = 1;
        channels.reg_class[0].reg_class = 81;
        channels.reg_class[0].channels = 1;
        // A single channel from 1 to 13 in class 81; byte 20 gives 20 % 13 + 1 = 8.
        channels.reg_class[0].channel[0] = static_cast<uint8_t>(1 + in.byte() % 13);
        // flags bit 1 supplies this channel list as the restriction, and a clear bit passes null.
        const p2p_channels *restriction = (flags & 2) ? &channels : nullptr;
        switch (kind) {
        case 4: {
            int go_out = 0, force = (flags & 4) ? freq : 0;
            uint8_t group_bssid[6];
            const uint8_t st =
                h.invitation_decision(iface, sa, (flags & 1) ? bssid : nullptr, go, ssid, ssid_len, &go_out,
                                      group_bssid, &force, flags & 8, restriction, -1);
            // Any decision status above 8 aborts.
            if (st > 8) abort();
            break;
        }
        case 5:
            h.invitation_received(iface, sa, (flags & 1) ? bssid : nullptr, ssid, ssid_len,
                                  (flags & 8) ? go : nullptr, status, freq);
            break;
        case 6:
            // Accepting starts the group after a pause: now and then only.
            if (supp_p2p_persist *st = supp_p2p_persist_of(iface->global, true))
                st->invite_id = status != 0 || (flags & 0x30) == 0x30 ? (flags >> 6) - 1 : -1;
            // flags bit 0x10 reports status -1 in place of the input status.
            h.invitation_result(iface, (flags & 0x10) ? -1 : status, (flags & 1) ? bssid : nullptr,
                                restriction, sa, freq, (flags & 4) ? freq : 0);
            break;
        default: {
            uint8_t go_out[6], ssid_out[32], intended[6];
            size_t len_out = 0;
            int group_iface = 0;
            unsigned int f = 0;
            if (h.persistent_group(iface, sa, (flags & 1) ? ssid : nullptr, ssid_len, go_out, ssid_out,
                                   &len_out, intended) &&
                len_out > 32)
                abort();
            if (h.go_info(iface, intended, ssid_out, &len_out, &group_iface, &f) && len_out > 32) abort();
            h.remove_stale_group(iface, sa, (flags & 4) ? go : nullptr, (flags & 8) ? ssid : nullptr,
                                 ssid_len);
            break;
        }
        }
    }
    // Whatever happened, the store answers sanely afterwards.
    run(iface, "LIST_NETWORKS");
    // This removes a client that seed listed for group 0, and the next seed restores it.
    run(iface, "P2P_REMOVE_CLIENT 02:00:00:00:aa:01");
    return 0;
}
