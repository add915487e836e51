// The nl80211 back end's channel moves of an access point: CHANNEL_SWITCH with the
// beacons during and after the switch, and RADAR_DETECT, which starts the channel
// availability check on a channel that needs radar detection.
#include "wireless/drivers/driver_nl80211_internal.h"

#include <cerrno>
#include <cstring>
#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

namespace {

bool put_opt(nl_msg *msg, int attr, const uint8_t *p, size_t len) {
    return p == nullptr || len == 0 || nla_put(msg, attr, static_cast<int>(len), p) == 0;
}

bool put_beacon(nl_msg *msg, const beacon_data &b) {
    return put_opt(msg, NL80211_ATTR_BEACON_HEAD, b.head, b.head_len) &&
           put_opt(msg, NL80211_ATTR_BEACON_TAIL, b.tail, b.tail_len) &&
           put_opt(msg, NL80211_ATTR_IE, b.beacon_ies, b.beacon_ies_len) &&
           put_opt(msg, NL80211_ATTR_IE_PROBE_RESP, b.proberesp_ies, b.proberesp_ies_len) &&
           put_opt(msg, NL80211_ATTR_IE_ASSOC_RESP, b.assocresp_ies, b.assocresp_ies_len) &&
           put_opt(msg, NL80211_ATTR_PROBE_RESP, b.probe_resp, b.probe_resp_len);
}

} // namespace

// Counter offsets as the kernel wants them: the first slot filled, one or two used;
// -EINVAL for none or more than the radio announces. The number used otherwise.
int nl80211_csa_counters(const uint16_t offs[2], uint16_t out[2], unsigned int max_counters) {
    out[0] = offs[0];
    out[1] = offs[1];
    if (out[0] == 0) {
        out[0] = out[1];
        out[1] = 0;
    }
    if (out[0] == 0) return -EINVAL;
    const int n = out[1] != 0 ? 2 : 1;
    if (static_cast<unsigned int>(n) > max_counters) return -EINVAL;
    return n;
}

int nl80211_switch_channel(void *priv, csa_settings *s) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    if (!(drv->capa.flags & WPA_DRIVER_FLAGS_AP_CSA) || !nl80211_is_ap(drv->nlmode)) return -EOPNOTSUPP;
    uint16_t cb[2], cp[2] = {0, 0};
    const int nb = nl80211_csa_counters(s->counter_offset_beacon, cb, drv->max_csa_counters);
    if (nb < 0) return nb;
    const beacon_data &csa = s->beacon_csa;
    if (csa.tail == nullptr || csa.tail_len == 0) return -EINVAL;
    // Every count byte the kernel will count down must hold the count now.
    for (int k = 0; k < nb; k++)
        if (cb[k] >= csa.tail_len || csa.tail[cb[k]] != s->cs_count) return -EINVAL;
    int np = 0;
    if (csa.probe_resp != nullptr) {
        np = nl80211_csa_counters(s->counter_offset_presp, cp, drv->max_csa_counters);
        if (np < 0) np = 0;
        for (int k = 0; k < np; k++)
            if (cp[k] >= csa.probe_resp_len || csa.probe_resp[cp[k]] != s->cs_count) return -EINVAL;
    }

    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_CHANNEL_SWITCH);
    if (msg == nullptr) return -ENOBUFS;
    bool ok = nla_put_u32(msg, NL80211_ATTR_CH_SWITCH_COUNT, s->cs_count) == 0 &&
              nl80211_put_freq_params(msg, &s->freq_params) == 0 &&
              (!s->block_tx || nla_put_flag(msg, NL80211_ATTR_CH_SWITCH_BLOCK_TX) == 0) &&
              put_beacon(msg, s->beacon_after);
    if (ok) {
        nlattr *nest = nla_nest_start(msg, NL80211_ATTR_CSA_IES);
        ok = nest != nullptr && put_beacon(msg, csa) &&
             nla_put(msg, NL80211_ATTR_CSA_C_OFF_BEACON, nb * 2, cb) == 0 &&
             (np == 0 || nla_put(msg, NL80211_ATTR_CSA_C_OFF_PRESP, np * 2, cp) == 0);
        if (ok) nla_nest_end(msg, nest);
    }
    if (!ok) {
        nlmsg_free(msg);
        return -ENOBUFS;
    }
    return send_and_recv_msgs(drv, msg, nullptr, nullptr);
}

int nl80211_start_radar_detection(void *priv, wpa_freq_params *freq) {
    auto *bss = static_cast<nl80211_iface *>(priv);
    nl80211_drv *drv = bss->drv;
    if (!(drv->capa.flags & WPA_DRIVER_FLAGS_RADAR)) return -1;
    nl_msg *msg = nl80211_cmd_msg(bss, 0, NL80211_CMD_RADAR_DETECT);
    if (msg == nullptr) return -1;
    if (nl80211_put_freq_params(msg, freq) < 0) {
        nlmsg_free(msg);
        return -1;
    }
    return send_and_recv_msgs(drv, msg, nullptr, nullptr) == 0 ? 0 : -1;
}
