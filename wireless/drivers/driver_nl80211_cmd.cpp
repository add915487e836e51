// The chip driver's private text commands: settings that nl80211 does not express (the
// extra WPS/P2P elements of beacons and probe responses, P2P Notice of Absence and power
// save) go to the driver through its private socket ioctl; a few command words are
// answered here without the driver. Also the driver's vendor commands, which nl80211
// passes through as they are.
#include "wireless/core/wpa_msg.h"
#include "wireless/core/wpabuf.h"
#include "wireless/drivers/driver_nl80211_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <strings.h>

namespace {

// Consecutive failed private ioctls over all interfaces; the fifth in a row reports the
// driver as hanging and starts the count again.
int failed_cmds = 0;
constexpr int HangAfter = 4;

bool word_is(const char *cmd, const char *word) {
    return strcasecmp(cmd, word) == 0;
}

bool starts_with(const char *cmd, const char *prefix) {
    return strncasecmp(cmd, prefix, strlen(prefix)) == 0;
}

} // namespace

int nl80211_driver_cmd(nl80211_iface *bss, const char *cmd, char *buf, size_t buf_len) {
    nl80211_drv *drv = bss->drv;
    const nl80211_io_ops *io = nl80211_io();
    // A dedicated P2P device has no network interface for the ioctl: its commands go to
    // the interface it belongs to. Events stay with the interface that gave the command.
    if (bss->ifindex <= 0) {
        if (auto *parent = static_cast<nl80211_iface *>(supplicant_parent_driver_priv(drv->ctx)))
            bss = parent;
    }
    if (word_is(cmd, "STOP")) {
        io->if_set_up(bss->ifname, 0);
        wpa_msg_iface(drv->ctx, MSG_INFO, "CTRL-EVENT-DRIVER-STATE STOPPED");
        return 0;
    }
    if (word_is(cmd, "START")) {
        io->if_set_up(bss->ifname, 1);
        wpa_msg_iface(drv->ctx, MSG_INFO, "CTRL-EVENT-DRIVER-STATE STARTED");
        return 0;
    }
    if (word_is(cmd, "lib_version")) {
        wpa_msg_iface(drv->ctx, MSG_INFO, "KVX.1");
        return 0;
    }
    if (word_is(cmd, "P2P_DISABLE")) {
        if (buf_len < sizeof("P2P_DISABLE")) return -EINVAL;
        memcpy(buf, "P2P_DISABLE", sizeof("P2P_DISABLE"));
        return 0;
    }
    if (word_is(cmd, "MACADDR")) {
        uint8_t addr[6];
        const int r = io->if_get_mac(bss->ifname, addr);
        if (r < 0) return r;
        const int n = snprintf(buf, buf_len, "Macaddr = %02x:%02x:%02x:%02x:%02x:%02x\n", addr[0], addr[1],
                               addr[2], addr[3], addr[4], addr[5]);
        return n < 0 ? -EINVAL : (static_cast<size_t>(n) < buf_len ? n : static_cast<int>(buf_len) - 1);
    }

    // The command text with its NUL goes first in the buffer; a text that does not fit
    // is refused before anything is sent.
    const size_t cmd_len = strlen(cmd) + 1;
    if (buf == nullptr || cmd_len > buf_len) return -EINVAL;
    if (cmd != buf) memmove(buf, cmd, cmd_len);
    const bool answered = word_is(cmd, "LINKSPEED") || word_is(cmd, "RSSI") || word_is(cmd, "GETBAND") ||
                          starts_with(cmd, "WLS_BATCHING");
    const bool country = starts_with(cmd, "COUNTRY");
    const bool setband = starts_with(cmd, "SETBAND");
    // What the event needs of the text, before the driver may overwrite the buffer.
    char alpha2[3] = {};
    if (country && strlen(cmd) > 9) {
        alpha2[0] = cmd[8];
        alpha2[1] = cmd[9];
    }

    const int ret = io->private_cmd ? io->private_cmd(bss->ifname, buf, buf_len) : -1;
    if (ret < 0) {
        if (++failed_cmds > HangAfter) {
            failed_cmds = 0;
            wpa_msg_iface(drv->ctx, MSG_INFO, "CTRL-EVENT-DRIVER-STATE HANGED");
        }
        return ret;
    }
    failed_cmds = 0;
    if (country || setband) {
        wpa_event_data ev{};
        ev.channel_list_changed.initiator = 1; // user
        ev.channel_list_changed.type = country ? 1 : 0;
        memcpy(ev.channel_list_changed.alpha2, alpha2, sizeof(alpha2));
        supplicant_event(drv->ctx, EVENT_CHANNEL_LIST_CHANGED, &ev);
    }
    if (answered) return static_cast<int>(strnlen(buf, buf_len));
    return 0;
}

