// The configuration text reader: global options, "network={" and "cred={" blocks and
// Base64 blobs, one item per line. Every line is parsed even after an error, so that each
// faulty line is reported (as a debug print, which no monitor hears unless it asks for the
// debug level); any error fails the whole read, and a configuration handed in by the
// caller is then left as it was.
#include "wireless/core/config_file.h"

#include "core/utils_text.h"
#include "wireless/core/cipher_text.h"
#include "wireless/core/config.h"
#include "wireless/core/config_cred.h"
#include "wireless/core/text.h"
#include "wireless/core/wpa_msg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int TopLineSize = 512, NetworkLineSize = 2000, SmallLineSize = 256;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

class Reader {
public:
    Reader(FILE *f, const char *name) : f_(f), name_(name) {}

    // The next logical line in buf (size bytes); null at the end of the file.
    char *next(char *buf, int size) { return wpa_config_get_line(buf, size, f_, &line_, &pos_); }
    int line() const { return line_; }
    const char *name() const { return name_; }
    char *pos() const { return pos_; }

private:
    FILE *f_;
    const char *name_;
    int line_ = 0;
    char *pos_ = nullptr;
};

wpa_network *read_network(Reader &r, int id, int &errors) {
    auto *ssid = static_cast<wpa_network *>(calloc(1, sizeof(wpa_network)));
    if (ssid == nullptr) return nullptr;
    ssid->id = id;
    wpa_config_set_network_defaults(ssid);
    bool bad = false, ended = false;
    std::vector<char> buf(NetworkLineSize);
    while (r.next(buf.data(), NetworkLineSize)) {
        char *pos = r.pos();
        if (strcmp(pos, "}") == 0) {
            ended = true;
            break;
        }
        char *eq = strchr(pos, '=');
        if (eq == nullptr) {
            wpa_msg_global(nullptr, MSG_DEBUG, "Line %d: Invalid SSID line '%s'.", r.line(), pos);
            bad = true;
            continue;
        }
        *eq++ = '\0';
        if (*eq == '"' && strchr(eq + 1, '"') == nullptr) {
            wpa_msg_global(nullptr, MSG_DEBUG, "Line %d: invalid quotation '%s'.", r.line(), eq);
            bad = true;
            continue;
        }
        if (wpa_config_set_network_field(ssid, pos, eq, r.line()) < 0) {
            wpa_msg_global(nullptr, MSG_DEBUG, "Line %d: failed to set %s.", r.line(), pos);
            bad = true;
        }
    }
    if (!ended) {
        wpa_msg_global(nullptr, MSG_DEBUG, "Line %d: network block was not terminated properly.", r.line());
        bad = true;
    }
    if (!bad) {
        if (ssid->passphrase) wpa_config_update_psk(ssid);
        // A CCMP group key with a pairwise set that can only do TKIP is no group key at all.
        if ((ssid->group_cipher & WPA_CIPHER_CCMP) && !(ssid->pairwise_cipher & WPA_CIPHER_CCMP) &&
            !(ssid->pairwise_cipher & WPA_CIPHER_NONE))
            ssid->group_cipher &= ~WPA_CIPHER_CCMP;
    }
    if (bad) {
        wpa_config_free_network(ssid);
        errors++;
        return nullptr;
    }
    return ssid;
}

