// Runs one side of a WPS registration exchange with this tree's protocol run and speaks
// the line protocol of tests/system/wsc_peer.py on standard input and output, so that the
// system tests can set the independent Python peer against it.
//
//   wps_harness enrollee|registrar (--pin PIN | --push-button) [--mac aa:bb:cc:dd:ee:ff]
//               [--uuid UUID] [--ssid SSID] [--auth N] [--encr N] [--key KEY] [--station]
//
// The MAC address defaults to 02:00:00:00:00:01, the UUID to the one derived from it. The
// registrar plays an access point that hands out the network of --ssid (default
// "wsc-test"), --auth and --encr (Authentication and Encryption Type, decimal or 0x hex;
// default WPA2-PSK and AES) and --key (the network key, default empty); its PIN is
// entered for any enrollee, or its push button is pressed. With --station the registrar
// is a station's instead: it reads the access point's current settings from M7, ends the
// run there and hands them on as its credential.
//
// Every line read ("<op> <hex>", the EAP-WSC op code and the message) is answered with
// exactly one line: the run's next message, or "END ok|fail [key=value ...]" when it has
// nothing more to send. A driver's "END ..." line is answered with our own END line. The
// END line carries:
//   config_error, failed_at  of the failure event the run reported, else of the WSC_NACK
//                            sent (failed_at: the refused message) or received (failed_at:
//                            our own last message)
//   events                   the events the run reported, in order ("m2d,pwd_auth_fail,fail")
//   creds                    the number of credentials received, and per credential i from
//                            1: ssid<i> (hex), auth<i> and encr<i> (0x%04x), key<i> (hex),
//                            mac<i>
// Exit status: 0 once an END line is written, 1 when the driver breaks the protocol (the
// reason on standard error and "END fail error=..." on standard output), 2 for bad options.
#include "wireless/core/wpabuf.h"
#include "wireless/core/wps_credential.h"
#include "wireless/wps/wps.h"
#include "wireless/wps/wps_attr.h"
#include "wireless/wps/wps_pin.h"
#include "wireless/wps/wps_registrar.h"
#include "wireless/wps/wps_session.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A message of at most 65535 bytes as hex, its op code and a blank.
constexpr size_t MaxLine = 2 * 0xffff + 64;
constexpr size_t MaxPin = 64;

enum Exit { ExitEnded = 0, ExitProtocol = 1, ExitUsage = 2 };

struct Options {
    bool registrar = false;
    bool station = false; // a station's registrar, not an access point's
    bool pbc = false;
    std::string pin;
    bool pin_set = false;
    uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    uint8_t uuid[WPS_UUID_LEN];
    bool uuid_set = false;
    // The network a registrar hands out.
    std::string ssid = "wsc-test";
    uint16_t auth = WPS_AUTH_WPA2PSK;
    uint16_t encr = WPS_ENCR_AES;
    std::string key;
};

// What the run reported through its hooks and what went over the wire.
struct Harness {
    wps_device_context wps{};
    wps_session *run = nullptr;
    bool registrar = false;
    bool sent_any = false;
    std::string last_sent;     // name of our last message
    std::string last_received; // name of the last message handed to the run
    std::vector<std::string> events;
    bool success = false;
    bool fail_event = false;
    std::string failed_at;
    int config_error = -1;
    std::vector<wps_credential_record> creds;
    std::vector<uint8_t> network_key;
};

const char *msg_name(int type) {
    static const char *const names[] = {"M1", "M2", "M2D", "M3",      "M4",       "M5",
                                        "M6", "M7", "M8",  "WSC_ACK", "WSC_NACK", "WSC_Done"};
    return type >= WPS_M1 && type <= WPS_WSC_DONE ? names[type - WPS_M1] : "unknown";
}

