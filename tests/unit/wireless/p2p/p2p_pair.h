// Two P2P modules back to back in simulated time: each module's action frames reach the
// other through a shared air queue on the event loop, and each sender then gets the TX
// status its test chose for the frame. Listens start at once and end after their
// duration. Frame bytes can be decoded here without the module's own parser, from the
// published Wi-Fi P2P layouts (public action header, vendor elements 50-6F-9A 09, and
// attributes of an id and a 2-byte little-endian length).
#pragma once

#include "p2p_test_util.h"

#include "wireless/core/eloop.h"
#include "wireless/core/os.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_group.h"
#include "wireless/p2p/p2p_peer.h"
#include "wireless/p2p/p2p_rx.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace p2p_pair {

using Bytes = std::vector<uint8_t>;

inline Bytes mac_of(const uint8_t *a) {
    return Bytes(a, a + 6);
}

// ---- Independent frame decoding ----

struct Decoded {
    uint8_t subtype = 0xff;
    uint8_t dialog_token = 0;
    int p2p_elements = 0;
    bool wps = false;
    std::map<uint8_t, Bytes> attrs; // by attribute id (the last one of an id)
    std::vector<uint8_t> order;     // attribute ids in order
    bool has(uint8_t id) const { return attrs.count(id) != 0; }
    const Bytes &at(uint8_t id) const { return attrs.at(id); }
};

// A P2P public action frame from its category byte on; false when it is not one or its
// bytes do not add up.
inline bool decode(const Bytes &f, Decoded *out) {
    static const uint8_t hdr[6] = {4, 9, 0x50, 0x6f, 0x9a, 0x09};
    if (f.size() < 8 || !std::equal(hdr, hdr + 6, f.begin())) return false;
    out->subtype = f[6];
    out->dialog_token = f[7];
    Bytes stream;
    size_t pos = 8;
    while (pos < f.size()) {
        if (f.size() - pos < 2) return false;
        const uint8_t id = f[pos], len = f[pos + 1];
        if (len > f.size() - pos - 2) return false;
        const uint8_t *body = f.data() + pos + 2;
        if (id == 221 && len >= 4 && body[0] == 0x50 && body[1] == 0x6f && body[2] == 0x9a &&
            body[3] == 0x09) {
            out->p2p_elements++;
            stream.insert(stream.end(), body + 4, body + len);
        }
        if (id == 221 && len >= 4 && body[0] == 0x00 && body[1] == 0x50 && body[2] == 0xf2 && body[3] == 0x04)
            out->wps = true;
        pos += 2 + len;
    }
    pos = 0;
    while (pos < stream.size()) {
        if (stream.size() - pos < 3) return false;
        const uint8_t id = stream[pos];
        const size_t len = stream[pos + 1] | stream[pos + 2] << 8;
        if (len > stream.size() - pos - 3) return false;
        out->attrs[id] = Bytes(stream.begin() + pos + 3, stream.begin() + pos + 3 + len);
        out->order.push_back(id);
        pos += 3 + len;
    }
    return true;
}

// ---- Independent frame building ----

inline void put(Bytes &b, std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
}

inline void put(Bytes &b, const Bytes &v) {
    b.insert(b.end(), v.begin(), v.end());
}

