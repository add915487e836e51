// Text forms: a peer's P2P attributes as "p2p_*" lines (the BSS reply and the peer texts)
// and the names of the WPS methods.
#include "wireless/core/text.h"
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_attr.h"
#include "wireless/wps/wps_attr.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Appends one piece; false (nothing appended) when it does not fit.
bool append(char *&pos, char *end, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats with vsnprintf at pos and moves pos past what was written. Example: with 10 bytes left,
// "abc" moves pos by 3, but a 10-character piece needs 11 bytes with its terminator, so it is
// refused and pos stays put.
bool append(char *&pos, char *end, const char *fmt, ...) {
    if (pos >= end) return false;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(pos, static_cast<size_t>(end - pos), fmt, ap);
    va_end(ap);
    if (n < 0 || n >= end - pos) {
        *pos = '\0';
        return false;
    }
    pos += n;
    return true;
}

#define MACFMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MACARG(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// Writes one "p2p_group_client:" line. It returns false at the first piece that does not fit and
// leaves the earlier pieces written, so the caller must roll back to its mark.
bool client_text(char *&pos, char *end, const p2p_client_info *cli) {
    char devtype[32];
    if (!append(pos, end, "p2p_group_client: dev=" MACFMT " iface=" MACFMT, MACARG(cli->p2p_device_addr),
                MACARG(cli->p2p_interface_addr)))
        return false;
    if (!append(pos, end, " dev_capab=0x%x config_methods=0x%x dev_type=%s", cli->dev_capab,
                cli->config_methods, wps_dev_type_bin2str(cli->pri_dev_type, devtype, sizeof(devtype))))
        return false;
    for (unsigned i = 0; i < cli->num_sec_dev_types; i++)
        if (!append(pos, end, " dev_type=%s",
                    wps_dev_type_bin2str(cli->sec_dev_types + 8 * i, devtype, sizeof(devtype))))
            return false;
    return append(pos, end, " dev_name='%s'\n", air_text_escape(cli->dev_name).t);
}

} // namespace

// Returns -1 when there is no data or the P2P element does not parse. Otherwise it returns the
// number of characters written, which stops at the first line that does not fit.
int p2p_attr_text(const wpa_buf *data, char *buf, char *end) {
    p2p_message msg;
    memset(&msg, 0, sizeof(msg));
    if (data == nullptr || p2p_parse_p2p_ie(data, &msg) != 0) return -1;
    char *pos = buf;
    // The output is an empty string even when the very first line fails.
    if (pos < end) *pos = '\0';
    char devtype[32];
    // This one-pass loop lets a failed append, or missing or unparsable group info, end the output
    // with break.
    do {
        if (msg.capability != nullptr && !append(pos, end, "p2p_dev_capab=0x%x\np2p_group_capab=0x%x\n",
                                                 msg.capability[0], msg.capability[1]))
            break;
        if (msg.pri_dev_type != nullptr &&
            !append(pos, end, "p2p_primary_device_type=%s\n",
                    wps_dev_type_bin2str(msg.pri_dev_type, devtype, sizeof(devtype))))
            break;
        if (!append(pos, end, "p2p_device_name=%s\n", msg.device_name)) break;
        if (msg.p2p_device_addr != nullptr &&
            !append(pos, end, "p2p_device_addr=" MACFMT "\n", MACARG(msg.p2p_device_addr)))
            break;
        if (!append(pos, end, "p2p_config_methods=0x%x\n", msg.config_methods)) break;
        if (msg.group_info == nullptr) break;
        p2p_group_info info;
        if (p2p_group_info_parse(msg.group_info, msg.group_info_len, &info) != 0) break;
        for (unsigned i = 0; i < info.num_clients; i++) {
            char *mark = pos;
            if (!client_text(pos, end, &info.client[i])) {
                // A client line that does not fit is left out whole.
                pos = mark;
                if (pos < end) *pos = '\0';
                break;
            }
        }
    } while (false);
    return static_cast<int>(pos - buf);
}

const char *p2p_wps_method_text(int method) {
    switch (method) {
    case P2P_WPS_NOT_READY:
        return "not-ready";
    case P2P_WPS_PIN_DISPLAY:
        return "Display";
    case P2P_WPS_PIN_KEYPAD:
        return "Keypad";
    case P2P_WPS_PBC:
        return "PBC";
    case P2P_WPS_NFC:
        return "NFC";
    case P2P_WPS_P2PS:
        return "P2PS";
    default:
        return "??";
    }
}