void usage(const char *why) {
    fprintf(stderr,
            "wps_harness: %s\n"
            "usage: wps_harness enrollee|registrar (--pin PIN | --push-button) [--mac MAC] [--uuid UUID]\n"
            "                   [--ssid SSID] [--auth N] [--encr N] [--key KEY] [--station]\n",
            why);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly "aa:bb:cc:dd:ee:ff".
bool parse_mac(const char *text, uint8_t *mac) {
    if (strlen(text) != 17) return false;
    for (int i = 0; i < 6; i++) {
        const int hi = hex_digit(text[3 * i]), lo = hex_digit(text[3 * i + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':')) return false;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// A decimal or 0x-prefixed hexadecimal number of 16 bits.
bool parse_u16(const char *text, uint16_t *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xffff || text[0] == '-') return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

bool parse_options(int argc, char **argv, Options *o) {
    if (argc < 2) {
        usage("no role");
        return false;
    }
    if (strcmp(argv[1], "registrar") == 0) {
        o->registrar = true;
    } else if (strcmp(argv[1], "enrollee") != 0) {
        usage("the role is enrollee or registrar");
        return false;
    }
    for (int i = 2; i < argc; i++) {
        const char *opt = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(opt, "--push-button") == 0) {
            o->pbc = true;
            continue;
        }
        if (strcmp(opt, "--station") == 0) {
            o->station = true;
            continue;
        }
        if (value == nullptr) {
            usage("an option without its value");
            return false;
        }
        i++;
        if (strcmp(opt, "--pin") == 0 && strlen(value) <= MaxPin) {
            o->pin = value;
            o->pin_set = true;
        } else if (strcmp(opt, "--mac") == 0 && parse_mac(value, o->mac)) {
        } else if (strcmp(opt, "--uuid") == 0 && uuid_from_text(value, o->uuid) == 0) {
            o->uuid_set = true;
        } else if (strcmp(opt, "--ssid") == 0 && strlen(value) <= 32) {
            o->ssid = value;
        } else if (strcmp(opt, "--key") == 0 && strlen(value) <= 64) {
            o->key = value;
        } else if (strcmp(opt, "--auth") == 0 && parse_u16(value, &o->auth)) {
        } else if (strcmp(opt, "--encr") == 0 && parse_u16(value, &o->encr)) {
        } else {
            usage("unknown option or bad value");
            return false;
        }
    }
    if (o->pbc == o->pin_set) {
        usage("give either --pin or --push-button");
        return false;
    }
    if (o->station && !o->registrar) {
        usage("--station is for the registrar");
        return false;
    }
    if (!o->uuid_set) uuid_from_mac(o->mac, o->uuid);
    return true;
}

// ---- the run's hooks ----

int take_credential(void *ctx, const wps_credential_record *cred, const uint8_t *, size_t) {
    static_cast<Harness *>(ctx)->creds.push_back(*cred);
    return 0;
}

void take_event(void *ctx, wps_event event, const wps_event_data *data) {
    auto *h = static_cast<Harness *>(ctx);
    switch (event) {
    case WPS_EV_M2D:
        h->events.push_back("m2d");
        break;
    case WPS_EV_FAIL:
        h->events.push_back("fail");
        h->fail_event = true;
        h->failed_at = msg_name(data->fail.msg);
        h->config_error = data->fail.config_error;
        break;
    case WPS_EV_SUCCESS:
        h->events.push_back("success");
        h->success = true;
        break;
    case WPS_EV_PWD_AUTH_FAIL:
        h->events.push_back("pwd_auth_fail");
        break;
    default:
        h->events.push_back("event" + std::to_string(event));
        break;
    }
}

// Our own description in M1: a station that takes the PIN on a keypad or a push button.
char device_name[] = "wps-harness";
char manufacturer[] = "qmr";
char model_name[] = "harness";
char model_number[] = "1";
char serial_number[] = "1";

bool setup_enrollee(const Options &o, Harness *h) {
    wps_device_context &wps = h->wps;
    memcpy(wps.uuid, o.uuid, WPS_UUID_LEN);
    memcpy(wps.dev.mac_addr, o.mac, 6);
    wps.dev.device_name = device_name;
    wps.dev.manufacturer = manufacturer;
    wps.dev.model_name = model_name;
    wps.dev.model_number = model_number;
    wps.dev.serial_number = serial_number;
    wps_dev_type_str2bin("1-0050F204-1", wps.dev.pri_dev_type);
    wps.dev.rf_bands = WPS_RF_24GHZ;
    wps.config_methods = wps_config_methods_from_text("keypad virtual_push_button");
    wps.cred_cb = take_credential;
    wps.event_cb = take_event;
    wps.cb_ctx = h;

    wps_session_config cfg{};
    cfg.wps = &wps;
    if (o.pbc) {
        cfg.pbc = 1;
    } else {
        cfg.pin = reinterpret_cast<const uint8_t *>(o.pin.data());
        cfg.pin_len = o.pin.size();
        cfg.dev_pw_id = DEV_PW_DEFAULT;
    }
    h->run = wps_session_create(&cfg);
    return h->run != nullptr;
}

// The registrar role: an access point's WPS context with the network to hand out (or a
// station's, which reads the access point's settings), its registrar holding the PIN
// (for any enrollee) or the pressed push button, and a run in the registrar role.
char ap_name[] = "wps-harness-ap";

bool setup_registrar(const Options &o, Harness *h) {
    wps_device_context &wps = h->wps;
    memcpy(wps.uuid, o.uuid, WPS_UUID_LEN);
    memcpy(wps.dev.mac_addr, o.mac, 6);
    wps.dev.device_name = ap_name;
    wps.dev.manufacturer = manufacturer;
    wps.dev.model_name = model_name;
    wps.dev.model_number = model_number;
    wps.dev.serial_number = serial_number;
    wps_dev_type_str2bin("6-0050F204-1", wps.dev.pri_dev_type);
    wps.dev.rf_bands = WPS_RF_24GHZ;
    wps.ap = o.station ? 0 : 1;
    wps.wps_state = o.station ? 0 : WPS_STATE_CONFIGURED;
    wps.ap_setup_locked = 2;
    wps.config_methods = wps_config_methods_from_text("label virtual_display virtual_push_button keypad");
    memcpy(wps.ssid, o.ssid.data(), o.ssid.size());
    wps.ssid_len = o.ssid.size();
    wps.auth_types = wps.ap_auth_type = o.auth;
    wps.encr_types = wps.encr_types_rsn = wps.encr_types_wpa = wps.ap_encr_type = o.encr;
    h->network_key.assign(o.key.begin(), o.key.end());
    wps.network_key = h->network_key.data();
    wps.network_key_len = h->network_key.size();
    wps.cred_cb = take_credential;
    wps.event_cb = take_event;
    wps.cb_ctx = h;

    wps_registrar_config rcfg{};
    wps.registrar = wps_registrar_create(&wps, &rcfg);
    if (wps.registrar == nullptr) return false;
    const int ret =
        o.pbc ? wps_registrar_button_pushed(wps.registrar, nullptr)
              : wps_registrar_add_pin_entry(wps.registrar, nullptr, nullptr,
                                            reinterpret_cast<const uint8_t *>(o.pin.data()), o.pin.size(), 0);
    if (ret != 0) return false;
    wps_session_config cfg{};
    cfg.wps = &wps;
    cfg.registrar = 1;
    h->run = wps_session_create(&cfg);
    return h->run != nullptr;
}

// ---- lines ----

void put_line(const std::string &line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string hex(const uint8_t *p, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (size_t i = 0; i < len; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// One line without its newline; -1 at the end of input, -2 when it exceeds MaxLine.
int read_line(std::string *line) {
    line->clear();
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
        if (line->size() >= MaxLine) {
            // Skip the rest, so that the error names this line only.
            while ((c = getchar()) != EOF && c != '\n') {
            }
            return -2;
        }
        line->push_back(static_cast<char>(c));
    }
    if (c == EOF && line->empty()) return -1;
    return 0;
}

// "<op>" or "<op> <hex>" with op 1..5; false on anything else.
bool parse_msg_line(const std::string &line, int *op, std::vector<uint8_t> *msg) {
    if (line.empty() || line[0] < '1' || line[0] > '5') return false;
    *op = line[0] - '0';
    msg->clear();
    if (line.size() == 1) return true;
    if (line[1] != ' ' || line.size() == 2 || (line.size() - 2) % 2 != 0) return false;
    for (size_t i = 2; i < line.size(); i += 2) {
        const int hi = hex_digit(line[i]), lo = hex_digit(line[i + 1]);
        if (hi < 0 || lo < 0) return false;
        msg->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string end_line(const Harness &h) {
    std::string line = h.success ? "END ok" : "END fail";
    if (h.config_error >= 0) line += " config_error=" + std::to_string(h.config_error);
    if (!h.failed_at.empty()) line += " failed_at=" + h.failed_at;
    if (!h.events.empty()) {
        line += " events=";
        for (size_t i = 0; i < h.events.size(); i++)
            line += (i ? "," : "") + h.events[i];
    }
    line += " creds=" + std::to_string(h.creds.size());
    for (size_t i = 0; i < h.creds.size(); i++) {
        const wps_credential_record &c = h.creds[i];
        const std::string n = std::to_string(i + 1);
        char types[64];
        snprintf(types, sizeof(types), " auth%s=0x%04x encr%s=0x%04x", n.c_str(), c.auth_type, n.c_str(),
                 c.encr_type);
        const size_t ssid_len = c.ssid_len <= sizeof(c.ssid) ? c.ssid_len : sizeof(c.ssid);
        const size_t key_len = c.key_len <= sizeof(c.key) ? c.key_len : sizeof(c.key);
        line += " ssid" + n + "=" + hex(c.ssid, ssid_len) + types + " key" + n + "=" + hex(c.key, key_len);
        char mac[32];
        snprintf(mac, sizeof(mac), " mac%s=%02x:%02x:%02x:%02x:%02x:%02x", n.c_str(), c.mac_addr[0],
                 c.mac_addr[1], c.mac_addr[2], c.mac_addr[3], c.mac_addr[4], c.mac_addr[5]);
        line += mac;
    }
    return line;
}

// Notes a message crossing the wire: its name, and without a failure event from the run,
// the configuration error of a WSC_NACK and the message it refused.
void note_message(Harness *h, const wpa_buf *msg, bool sent) {
    wps_attribute_table attr;
    if (wps_parse_attributes(msg, &attr) != 0 || attr.msg_type == nullptr) {
        (sent ? h->last_sent : h->last_received) = "unknown";
        return;
    }
    const uint8_t type = *attr.msg_type;
    if (type == WPS_WSC_NACK && !h->fail_event) {
        h->failed_at = sent ? h->last_received : h->last_sent;
        if (attr.config_error != nullptr) h->config_error = attr.config_error[0] << 8 | attr.config_error[1];
    }
    (sent ? h->last_sent : h->last_received) = msg_name(type);
}

// The answer to one message line: the run's next message, or null when it has none.
wpa_buf *answer(Harness *h, int op, const std::vector<uint8_t> &bytes, wsc_op_code *out_op) {
    if (op == WSC_Start && !h->sent_any && !h->registrar) return wps_session_next_msg(h->run, out_op);
    wpa_buf *msg = wpa_buf_alloc_copy(bytes.data(), bytes.size());
    if (msg == nullptr) return nullptr;
    note_message(h, msg, false);
    const wps_process_res res = wps_session_handle_msg(h->run, static_cast<wsc_op_code>(op), msg);
    wpa_buf_free(msg);
    return res == WPS_CONTINUE ? wps_session_next_msg(h->run, out_op) : nullptr;
}

int protocol_error(const char *why, const char *word) {
    fprintf(stderr, "wps_harness: %s\n", why);
    put_line(std::string("END fail error=") + word);
    return ExitProtocol;
}

int exchange(Harness *h) {
    std::string line;
    std::vector<uint8_t> bytes;
    for (;;) {
        const int r = read_line(&line);
        if (r == -1) return protocol_error("input ended before an END line", "eof");
        if (r == -2) return protocol_error("line longer than the longest message allows", "long_line");
        if (line == "END" || line.rfind("END ", 0) == 0) {
            put_line(end_line(*h));
            return ExitEnded;
        }
        int op = 0;
        if (!parse_msg_line(line, &op, &bytes))
            return protocol_error("not an \"<op> <hex>\" or END line", "bad_line");
        wsc_op_code out_op = WSC_UPnP;
        wpa_buf *out = answer(h, op, bytes, &out_op);
        if (out == nullptr) {
            put_line(end_line(*h));
            return ExitEnded;
        }
        note_message(h, out, true);
        h->sent_any = true;
        put_line(std::to_string(out_op) + " " + hex(wpa_buf_head(out), wpa_buf_len(out)));
        wpa_buf_free(out);
    }
}

} // namespace

int main(int argc, char **argv) {
    // A driver that went away must not kill us before we report.
    signal(SIGPIPE, SIG_IGN);
    Options o;
    if (!parse_options(argc, argv, &o)) return ExitUsage;
    Harness h;
    h.registrar = o.registrar;
    const bool ready = o.registrar ? setup_registrar(o, &h) : setup_enrollee(o, &h);
    if (!ready) {
        fprintf(stderr, "wps_harness: the run could not be created\n");
        return ExitUsage;
    }
    const int status = exchange(&h);
    wps_session_destroy(h.run);
    wps_registrar_destroy(h.wps.registrar);
    return status;
}