inline Bytes attr(uint8_t id, const Bytes &body) {
    Bytes b{id, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    put(b, body);
    return b;
}

// A public action frame (from the category byte on) of the given attributes in one
// element, with a WPS element carrying the device password id when one is given.
inline Bytes public_action(uint8_t subtype, uint8_t token, const Bytes &attrs, int pw_id = -1) {
    Bytes f{4, 9, 0x50, 0x6f, 0x9a, 0x09, subtype, token};
    put(f, {221, static_cast<uint8_t>(4 + attrs.size()), 0x50, 0x6f, 0x9a, 0x09});
    put(f, attrs);
    if (pw_id >= 0) {
        // Version 0x10, then Device Password ID.
        put(f, {221, 4 + 5 + 6, 0x00, 0x50, 0xf2, 0x04, 0x10, 0x4a, 0x00, 0x01, 0x10, 0x10, 0x12, 0x00, 0x02,
                static_cast<uint8_t>(pw_id >> 8), static_cast<uint8_t>(pw_id)});
    }
    return f;
}

// Device Info: address, config methods, primary type, no secondary types, WPS name.
inline Bytes dev_info(const Bytes &addr, const std::string &name) {
    Bytes b = addr;
    put(b, {0x01, 0x88, 0x00, 0x0a, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x05, 0x00});
    put(b, {0x10, 0x11, 0x00, static_cast<uint8_t>(name.size())});
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// A Channel List body: country and the classes with their channels.
inline Bytes channel_list(const char *country, std::initializer_list<std::pair<uint8_t, Bytes>> classes) {
    Bytes b(country, country + 3);
    for (const auto &c : classes) {
        put(b, {c.first, static_cast<uint8_t>(c.second.size())});
        put(b, c.second);
    }
    return b;
}

// ---- The air ----

struct Frame {
    unsigned int freq;
    Bytes dst;
    Bytes bytes; // from the category byte on
    unsigned int wait;
    Decoded d;
};

struct GoNegRequest {
    Bytes src;
    uint16_t pw_id;
    uint8_t intent;
};

struct InvitationCall {
    Bytes sa, bssid, go_dev_addr, ssid;
    int status = 0, persistent = 0, dev_pw_id = 0, freq = 0, peer_oper_freq = 0;
    p2p_channels channels{};
};

struct Pair;

struct Side {
    Pair *pair = nullptr;
    Side *other = nullptr;
    p2p_module *p2p = nullptr;
    Bytes addr;
    std::deque<Frame> sent; // a deque: pointers to earlier frames stay valid
    std::vector<p2p_group_params> results;
    std::vector<GoNegRequest> go_neg_requests;
    std::vector<std::string> debug;
    std::vector<unsigned int> listens;
    int action_tx_done = 0;
    bool listening = false;
    // The fate of each frame this side sends: its TX result, and whether the other side
    // hears it (by default only acknowledged frames are heard).
    std::function<int(const Frame &)> tx_result;
    std::function<bool(const Frame &)> heard;
    bool mute = false; // nothing this side sends is heard, nothing is acknowledged
    uint64_t last_tx = 0;
    // The invitation answer of this side's glue.
    uint8_t inv_answer = P2P_SC_SUCCESS;
    int inv_go = 0;
    int inv_force_freq = 0;
    Bytes inv_group_bssid = Bytes(6, 0);
    std::vector<InvitationCall> decisions, received, inv_results;

    size_t count(uint8_t subtype) const {
        size_t n = 0;
        for (const Frame &f : sent)
            if (f.d.subtype == subtype) n++;
        return n;
    }
    const Frame *last(uint8_t subtype) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->d.subtype == subtype) return &*it;
        return nullptr;
    }
    bool said(const std::string &line) const {
        for (const std::string &d : debug)
            if (d == line) return true;
        return false;
    }
    int state() const { return p2p_module_state(p2p); }
};

struct Event {
    bool frame;
    Side *from;
    Side *to;
    Frame f;
    uint64_t seq;
    int result;
};

struct Pair {
    Side a, b;
    std::deque<Event> queue;

    static Side *side(void *ctx) { return static_cast<Side *>(ctx); }

