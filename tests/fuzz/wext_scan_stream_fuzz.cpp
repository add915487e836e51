// The wireless-extensions back end's walk of a scan-result event stream, as a driver
// returns it: the first byte picks the version of wireless extensions (old pointer layout
// or the packed one) and the range's maximum level; every result must stay within what
// it was built from.
#include "wireless/common/ieee802_11_common.h"
#include "wireless/core/scan.h"
#include "wireless/drivers/driver_wext.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    int version = (data[0] & 1) ? 18 : 22;
    int max_level = data[0] >> 1;
    std::vector<uint8_t> copy(data + 1, data + size); // exact size: overreads show
    wpa_scan_results *res = wext_parse_scan_stream(copy.data(), copy.size(), version, max_level);
    if (res == nullptr) return 0;
    for (size_t i = 0; i < res->num; i++) {
        const wpa_scan_res *r = res->res[i];
        // Made-up SSID and rates elements come on top of the collected bytes only.
        if (r->ie_len > copy.size() + 2 + 32 + 3) __builtin_trap();
        const uint8_t *ies = wpa_scan_res_ies(r);
        volatile uint8_t sum = 0;
        for (size_t k = 0; k < r->ie_len; k++)
            sum = static_cast<uint8_t>(sum + ies[k]);
    }
    wpa_scan_results_free(res);
    return 0;
}