wpa_cred *read_cred(Reader &r, int id, int &errors) {
    wpa_cred *cred = wpa_config_new_cred(id);
    if (cred == nullptr) return nullptr;
    bool bad = false, ended = false;
    char buf[SmallLineSize];
    while (r.next(buf, sizeof buf)) {
        char *pos = r.pos();
        if (strcmp(pos, "}") == 0) {
            ended = true;
            break;
        }
        char *eq = strchr(pos, '=');
        if (eq == nullptr) {
            wpa_msg_global(nullptr, MSG_DEBUG, "Line %d: Invalid cred line '%s'.", r.line(), pos);
            bad = true;
            continue;
        }
        *eq++ = '\0';
        if (*eq == '"' && strchr(eq + 1, '"') == nullptr) {
            wpa_msg_global(nullptr, MSG_DEBUG, "Line %d: invalid quotation '%s'.", r.line(), eq);
            bad = true;
            continue;
        }
        if (wpa_config_set_cred(cred, pos, eq, r.line()) < 0) {
            wpa_msg_global(nullptr, MSG_DEBUG, "Line %d: failed to set %s.", r.line(), pos);
            bad = true;
        }
    }
    if (!ended) {
        wpa_msg_global(nullptr, MSG_DEBUG, "Line %d: cred block was not terminated properly.", r.line());
        bad = true;
    }
    if (bad) {
        wpa_config_free_cred(cred);
        errors++;
        return nullptr;
    }
    return cred;
}

wpa_config_blob *read_blob(Reader &r, const char *name) {
    std::string text;
    bool ended = false;
    char buf[SmallLineSize];
    while (r.next(buf, sizeof buf)) {
        if (strcmp(r.pos(), "}") == 0) {
            ended = true;
            break;
        }
        if (text.size() > 1024 * 1024) return nullptr; // a blob is a certificate or key, not more
        text += r.pos();
    }
    if (!ended) return nullptr;
    // Padded Base64, nothing else: a blob is a key or certificate, a wrong byte spoils it.
    std::vector<uint8_t> bytes(text.size() / 4 * 3);
    const long n = base64DecodePadded(text.data(), text.size(), bytes.data());
    if (n < 0) return nullptr;
    bytes.resize(static_cast<size_t>(n));
    auto *blob = static_cast<wpa_config_blob *>(calloc(1, sizeof(wpa_config_blob)));
    if (blob == nullptr) return nullptr;
    blob->name = strdup(name);
    blob->data = static_cast<uint8_t *>(malloc(bytes.size() ? bytes.size() : 1));
    if (blob->name == nullptr || blob->data == nullptr) {
        wpa_config_free_blob(blob);
        return nullptr;
    }
    memcpy(blob->data, bytes.data(), bytes.size());
    blob->len = bytes.size();
    return blob;
}

} // namespace