    static void pump(void *eloop_ctx, void *) {
        Pair *pair = static_cast<Pair *>(eloop_ctx);
        if (pair->queue.empty()) return;
        Event e = pair->queue.front();
        pair->queue.pop_front();
        if (!pair->queue.empty()) eloop_register_timeout(0, 0, pump, pair, nullptr);
        const Bytes &f = e.f.bytes;
        if (e.frame) {
            p2p_rx_action(e.to->p2p, e.f.dst.data(), e.from->addr.data(), e.from->addr.data(), f[0],
                          f.data() + 1, f.size() - 1, static_cast<int>(e.f.freq));
        } else if (e.seq == e.from->last_tx) {
            // A later frame replaced this one in the driver: its status is never reported.
            p2p_tx_status(e.from->p2p, e.f.freq, e.f.dst.data(), e.from->addr.data(), e.f.dst.data(),
                          e.result);
        }
    }

    static int tx_action(void *ctx, unsigned int freq, const uint8_t *dst, const uint8_t *, const uint8_t *,
                         const uint8_t *buf, size_t len, unsigned int wait) {
        Side *s = side(ctx);
        Frame f{freq, mac_of(dst), Bytes(buf, buf + len), wait, {}};
        decode(f.bytes, &f.d);
        s->sent.push_back(f);
        int result = s->mute ? P2P_SEND_ACTION_NO_ACK : P2P_SEND_ACTION_SUCCESS;
        if (!s->mute && s->tx_result) result = s->tx_result(f);
        bool heard = !s->mute && result == P2P_SEND_ACTION_SUCCESS;
        if (!s->mute && s->heard) heard = s->heard(f);
        Pair *pair = s->pair;
        if (heard) pair->queue.push_back({true, s, s->other, f, 0, 0});
        pair->queue.push_back({false, s, nullptr, f, ++s->last_tx, result});
        eloop_cancel_timeout(pump, pair, nullptr);
        eloop_register_timeout(0, 0, pump, pair, nullptr);
        return 0;
    }

    static void listen_start(void *eloop_ctx, void *) {
        Side *s = side(eloop_ctx);
        p2p_listen_started(s->p2p, s->listens.back(), 0);
    }
    static void listen_end(void *eloop_ctx, void *) {
        Side *s = side(eloop_ctx);
        s->listening = false;
        p2p_listen_ended(s->p2p, s->listens.back());
    }
    static int start_listen(void *ctx, unsigned int freq, unsigned int duration, const wpa_buf *) {
        Side *s = side(ctx);
        s->listens.push_back(freq);
        s->listening = true;
        eloop_register_timeout(0, 0, listen_start, s, nullptr);
        eloop_register_timeout(duration / 1000, (duration % 1000) * 1000, listen_end, s, nullptr);
        return 0;
    }
    static void stop_listen(void *ctx) {
        Side *s = side(ctx);
        eloop_cancel_timeout(listen_start, s, nullptr);
        if (!s->listening) return;
        // The driver reports the end of a cancelled listen too.
        eloop_cancel_timeout(listen_end, s, nullptr);
        eloop_register_timeout(0, 0, listen_end, s, nullptr);
    }
    static void action_tx_done(void *ctx) { side(ctx)->action_tx_done++; }
    static void debug_text(void *ctx, int, const char *text) { side(ctx)->debug.push_back(text); }
    static void go_neg_completed(void *ctx, const p2p_group_params *res) {
        side(ctx)->results.push_back(*res);
    }
    static void go_neg_request(void *ctx, const uint8_t *src, uint16_t pw_id, uint8_t intent) {
        side(ctx)->go_neg_requests.push_back({mac_of(src), pw_id, intent});
    }
    static uint8_t invitation_decision(void *ctx, const uint8_t *sa, const uint8_t *bssid,
                                       const uint8_t *go_dev_addr, const uint8_t *ssid, size_t ssid_len,
                                       int *go, uint8_t *group_bssid, int *force_freq, int persistent,
                                       const p2p_channels *channels, int dev_pw_id) {
        Side *s = side(ctx);
        InvitationCall c;
        c.sa = mac_of(sa);
        if (bssid != nullptr) c.bssid = mac_of(bssid);
        c.go_dev_addr = mac_of(go_dev_addr);
        c.ssid = Bytes(ssid, ssid + ssid_len);
        c.persistent = persistent;
        c.dev_pw_id = dev_pw_id;
        c.channels = *channels;
        s->decisions.push_back(c);
        *go = s->inv_go;
        memcpy(group_bssid, s->inv_group_bssid.data(), 6);
        *force_freq = s->inv_force_freq;
        return s->inv_answer;
    }
    static void invitation_received(void *ctx, const uint8_t *sa, const uint8_t *bssid, const uint8_t *ssid,
                                    size_t ssid_len, const uint8_t *go_dev_addr, uint8_t status,
                                    int op_freq) {
        InvitationCall c;
        c.sa = mac_of(sa);
        if (bssid != nullptr) c.bssid = mac_of(bssid);
        c.ssid = Bytes(ssid, ssid + ssid_len);
        c.go_dev_addr = mac_of(go_dev_addr);
        c.status = status;
        c.freq = op_freq;
        side(ctx)->received.push_back(c);
    }
    static void invitation_result(void *ctx, int status, const uint8_t *bssid, const p2p_channels *channels,
                                  const uint8_t *addr, int freq, int peer_oper_freq) {
        InvitationCall c;
        c.status = status;
        if (bssid != nullptr) c.bssid = mac_of(bssid);
        if (channels != nullptr) c.channels = *channels;
        c.sa = mac_of(addr);
        c.freq = freq;
        c.peer_oper_freq = peer_oper_freq;
        side(ctx)->inv_results.push_back(c);
    }

