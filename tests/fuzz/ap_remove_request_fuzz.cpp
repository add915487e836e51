// The request text of the AP's "DEAUTHENTICATE " and "DISASSOCIATE " commands: any bytes
// (cut at the first NUL, as the control interface hands over a string) give a request
// within its ranges or -1.
#include "wireless/ap/ap_ctrl.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    ap_remove_request req{};
    if (ap_remove_parse(text.c_str(), &req) == 0) {
        if (req.reason < 0 || req.reason > 65535 || req.test < -1 || req.test > 1 || req.tx < 0 || req.tx > 1)
            std::abort();
    }
    return 0;
}
