// The driver list in slot order.
#include "wireless/core/driver.h"
#include "wireless/drivers/driver_nl80211.h"
#include "wireless/drivers/driver_wext.h"
#include "wireless/drivers/driver_wired.h"

// The nullptr entry ends the array and code walking it stops there, so any new back end must go
// before it.
extern const wpa_driver_ops *const wpa_builtin_drivers[] = {&wpa_driver_nl80211_ops, &wpa_driver_wext_ops,
                                                            &wpa_driver_wired_ops, nullptr};
