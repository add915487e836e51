// P2P elements from the air: the element list with its P2P and WPS elements, the action
// frame body, the Group Info client list, the attribute queries and the BSS text must stay
// inside the bytes they were given; every pointer the message record holds must lie in the
// frame or in the record's own attribute buffers.
#include "wireless/core/wpabuf.h"
#include "wireless/p2p/p2p_attr.h"

#include <cstdlib>
#include <cstring>

namespace {

volatile uint8_t sink;

bool inside(const uint8_t *p, size_t len, const uint8_t *begin, size_t size) {
    return p >= begin && len <= size && p + len <= begin + size;
}

void touch(const uint8_t *p, size_t len, const uint8_t *data, size_t size, const wpa_buf *a,
           const wpa_buf *b) {
    if (p == nullptr) return;
    if (!inside(p, len, data, size) && !(a && inside(p, len, wpa_buf_head(a), wpa_buf_len(a))) &&
        !(b && inside(p, len, wpa_buf_head(b), wpa_buf_len(b))))
        std::abort();
    uint8_t x = 0;
    for (size_t i = 0; i < len; i++)
        x ^= p[i];
    sink = x;
}

void check(const p2p_message &m, const uint8_t *data, size_t size) {
    const wpa_buf *a = m.p2p_attributes, *w = m.wps_attributes;
    touch(m.capability, 2, data, size, a, w);
    touch(m.listen_channel, 5, data, size, a, w);
    touch(m.operating_channel, 5, data, size, a, w);
    touch(m.channel_list, m.channel_list_len, data, size, a, w);
    touch(m.group_info, m.group_info_len, data, size, a, w);
    touch(m.group_id, m.group_id_len, data, size, a, w);
    touch(m.noa, m.noa_len, data, size, a, w);
    touch(m.p2p_device_info, m.p2p_device_info_len, data, size, a, w);
    touch(m.pri_dev_type, 8, data, size, a, w);
    touch(m.wps_sec_dev_type_list, m.wps_sec_dev_type_list_len, data, size, a, w);
    touch(m.manufacturer, m.manufacturer_len, data, size, a, w);
    touch(m.service_hash, m.service_hash_count * 6u, data, size, a, w);
    touch(m.session_info, m.session_info_len, data, size, a, w);
    touch(m.adv_mac, 6, data, size, a, w);
    touch(m.adv_service_instance, m.adv_service_instance_len, data, size, a, w);
    touch(m.feature_cap, m.feature_cap_len, data, size, a, w);
    touch(m.persistent_ssid, m.persistent_ssid_len, data, size, a, w);
    touch(m.pref_freq_list, m.pref_freq_list_len, data, size, a, w);
    if (strlen(m.device_name) > P2P_MAX_DEV_NAME) std::abort();
    for (size_t i = 0; i < P2P_MAX_WPS_VENDOR_EXT; i++)
        touch(m.wps_vendor_ext[i], m.wps_vendor_ext_len[i], data, size, a, w);
    if (m.group_info != nullptr) {
        static p2p_group_info info;
        if (p2p_group_info_parse(m.group_info, m.group_info_len, &info) == 0) {
            if (info.num_clients > P2P_MAX_GROUP_CLIENTS) std::abort();
            for (unsigned i = 0; i < info.num_clients; i++) {
                touch(info.client[i].sec_dev_types, info.client[i].num_sec_dev_types * 8u, data, size, a, w);
                if (strlen(info.client[i].dev_name) > P2P_MAX_DEV_NAME) std::abort();
            }
        }
    }
    if (a != nullptr) {
        char text[600];
        const int n = p2p_attr_text(a, text, text + sizeof(text));
        if (n >= static_cast<int>(sizeof(text)) || (n >= 0 && strlen(text) != static_cast<size_t>(n)))
            std::abort();
        uint8_t addr[6];
        sink = static_cast<uint8_t>(p2p_ie_cross_connect_forbidden(a) + p2p_ie_group_capability(a) +
                                    (p2p_ie_find_device_addr(a, addr) != nullptr));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    p2p_message msg;
    // As an action frame body, as an element list, and as a bare attribute stream.
    if (p2p_parse(data, size, &msg) == 0) {
        check(msg, data, size);
        p2p_parse_free(&msg);
    }
    memset(&msg, 0, sizeof(msg));
    if (p2p_parse_ies(data, size, &msg) == 0) {
        check(msg, data, size);
        p2p_parse_free(&msg);
    }
    wpa_buf view;
    wpa_buf_set(&view, data, size);
    memset(&msg, 0, sizeof(msg));
    if (p2p_parse_p2p_ie(&view, &msg) == 0) check(msg, data, size);
    return 0;
}
