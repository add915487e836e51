// The authenticator's test fixture: an authenticator whose hooks record what it does
// (frames sent, keys set, disconnections, port variables, log lines), and the supplicant
// side of a station built on wpa_auth_peer.h.
#pragma once

#include "wireless/ap/pmksa_auth.h"
#include "wireless/ap/wpa_auth.h"
#include "wireless/ap/wpa_auth_i.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/eloop.h"
#include "wireless/crypto/random_pool.h"
#include "wireless/crypto/random_pool_internal.h"
#include "wireless/rsn/wpa_common.h"

#include "wcrypto/hex.h"
#include "wpa_auth_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using peer::Bytes;

const Bytes AA = unhex("020000000100");
const Bytes SPA = unhex("020000000200");
const Bytes Broadcast = unhex("ffffffffffff");

// ---- the fixture: an authenticator with recording hooks -----------------------------

struct Profile {
    const char *name;
    uint32_t proto;  // WPA_PROTO_*
    uint32_t cipher; // pairwise and group
    int version;     // EAPOL-Key descriptor version
    const char *ie;  // the station's element
    size_t tk_len;
};

const Profile Rsn{
    "WPA2-CCMP", WPA_PROTO_RSN, WPA_CIPHER_CCMP, 2, "30 14 0100 000fac04 0100 000fac04 0100 000fac02 0000",
    16};
const Profile Wpa{
    "WPA-TKIP", WPA_PROTO_WPA, WPA_CIPHER_TKIP, 1, "dd 16 0050f201 0100 0050f202 0100 0050f202 0100 0050f202",
    32};

struct InstalledKey {
    int alg;
    Bytes addr;
    int idx;
    Bytes key;
};

// The configuration of a WPA-PSK BSS of the profile's protocol and cipher.
inline wpa_auth_config default_conf(const Profile &p) {
    wpa_auth_config conf;
    conf.wpa = p.proto;
    conf.wpa_key_mgmt = WPA_KEY_MGMT_PSK;
    conf.wpa_pairwise = p.cipher;
    conf.rsn_pairwise = p.cipher;
    conf.wpa_group = p.cipher;
    conf.wpa_group_rekey = 600;
    return conf;
}

// The group owner's address pool of a configuration: its own address, the netmask, the
// first and the last address handed out.
inline void set_ip_pool(wpa_auth_config &conf, const Bytes &go, const Bytes &mask, const Bytes &start,
                        const Bytes &end) {
    std::memcpy(conf.ip_addr_go, go.data(), 4);
    std::memcpy(conf.ip_addr_mask, mask.data(), 4);
    std::memcpy(conf.ip_addr_start, start.data(), 4);
    std::memcpy(conf.ip_addr_end, end.data(), 4);
}

class Auth {
public:
    explicit Auth(const Profile &p, const wpa_auth_config *override_conf = nullptr, bool entropy = true)
        : profile(p) {
        eloop_init();
        // Entropy for the first station's keys (its lack is tested on its own).
        for (int i = 0; i < 10 && entropy && !random_pool_is_ready(); i++)
            random_pool_mark_ready();
        psks.push_back(peer::passphrase_psk("correct horse", "qmr-ap"));
        wpa_auth_config conf = override_conf ? *override_conf : default_conf(p);
        wpa_auth_hooks h;
        h.ctx = this;
        h.log = [](void *c, const uint8_t *, int, const char *text) { self(c)->logs.push_back(text); };
        h.disconnect = [](void *c, const uint8_t *addr, uint16_t reason) {
            self(c)->disconnects.push_back({Bytes(addr, addr + 6), reason});
        };
        h.mic_failure_report = [](void *c, const uint8_t *) {
            self(c)->mic_failures++;
            return 0;
        };
        h.psk_failure_report = [](void *c, const uint8_t *addr) {
            self(c)->psk_failures.push_back(Bytes(addr, addr + 6));
        };
        h.set_eapol = [](void *c, const uint8_t *addr, int var, int value) {
            self(c)->eapol[{Bytes(addr, addr + 6), var}] = value;
        };
        h.get_eapol = [](void *c, const uint8_t *addr, int var) {
            auto it = self(c)->eapol.find({Bytes(addr, addr + 6), var});
            return it == self(c)->eapol.end() ? 0 : it->second;
        };
        h.get_psk = [](void *c, const uint8_t *, const uint8_t *, const uint8_t *prev) -> const uint8_t * {
            auto &list = self(c)->psks;
            for (size_t i = 0; i < list.size(); i++)
                if (prev == nullptr || (list[i].data() == prev && ++i < list.size())) return list[i].data();
            return nullptr;
        };
        h.get_msk = [](void *c, const uint8_t *, uint8_t *out, size_t *len) {
            const Bytes &m = self(c)->msk;
            if (m.empty()) return -1;
            *len = std::min(*len, m.size());
            std::memcpy(out, m.data(), *len);
            return 0;
        };
        h.set_key = [](void *c, int, int alg, const uint8_t *addr, int idx, const uint8_t *key, size_t len) {
            self(c)->keys.push_back({alg, Bytes(addr, addr + 6), idx, key ? Bytes(key, key + len) : Bytes()});
            return 0;
        };
        h.get_seqnum = [](void *, const uint8_t *, int, uint8_t *seq) {
            std::memset(seq, 0, 8);
            seq[0] = 7; // a transmit counter the RSC field shows
            return 0;
        };
        h.send_eapol = [](void *c, const uint8_t *addr, const uint8_t *data, size_t len, int encrypt) {
            self(c)->sent.push_back({Bytes(addr, addr + 6), Bytes(data, data + len), encrypt});
            return 0;
        };
        h.for_each_sta = [](void *c, int (*cb)(wpa_auth_station *, void *), void *cb_ctx) {
            for (wpa_auth_station *sm : std::vector<wpa_auth_station *>(self(c)->stations))
                if (int r = cb(sm, cb_ctx)) return r;
            return 0;
        };
        auth = wpa_auth_init(AA.data(), &conf, &h);
    }
    ~Auth() {
        std::vector<wpa_auth_station *> gone;
        gone.swap(stations);
        for (wpa_auth_station *sm : gone)
            wpa_auth_station_free(sm);
        wpa_auth_deinit(auth);
        eloop_destroy();
    }

