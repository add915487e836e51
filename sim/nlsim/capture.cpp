/*
 * Writes a classic pcap capture: open creates the file and writes the global header (link type
 * 105, snap length 65535), then each write appends a record stamped with the wall clock in
 * microseconds, followed by the frame bytes. Each write is flushed at once. Open closes any
 * earlier file first, and the destructor closes the last one.
 */
#include "sim/nlsim/capture.h"

#include <ctime>

namespace nlsim {

namespace {
constexpr uint32_t LinkTypeIeee80211 = 105;
constexpr uint32_t SnapLen = 65535;
} // namespace

AirCapture::~AirCapture() {
    if (f_) std::fclose(f_);
}

bool AirCapture::open(const std::string &path) {
    if (f_) std::fclose(f_);
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) return false;
    struct {
        uint32_t magic = 0xa1b2c3d4;
        uint16_t major = 2, minor = 4;
        int32_t zone = 0;
        uint32_t sigfigs = 0, snaplen = SnapLen, linktype = LinkTypeIeee80211;
    } h;
    bool ok = std::fwrite(&h, sizeof h, 1, f_) == 1 && std::fflush(f_) == 0;
    return ok;
}

void AirCapture::write(const uint8_t *frame, size_t len) {
    // A frame longer than the snap length is dropped whole rather than cut, so the stored and
    // original lengths in each record are always equal.
    if (!f_ || len > SnapLen) return;
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    uint32_t rec[4] = {static_cast<uint32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec / 1000),
                       static_cast<uint32_t>(len), static_cast<uint32_t>(len)};
    std::fwrite(rec, sizeof rec, 1, f_);
    std::fwrite(frame, 1, len, f_);
    std::fflush(f_);
}

} // namespace nlsim
