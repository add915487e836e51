// The text of the AP's "CHAN_SWITCH" control command: any bytes (cut at the first NUL, as
// the control interface hands over a string) give settings within their ranges or -1.
#include "wireless/ap/ap_csa.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    csa_settings s{};
    if (ap_chan_switch_parse(text.c_str(), &s) == 0) {
        const wpa_freq_params &f = s.freq_params;
        if (f.freq <= 0 || f.sec_channel_offset < -1 || f.sec_channel_offset > 1 || f.bandwidth < 0 ||
            f.center_freq1 < 0 || f.center_freq2 < 0)
            std::abort();
    }
    return 0;
}