    static Auth *self(void *c) { return static_cast<Auth *>(c); }

    // The last key installed for an address (empty when none).
    Bytes key_for(const Bytes &addr, int *idx = nullptr) const {
        for (size_t i = keys.size(); i-- > 0;)
            if (keys[i].addr == addr && !keys[i].key.empty()) {
                if (idx) *idx = keys[i].idx;
                return keys[i].key;
            }
        return {};
    }
    size_t keys_for(const Bytes &addr) const {
        size_t n = 0;
        for (const auto &k : keys)
            n += k.addr == addr && !k.key.empty();
        return n;
    }

    struct Sent {
        Bytes addr, frame;
        int encrypt;
    };

    const Profile &profile;
    wpa_auth_context *auth = nullptr;
    std::vector<wpa_auth_station *> stations;
    std::vector<Sent> sent;
    std::vector<InstalledKey> keys;
    std::vector<std::pair<Bytes, int>> disconnects;
    std::vector<Bytes> psk_failures;
    std::vector<std::string> logs;
    std::map<std::pair<Bytes, int>, int> eapol;
    std::vector<Bytes> psks;
    Bytes msk; // the 802.1X session key the get_msk hook hands out
    int mic_failures = 0;

    bool logged(const std::string &text) const {
        for (const auto &l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// The supplicant side of one station.
struct Station {
    Station(Auth &a, const Bytes &addr, const Bytes &pmk)
        : a(a), addr(addr), pmk(pmk), ie(unhex(a.profile.ie)) {
        snonce = Bytes(32);
        for (size_t i = 0; i < 32; i++)
            snonce[i] = static_cast<uint8_t>(0x40 + i + addr[5]);
    }

    Auth &a;
    Bytes addr, pmk, ie, snonce;
    peer::Ptk ptk;
    wpa_auth_station *sm = nullptr;

    bool rsn() const { return a.profile.proto == WPA_PROTO_RSN; }
    uint8_t type() const { return rsn() ? 2 : 254; }

    void associate() {
        sm = wpa_auth_station_new(a.auth, addr.data(), nullptr);
        ASSERT_NE(sm, nullptr);
        a.stations.push_back(sm);
        ASSERT_EQ(wpa_auth_check_station_element(a.auth, sm, ie.data(), ie.size()), WPA_IE_OK);
        wpa_auth_station_associated(a.auth, sm);
    }
    void receive(const Bytes &frame) { wpa_auth_receive(a.auth, sm, frame.data(), frame.size()); }

    static peer::Key last(const Auth &a) {
        peer::Key k;
        EXPECT_FALSE(a.sent.empty());
        if (!a.sent.empty()) {
            EXPECT_TRUE(peer::Key::parse(a.sent.back().frame.data(), a.sent.back().frame.size(), k));
        }
        return k;
    }

    // Message 2/4 to message 1/4: the SNonce, the element of the association request.
    peer::Key msg2(const peer::Key &m1, const Bytes &extra_kde = {}) {
        ptk = peer::derive_ptk(pmk, AA, addr, m1.nonce, snonce, a.profile.tk_len);
        peer::Key k;
        k.type = type();
        k.info = static_cast<uint16_t>(a.profile.version | peer::KeyTypePairwise | peer::Mic);
        k.replay = m1.replay;
        k.nonce = snonce;
        k.data = ie;
        k.data.insert(k.data.end(), extra_kde.begin(), extra_kde.end());
        return k;
    }
    peer::Key msg4(const peer::Key &m3) {
        peer::Key k;
        k.type = type();
        k.info = static_cast<uint16_t>(a.profile.version | peer::KeyTypePairwise | peer::Mic |
                                       (rsn() ? peer::Secure : 0));
        k.replay = m3.replay;
        return k;
    }
    peer::Key group2(const peer::Key &g1) {
        peer::Key k;
        k.type = type();
        k.info = static_cast<uint16_t>(a.profile.version | peer::Mic | peer::Secure);
        k.replay = g1.replay;
        return k;
    }
    // The GTK and its index a group message 1/2 (or a 3/4 of RSN) carries.
    Bytes gtk_of(const peer::Key &k, int *idx) const {
        Bytes plain = peer::decrypt_key_data(k, ptk.kek);
        if (rsn()) {
            Bytes kde = peer::find_kde(plain, 0x000fac01);
            if (kde.size() < 2) return {};
            *idx = kde[0] & 3;
            return Bytes(kde.begin() + 2, kde.begin() + 2 + static_cast<long>(a.profile.tk_len));
        }
        *idx = (k.info >> 4) & 3;
        plain.resize(a.profile.tk_len);
        return plain;
    }
};

// Runs the 4-way handshake of a station to its end.
void complete_four_way(Station &s) {
    s.associate();
    s.receive(s.msg2(Station::last(s.a)).signed_bytes(s.ptk.kck));
    s.receive(s.msg4(Station::last(s.a)).signed_bytes(s.ptk.kck));
    ASSERT_EQ(wpa_auth_station_ptk_state(s.sm), WPA_PTK_PTKINITDONE);
}

// A GTK rekey skips a station still in PTKSTART: only the finished one gets message 1/2,
// and the late one receives the new GTK in its message 3/4.
} // namespace