char *wpa_config_get_line(char *s, int size, FILE *stream, int *line, char **pos_out) {
    while (fgets(s, size, stream)) {
        (*line)++;
        s[size - 1] = '\0';
        size_t len = strlen(s);
        // The rest of a physical line longer than the buffer is dropped, not read as a line.
        if (len > 0 && s[len - 1] != '\n' && len == static_cast<size_t>(size - 1)) {
            char rest[100];
            while (fgets(rest, sizeof rest, stream)) {
                size_t n = strlen(rest);
                if (n > 0 && rest[n - 1] == '\n') break;
            }
        }
        char *pos = s;
        while (*pos == ' ' || *pos == '\t' || *pos == '\r')
            pos++;
        if (*pos == '#' || *pos == '\n' || *pos == '\0') continue;

        // A '#' after the last quote (or anywhere without a quote pair) starts a comment.
        char *last_quote = strrchr(pos, '"');
        char *first_quote = strchr(pos, '"');
        char *hash = strchr(first_quote != nullptr && last_quote != first_quote ? last_quote : pos, '#');
        if (hash) *hash = '\0';

        char *end = pos + strlen(pos);
        while (end > pos && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n'))
            *--end = '\0';
        if (*pos == '\0') continue;
        if (pos_out) *pos_out = pos;
        return pos;
    }
    if (pos_out) *pos_out = nullptr;
    return nullptr;
}

wpa_config *wpa_config_read(const char *name, wpa_config *cfgp) {
    if (name == nullptr) return nullptr;
    std::unique_ptr<FILE, FileCloser> f(fopen(name, "r"));
    if (!f) {
        wpa_msg_global(nullptr, MSG_DEBUG, "Failed to open config file '%s', error: %s", name,
                       strerror(errno));
        return nullptr;
    }
    // Whatever the file brings is collected apart and joined to the configuration only when
    // the whole file read cleanly, so a failed read changes nothing.
    wpa_config *config = cfgp ? cfgp : wpa_config_alloc_empty(nullptr, nullptr);
    if (config == nullptr) return nullptr;
    std::vector<wpa_network *> networks;
    std::vector<wpa_cred *> creds;
    std::vector<wpa_config_blob *> blobs;
    std::vector<std::pair<std::string, int>> globals;
    int errors = 0, network_id = 0, cred_id = 0;
    // Ids continue after what the configuration already holds.
    for (wpa_network *s = config->ssid; s != nullptr; s = s->next)
        if (s->id >= network_id) network_id = s->id + 1;
    for (wpa_cred *c = config->cred; c != nullptr; c = c->next)
        if (c->id >= cred_id) cred_id = c->id + 1;

    Reader r(f.get(), name);
    char buf[TopLineSize];
    while (r.next(buf, sizeof buf)) {
        char *pos = r.pos();
        if (strcmp(pos, "network={") == 0) {
            if (wpa_network *ssid = read_network(r, network_id++, errors)) networks.push_back(ssid);
        } else if (strcmp(pos, "cred={") == 0) {
            if (wpa_cred *cred = read_cred(r, cred_id++, errors)) creds.push_back(cred);
        } else if (strncmp(pos, "blob-base64-", 12) == 0) {
            char *bname = pos + 12;
            char *eq = strchr(bname, '=');
            wpa_config_blob *blob = nullptr;
            if (eq != nullptr && strcmp(eq, "={") == 0) {
                *eq = '\0';
                blob = read_blob(r, bname);
            }
            if (blob == nullptr) {
                wpa_msg_global(nullptr, MSG_DEBUG, "Line %d: failed to read blob %s", r.line(), bname);
                errors++;
            } else {
                blobs.push_back(blob);
            }
        } else {
            globals.emplace_back(pos, r.line());
        }
    }

    // Global options are checked on a scratch configuration first.
    wpa_config *scratch = wpa_config_alloc_empty(nullptr, nullptr);
    if (scratch == nullptr) errors++;
    for (auto &[text, line] : globals) {
        if (scratch == nullptr) break;
        std::string copy = text;
        if (wpa_config_process_global(scratch, copy.data(), line) < 0) {
            wpa_msg_global(nullptr, MSG_DEBUG, "Line %d: Invalid configuration line '%s'.", line,
                           text.c_str());
            errors++;
        }
    }
    wpa_config_free(scratch);

    if (errors) {
        wpa_msg_global(nullptr, MSG_DEBUG, "%s: %d error(s) in the configuration file", name, errors);
        for (wpa_network *s : networks)
            wpa_config_free_network(s);
        for (wpa_cred *c : creds)
            wpa_config_free_cred(c);
        for (wpa_config_blob *b : blobs)
            wpa_config_free_blob(b);
        if (cfgp == nullptr) wpa_config_free(config);
        return nullptr;
    }
    for (auto &[text, line] : globals) {
        std::string copy = text;
        wpa_config_process_global(config, copy.data(), line);
    }
    wpa_network **tail = &config->ssid;
    while (*tail)
        tail = &(*tail)->next;
    for (wpa_network *s : networks) {
        *tail = s;
        tail = &s->next;
    }
    wpa_cred **ctail = &config->cred;
    while (*ctail)
        ctail = &(*ctail)->next;
    for (wpa_cred *c : creds) {
        *ctail = c;
        ctail = &c->next;
    }
    for (wpa_config_blob *b : blobs) {
        wpa_config_remove_blob(config, b->name);
        wpa_config_set_blob(config, b);
    }
    wpa_config_update_prio_list(config);
    return config;
}
