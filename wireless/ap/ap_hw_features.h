// What the radio offers the access point: its hardware modes and channels as the driver
// reports them, the mode and channel the configuration picks from them, the rate sets of
// that mode, and the Supported Rates and Extended Supported Rates elements built from
// them. Associations use the same rate elements and check a station's rates here.
#pragma once

#include <cstddef>
#include <cstdint>

struct ap_interface;
struct ap_bss;
struct ap_station;
struct hw_mode_info;
struct ieee80211_elems;

// Channel flag bits of hw_channel_info::flag as the AP reads them.
enum : int {
    AP_CHAN_DISABLED = 0x1,
    AP_CHAN_NO_IR = 0x2,
    AP_CHAN_RADAR = 0x8,
};

// BSS membership selectors carried in the rate elements.
constexpr uint8_t AP_BSS_MEMBERSHIP_SELECTOR_HT_PHY = 127;  // 0xFF with the basic bit
constexpr uint8_t AP_BSS_MEMBERSHIP_SELECTOR_VHT_PHY = 126; // 0xFE with the basic bit

// Reads the radio's modes from the driver, replacing any earlier list, and marks the
// channels the AP may not use as disabled: 0, or -1 when the driver gives none.
int ap_get_hw_features(ap_interface *iface);
// Frees the mode list and the rate tables of the interface.
void ap_free_hw_features(ap_interface *iface);
// "IEEE 802.11b", "IEEE 802.11g", "IEEE 802.11a", "IEEE 802.11ad" or "UNKNOWN".
const char *ap_hw_mode_txt(int mode);
// 1 when the channel exists in the mode and is not disabled.
int ap_hw_channel_usable(const hw_mode_info *mode, int chan);
// 0 when the configured channel (and its secondary channel) is usable in the current
// mode, else -3.
int ap_check_hw_channel(ap_interface *iface);

// Supported Rates (1) and Extended Supported Rates (50) of the interface's current rate
// set: each writes its element at eid (or nothing) and returns the position after it.
// eid needs room for 2 + 8 and 2 + 255 bytes respectively.
uint8_t *ap_eid_supp_rates(const ap_bss *bss, uint8_t *eid);
uint8_t *ap_eid_ext_supp_rates(const ap_bss *bss, uint8_t *eid);

// Copies an associating station's supported and extended supported rates into its
// record: 0, or status 1 (unspecified failure) when the request has no supported rates
// element or both together exceed the 32 bytes a station keeps.
int ap_copy_sta_supp_rates(ap_station *sta, const ieee80211_elems *elems);
// 1 when the station offers no rate above 11 Mbit/s (a non-ERP station of an 802.11g BSS).
int ap_sta_rates_non_erp(const ap_station *sta);
