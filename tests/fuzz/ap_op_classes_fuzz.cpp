// A station's Supported Operating Classes element as the AP keeps it: any bytes as the
// element body; what the parser reports must lie inside the body, and a kept copy must
// answer class lookups.
#include "wireless/ap/ap_ext_capab.h"
#include "wireless/ap/ap_iface.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact copy, so the sanitizer sees any read past the body.
    auto *body = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(body, data, size);
    ap_supp_op_classes c{};
    if (ap_parse_supp_op_classes(body, size, &c) == 0) {
        if (c.classes < body || c.classes + c.num_classes > body + size) std::abort();
        if (c.extension && (c.extension < body || c.extension + c.extension_len != body + size)) std::abort();
    }
    ap_station sta{};
    if (ap_copy_sta_supp_op_classes(&sta, body, size) == 0) {
        for (int k = 0; k < 256; k += 37)
            ap_sta_supports_op_class(&sta, static_cast<uint8_t>(k));
    }
    ap_free_sta_supp_op_classes(&sta);
    free(body);
    return 0;
}
