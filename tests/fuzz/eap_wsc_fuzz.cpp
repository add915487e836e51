// EAP-WSC reassembly on both sides: the input picks the side, its role and fragment size,
// gives the station's phase1 text, and then is a run of EAP packets (2-byte length each)
// fed to the station's peer as requests or to the access point's server (after its
// Identity round) as responses, with seconds passing between some of them. A scripted
// run stands behind both methods: it takes any message and answers with messages of
// sizes the input chooses, so fragments flow both ways.
#include "wireless/core/config.h"
#include "wireless/core/wpabuf.h"
#include "wireless/eap/eap.h"
#include "wireless/eap/eap_i.h"
#include "wireless/eap/eap_methods.h"
#include "wireless/eap/eap_server_i.h"
#include "wireless/eap/eap_wsc_common.h"
#include "wireless/eap/eap_wsc_i.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The scripted run's whole state: next_len is the size of the next message it hands out, and left
// counts the messages still to come, starting at six.
struct Run {
    size_t next_len;
    int left;
};
// Size every new run starts with; set per input to mode * 97 % 5000 before any session, so mode 3
// gives 291 bytes.
size_t g_next_len = 1500;

eap_wsc_run *run_create(const eap_wsc_run_config *) {
    return reinterpret_cast<eap_wsc_run *>(new Run{g_next_len, 6});
}
void run_destroy(eap_wsc_run *r) {
    delete reinterpret_cast<Run *>(r);
}
// Reads every byte of the message so the sanitizer sees a short buffer; a non-empty message sets
// the next answer size to first byte * 53 % 4000 (0x10 gives 848) and picks the result as first
// byte % 3, while an empty one keeps the size and continues.
wps_process_res run_handle(eap_wsc_run *r, wsc_op_code, const wpa_buf *msg) {
    auto *run = reinterpret_cast<Run *>(r);
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < wpa_buf_len(msg); i++)
        sink = sink + wpa_buf_head(msg)[i];
    if (wpa_buf_len(msg) > 0) run->next_len = (wpa_buf_head(msg)[0] * 53u) % 4000;
    return wpa_buf_len(msg) > 0 ? static_cast<wps_process_res>(wpa_buf_head(msg)[0] % 3) : WPS_CONTINUE;
}
// Hands out at most six messages, then nullptr on every later call; the one that brings left to
// zero is marked WSC_Done, earlier ones WSC_MSG, each next_len bytes of 0x5a, or nullptr if
// allocation fails.
wpa_buf *run_next(eap_wsc_run *r, wsc_op_code *op) {
    auto *run = reinterpret_cast<Run *>(r);
    if (run->left-- <= 0) return nullptr;
    *op = run->left == 0 ? WSC_Done : WSC_MSG;
    wpa_buf *m = wpa_buf_alloc(run->next_len);
    if (m != nullptr) memset(wpa_buf_put(m, run->next_len), 0x5a, run->next_len);
    return m;
}
bool run_has_registrar(void *) {
    return true;
}
int run_add_pin(void *, const uint8_t *, size_t) {
    return 0;
}
void run_clear_key(void *) {}
// Positional, so the order must follow the fields of eap_wsc_run_ops.
const eap_wsc_run_ops ops = {run_create,        run_destroy, run_handle,   run_next,
                             run_has_registrar, run_add_pin, run_clear_key};
// Only its address is used, as the wps pointer of the peer's TLS config and of the server config.
int wps_marker;

// The station's side: an EAP peer with a host that hands it one request at a time.
struct Station {
    wpa_config *conf;
    wpa_network *net;
    eap_peer_sm *sm = nullptr;
    // Indexed by eapol_bool_var values; the host callbacks read and write them.
    bool vars[10] = {};
    // One value serves every eapol_int_var the peer asks for.
    unsigned int idleWhile = 0;
    // The request the peer reads through rq; owned here and replaced on each delivery.
    wpa_buf *req = nullptr;

