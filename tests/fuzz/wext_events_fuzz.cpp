// The wireless-extensions back end's events: link messages as the rtnetlink listener
// hands them over (new and deleted links of its interface, a companion or others) and
// the wireless events in their IFLA_WIRELESS attribute. The first byte picks the version
// of wireless extensions and whether the bytes are a whole datagram or one wireless
// attribute's events. The driver's requests fail, as on a radio that has gone away.
#include "wireless/core/driver.h"
#include "wireless/core/eloop.h"
#include "wireless/drivers/driver_wext.h"
#include "wireless/drivers/linux_ioctl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int no_sock() {
    return -1;
}
void no_close(int) {}
int no_ioctl(int, unsigned int, iwreq *) {
    errno = ENODEV;
    return -1;
}
const wext_io_ops gone = {no_sock, no_close, no_ioctl};

void count(void *, wpa_event_type, const wpa_event_data *data) {
    // The events' element buffers must be readable as given.
    (void)data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        eloop_init();
        wext_io_set(&gone);
        supplicant_event_set_observer(count);
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    auto *drv = static_cast<wext_drv *>(calloc(1, sizeof(wext_drv)));
    strcpy(drv->ifname, "wlan0");
    drv->ioctl_sock = -1;
    drv->ifindex = 3;
    drv->ifindex2 = (data[0] & 2) ? 4 : -1;
    drv->we_version_compiled = (data[0] & 1) ? 18 : 22;
    drv->if_removed = (data[0] >> 2) & 1;
    drv->if_disabled = (data[0] >> 3) & 1;
    drv->operstate = (data[0] >> 4) & 1;
    std::vector<uint8_t> copy(data + 1, data + size); // exact size: overreads show
    if (data[0] & 0x20) {
        wext_event_wireless(drv, copy.data(), copy.size());
    } else {
        netlink_config cfg{drv, wext_event_rtm_newlink, wext_event_rtm_dellink};
        netlink_receive_buffer(&cfg, copy.data(), copy.size());
    }
    eloop_cancel_timeout(wext_scan_timeout, drv, ELOOP_ALL_CTX);
    free(drv->assoc_req_ies);
    free(drv->assoc_resp_ies);
    free(drv);
    return 0;
}