    static p2p_module_config config_for(uint8_t last) {
        p2p_module_config cfg = p2p_test_config();
        cfg.dev_addr[5] = last;
        return cfg;
    }

    // a gets the address ...:01 and b ...:02 unless their configurations say otherwise.
    explicit Pair(p2p_module_config ca = config_for(1), p2p_module_config cb = config_for(2)) {
        eloop_init();
        a.other = &b;
        b.other = &a;
        setup(a, ca);
        setup(b, cb);
    }
    void setup(Side &s, p2p_module_config cfg) {
        s.pair = this;
        s.addr = mac_of(cfg.dev_addr);
        cfg.cb_ctx = &s;
        cfg.hooks.tx_action = tx_action;
        cfg.hooks.start_listen = start_listen;
        cfg.hooks.stop_listen = stop_listen;
        cfg.hooks.action_tx_done = action_tx_done;
        cfg.hooks.debug_text = debug_text;
        cfg.hooks.go_neg_completed = go_neg_completed;
        cfg.hooks.go_neg_request = go_neg_request;
        cfg.hooks.invitation_decision = invitation_decision;
        cfg.hooks.invitation_received = invitation_received;
        cfg.hooks.invitation_result = invitation_result;
        s.p2p = p2p_module_create(&cfg);
    }
    ~Pair() {
        p2p_module_destroy(a.p2p);
        p2p_module_destroy(b.p2p);
        for (Side *s : {&a, &b}) {
            eloop_cancel_timeout(listen_start, s, nullptr);
            eloop_cancel_timeout(listen_end, s, nullptr);
        }
        eloop_cancel_timeout(pump, this, nullptr);
        eloop_destroy();
    }

    // Each side learns of the other as from a scan result on its listen channel.
    void meet(int freq = 2437) {
        for (Side *s : {&a, &b}) {
            wpa_buf *ies = p2p_build_probe_resp_ies(s->other->p2p);
            p2p_peer_from_scan(s->p2p, s->other->addr.data(), freq, nullptr, -40, wpa_buf_head(ies),
                               wpa_buf_len(ies), 1);
            wpa_buf_free(ies);
        }
    }

    // Lets simulated time pass in 10 ms steps, running what falls due.
    void run(unsigned int ms) {
        eloop_run_due(0, 0);
        for (unsigned int t = 0; t < ms; t += 10) {
            os_reltime_add_test_offset(0, 10000);
            eloop_run_due(0, 0);
        }
    }
};

} // namespace p2p_pair