    static eap_peer_config *cfg(void *ctx) { return static_cast<Station *>(ctx)->net; }
    static bool gb(void *ctx, eapol_bool_var v) { return static_cast<Station *>(ctx)->vars[v]; }
    static void sb(void *ctx, eapol_bool_var v, bool b) { static_cast<Station *>(ctx)->vars[v] = b; }
    static unsigned int gi(void *ctx, eapol_int_var) { return static_cast<Station *>(ctx)->idleWhile; }
    static void si(void *ctx, eapol_int_var, unsigned int v) { static_cast<Station *>(ctx)->idleWhile = v; }
    static wpa_buf *rq(void *ctx) { return static_cast<Station *>(ctx)->req; }
    // Callback order: config, bool get and set, int get and set, request; the rest are left null.
    static inline const eap_peer_host_ops host = {
        cfg, gb, sb, gi, si, rq, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

    Station() {
        conf = wpa_config_alloc_empty("/var/wifi", nullptr);
        net = wpa_config_add_network(conf);
        wpa_config_set_network_defaults(net);
    }
    // portEnabled and eapRestart are raised before the first run so the machine starts over; if
    // creation fails sm stays null and the caller gives up.
    void begin() {
        eap_peer_tls_config tc{};
        tc.wps = &wps_marker;
        sm = eap_peer_sm_create(this, &host, nullptr, &tc);
        vars[EAPOL_portEnabled] = true;
        vars[EAPOL_eapRestart] = true;
        if (sm != nullptr) eap_peer_run(sm);
    }
    // The Station lives in a static Setup across inputs, so the machine, the held request and all
    // flags are cleared for the next one.
    void end() {
        eap_peer_sm_destroy(sm);
        sm = nullptr;
        wpa_buf_free(req);
        req = nullptr;
        memset(vars, 0, sizeof(vars));
    }
    // Each call runs the peer once on a fresh copy, then drops eapResp and any response so nothing
    // carries into the next packet.
    void deliver(const uint8_t *p, size_t len) {
        wpa_buf_free(req);
        req = wpa_buf_alloc_copy(p, len);
        vars[EAPOL_eapReq] = true;
        eap_peer_run(sm);
        vars[EAPOL_eapResp] = false;
        wpa_buf_free(eap_peer_take_response(sm));
    }
};

// Built once: methods are registered and the scripted run bound before any session is made.
struct Setup {
    Station station;
    Setup() {
        eap_peer_register_methods();
        eap_server_register_methods();
        eap_wsc_bind_run(&ops);
    }
};

// Every identity gets the WSC vendor method and an eight-byte password; if malloc fails the
// password stays unset but lookup still succeeds.
int get_user(void *, const uint8_t *, size_t, int, eap_user *user) {
    user->methods[0] = {EAP_VENDOR_WFA, EAP_VENDOR_TYPE_WSC};
    user->password = static_cast<uint8_t *>(malloc(8));
    if (user->password != nullptr) {
        memcpy(user->password, "12345670", 8);
        user->password_len = 8;
    }
    return 0;
}

// Picked by (mode >> 2) % 5; mode 0x0c gives index 3, a fragment size of 100.
const int kFragments[] = {0, 5, 6, 100, 1400};

// Bytes 2 and 3 are the EAP length, left zero for the caller to fill once the body is appended.
void wsc_header(std::vector<uint8_t> &p, uint8_t code, uint8_t id) {
    p = {code, id, 0, 0, 254, 0, 0x37, 0x2a, 0, 0, 0, 1};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    // Bit 0 picks the side, bit 1 the registrar identity, bits 2 up the fragment size and bit 6
    // pbc over pin.
    const bool server = mode & 1;
    const bool registrar = mode & 2;
    const int frag = kFragments[(mode >> 2) % 5];
    size_t phase1_len = data[1];
    size_t pos = 2;
    // phase1 length comes from byte 1, clamped to what is left of the input.
    if (phase1_len > size - pos) phase1_len = size - pos;
    const std::string phase1(reinterpret_cast<const char *>(data + pos), phase1_len);
    pos += phase1_len;
    g_next_len = (size_t(mode) * 97) % 5000;

    // The phase1 reader on its own, with whatever text came.
    eap_wsc_phase1 p1;
    const char *why;
    // Result ignored; the text only exercises the reader.
    eap_wsc_parse_phase1(phase1.c_str(), &p1, &why);

    if (!server) {
        Station &st = setup.station;
        wpa_config_set_network_field(
            st.net, "identity",
            registrar ? "\"WFA-SimpleConfig-Registrar-1-0\"" : "\"WFA-SimpleConfig-Enrollee-1-0\"", 0);
        wpa_config_set_network_field(st.net, "phase1", (mode & 0x40) ? "\"pbc=1\"" : "\"pin=12345670\"", 0);
        st.net->fragment_size = frag;
        st.begin();
        if (st.sm == nullptr) return 0;
        // A five-byte EAP Request/Identity with id 0, so the peer has answered Identity before the
        // fuzzed packets.
        const uint8_t identity_req[] = {1, 0, 0, 5, 1};
        st.deliver(identity_req, sizeof(identity_req));
        while (pos + 2 <= size) {
            // Big-endian length taken modulo 1600 and clamped to the rest: 0x07 0x00 gives 1792 %
            // 1600 = 192.
            size_t len = (size_t(data[pos]) << 8 | data[pos + 1]) % 1600;
            pos += 2;
            if (len > size - pos) len = size - pos;
            // Packets led by 0xff get a WSC request header in front, so most reach the method.
            std::vector<uint8_t> pkt;
            // The 0xff byte is dropped; the next byte serves both as the EAP id and as the first
            // body byte, and the total size goes into bytes 2 and 3.
            if (len > 0 && data[pos] == 0xff) {
                wsc_header(pkt, 1, len > 1 ? data[pos + 1] : 0);
                pkt.insert(pkt.end(), data + pos + 1, data + pos + len);
                pkt[2] = static_cast<uint8_t>(pkt.size() >> 8);
                pkt[3] = static_cast<uint8_t>(pkt.size());
            } else {
                pkt.assign(data + pos, data + pos + len);
            }
            st.deliver(pkt.data(), pkt.size());
            pos += len;
        }
        st.end();
        return 0;
    }

    eap_server_callbacks cb{};
    cb.get_eap_user = get_user;
    eap_server_config conf{};
    conf.eap_server = 1;
    conf.wps = &wps_marker;
    conf.fragment_size = frag;
    eap_server_session *sm = eap_server_session_create(nullptr, &cb, &conf);
    if (sm == nullptr) return 0;
    eap_eapol_interface *eif = eap_server_interface(sm);
    eif->portEnabled = true;
    eif->eapRestart = true;
    // The first step after restart makes the server issue its Identity request, which the response
    // below answers.
    eap_server_step(sm);
    auto respond = [&](const std::vector<uint8_t> &pkt) {
        wpa_buf_free(eif->eapRespData);
        eif->eapRespData = wpa_buf_alloc_copy(pkt.data(), pkt.size());
        eif->eapResp = true;
        eap_server_step(sm);
        eif->eapReq = false;
    };
    const char *id = registrar ? "WFA-SimpleConfig-Registrar-1-0" : "WFA-SimpleConfig-Enrollee-1-0";
    // Uses currentId so the response matches the pending request; only byte 3 holds the length,
    // enough for the identity strings.
    std::vector<uint8_t> idr = {2, static_cast<uint8_t>(sm->currentId), 0, 0, 1};
    idr.insert(idr.end(), id, id + strlen(id));
    idr[3] = static_cast<uint8_t>(idr.size());
    respond(idr);
    while (pos + 2 <= size) {
        size_t len = (size_t(data[pos]) << 8 | data[pos + 1]) % 1600;
        pos += 2;
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> pkt;
        if (len > 0 && data[pos] == 0xfe) {
            // A second passes instead.
            if (eif->retransWhile > 0) eif->retransWhile--;
            eap_server_step(sm);
            eif->eapReq = false;
        } else if (len > 0 && data[pos] == 0xff) {
            // The header takes the server's current id so the response is matched.
            wsc_header(pkt, 2, static_cast<uint8_t>(sm->currentId));
            pkt.insert(pkt.end(), data + pos + 1, data + pos + len);
            pkt[2] = static_cast<uint8_t>(pkt.size() >> 8);
            pkt[3] = static_cast<uint8_t>(pkt.size());
            respond(pkt);
        } else {
            respond(std::vector<uint8_t>(data + pos, data + pos + len));
        }
        pos += len;
    }
    eap_server_session_destroy(sm);
    return 0;
}