int nl80211_driver_cmd_text(void *priv, const char *cmd, char *buf, size_t buf_len) {
    return nl80211_driver_cmd(static_cast<nl80211_iface *>(priv), cmd, buf, buf_len);
}

int nl80211_set_ap_wps_ie(void *priv, const wpa_buf *beacon, const wpa_buf *proberesp,
                          const wpa_buf *assocresp) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    const wpa_buf *bufs[3] = {beacon, proberesp, assocresp};
    static const int kinds[3] = {1, 2, 4};
    for (int i = 0; i < 3; i++) {
        if (bufs[i] == nullptr) continue;
        const size_t len = wpa_buf_len(bufs[i]);
        auto *buf = static_cast<char *>(calloc(1, len + 20));
        if (buf == nullptr) return -ENOMEM;
        const int n = snprintf(buf, 20, "%s %d", "SET_AP_WPS_P2P_IE", kinds[i]);
        if (len) memcpy(buf + n + 1, wpa_buf_head(bufs[i]), len);
        const int ret = nl80211_driver_cmd(bss, buf, buf, len + 20);
        free(buf);
        if (ret < 0) return ret;
    }
    return 0;
}

int nl80211_set_noa(void *priv, uint8_t count, int start, int duration) {
    char buf[248];
    snprintf(buf, sizeof(buf), "P2P_SET_NOA %d %d %d", count, start, duration);
    return nl80211_driver_cmd(static_cast<nl80211_iface *>(priv), buf, buf, sizeof(buf));
}

int nl80211_set_p2p_powersave(void *priv, int legacy_ps, int opp_ps, int ctwindow) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    if (opp_ps != -1 || ctwindow != -1) {
        char buf[248];
        snprintf(buf, sizeof(buf), "P2P_SET_PS %d %d %d", legacy_ps, opp_ps, ctwindow);
        const int ret = nl80211_driver_cmd(bss, buf, buf, sizeof(buf));
        if (ret < 0) return ret;
    }
    if (legacy_ps == -1) legacy_ps = 0;
    if (legacy_ps > 1) return -1;
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_SET_POWER_SAVE);
    if (msg == nullptr) return -1;
    if (nla_put_u32(msg, NL80211_ATTR_PS_STATE, legacy_ps ? NL80211_PS_ENABLED : NL80211_PS_DISABLED) < 0) {
        nlmsg_free(msg);
        return -1;
    }
    return send_and_recv_msgs(bss->drv, msg, nullptr, nullptr);
}

int nl80211_get_noa(void *, uint8_t *, size_t) {
    // The radio's current absence schedule is not something nl80211 reports.
    return 0;
}

int nl80211_vendor_reply_handler(nlmsghdr *nlh, void *arg) {
    auto *buf = static_cast<wpa_buf *>(arg);
    nlattr *tb[NL80211_ATTR_MAX + 1];
    if (buf == nullptr || nl80211_parse(nlh, tb) < 0 || !tb[NL80211_ATTR_VENDOR_DATA]) return NL_SKIP;
    const int len = nla_len(tb[NL80211_ATTR_VENDOR_DATA]);
    // An answer that does not fit whole is left out rather than cut.
    if (len <= 0 || static_cast<size_t>(len) > wpa_buf_tailroom(buf)) return NL_SKIP;
    wpa_buf_put_data(buf, nla_data(tb[NL80211_ATTR_VENDOR_DATA]), static_cast<size_t>(len));
    return NL_SKIP;
}

int nl80211_vendor_cmd(void *priv, unsigned int vendor_id, unsigned int subcmd, const uint8_t *data,
                       size_t data_len, wpa_buf *buf) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    if (data == nullptr && data_len > 0) return -EINVAL;
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_VENDOR);
    if (msg == nullptr) return -ENOBUFS;
    if (nla_put_u32(msg, NL80211_ATTR_VENDOR_ID, vendor_id) < 0 ||
        nla_put_u32(msg, NL80211_ATTR_VENDOR_SUBCMD, subcmd) < 0 ||
        (data != nullptr && nla_put(msg, NL80211_ATTR_VENDOR_DATA, static_cast<int>(data_len), data) < 0)) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return send_and_recv_msgs(bss->drv, msg, buf ? nl80211_vendor_reply_handler : nullptr, buf);
}
