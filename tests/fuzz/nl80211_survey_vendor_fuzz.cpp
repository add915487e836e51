// Survey dump messages into the list of survey records, and vendor-command answers into
// the caller's buffer: the records and the copied answer stay within what the messages
// hold and what the buffer can take.
#include "nl80211_fuzz_env.h"

#include "wireless/core/wpabuf.h"

#include <netlink/msg.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    fuzzenv::Radio *r = fuzzenv::radio(data[0]);
    nl80211_survey_arg arg{};
    arg.freq_filter = (data[1] & 1) ? 2437 : 0;
    wpa_buf *buf = wpa_buf_alloc(data[1] >> 1);
    fuzzenv::each_message(data + 2, size - 2, [&](nlmsghdr *h) {
        if (reinterpret_cast<genlmsghdr *>(nlmsg_data(h))->cmd & 1)
            nl80211_vendor_reply_handler(h, buf);
        else
            nl80211_survey_handler(h, &arg);
    });
    volatile uint64_t sink = 0;
    for (size_t i = 0; i < arg.count; i++)
        sink = sink + arg.list[i].freq + arg.list[i].channel_time_busy;
    if (arg.freq_filter)
        for (size_t i = 0; i < arg.count; i++)
            if (arg.list[i].freq != arg.freq_filter) __builtin_trap();
    free(arg.list);
    wpa_buf_free(buf);
    fuzzenv::release(r);
    return 0;
}
