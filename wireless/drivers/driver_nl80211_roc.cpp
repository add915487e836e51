// Remain-on-channel: the driver stays on a frequency for a while (P2P listen, off-channel
// action frames) and reports start and end as events matched by the cookie it returned.
// Also the cancel of the off-channel waits that sent action frames keep running.
#include "wireless/drivers/driver_nl80211_internal.h"

#include <cerrno>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

namespace {

int cookie_reply(nlmsghdr *nlh, void *arg) {
    nlattr *tb[NL80211_ATTR_MAX + 1];
    if (nl80211_parse(nlh, tb) == 0 && tb[NL80211_ATTR_COOKIE])
        *static_cast<uint64_t *>(arg) = nla_u64_or(tb[NL80211_ATTR_COOKIE], 0);
    return NL_SKIP;
}

} // namespace

int nl80211_remain_on_channel(void *priv, unsigned int freq, unsigned int duration) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_REMAIN_ON_CHANNEL);
    if (msg == nullptr) return -1;
    if (nla_put_u32(msg, NL80211_ATTR_WIPHY_FREQ, freq) < 0 ||
        nla_put_u32(msg, NL80211_ATTR_DURATION, duration) < 0) {
        nlmsg_free(msg);
        return -1;
    }
    uint64_t cookie = 0;
    const int ret = send_and_recv_msgs(drv, msg, cookie_reply, &cookie);
    if (ret < 0) return -1;
    drv->remain_on_chan_cookie = cookie;
    drv->pending_remain_on_chan = 1;
    return 0;
}

int nl80211_cancel_remain_on_channel(void *priv) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    if (!drv->pending_remain_on_chan) return -1;
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_CANCEL_REMAIN_ON_CHANNEL);
    if (msg == nullptr) return -1;
    if (nla_put_u64(msg, NL80211_ATTR_COOKIE, drv->remain_on_chan_cookie) < 0) {
        nlmsg_free(msg);
        return -1;
    }
    return send_and_recv_msgs(drv, msg, nullptr, nullptr) == 0 ? 0 : -1;
}

void nl80211_send_action_cancel_wait(void *priv) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    // Every wait still known, newest last; one that already ended answers "not found".
    for (unsigned int i = 0; i < drv->num_send_action_cookies; i++) {
        nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_FRAME_WAIT_CANCEL);
        if (msg == nullptr) return;
        if (nla_put_u64(msg, NL80211_ATTR_COOKIE, drv->send_action_cookies[i]) < 0) {
            nlmsg_free(msg);
            return;
        }
        send_and_recv_msgs(drv, msg, nullptr, nullptr);
    }
    drv->num_send_action_cookies = 0;
}
