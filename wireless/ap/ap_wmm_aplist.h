// The list of other access points the BSS hears in beacons: bounded by the configured
// size and aged by the configured expiry time. An 802.11b-only access point on the
// channel of an 802.11g AP (an overlapping legacy BSS) makes the beacons announce
// protection until it has not been heard for the expiry time.
#pragma once

#include "wireless/core/os.h"

#include <cstddef>
#include <cstdint>

struct ap_interface;

struct ap_list_entry {
    ap_list_entry *prev, *next; // newest first
    ap_list_entry *hnext;       // hash bucket of the BSSID's last byte
    uint8_t addr[6];
    uint8_t supported_rates[32];
    size_t num_rates;
    int erp; // ERP information, -1 when none
    int channel;
    int ht;
    os_reltime last_seen;
};

struct ap_list {
    int count;
    ap_list_entry *newest, *oldest;
    ap_list_entry *hash[256];
};

// Records the sender of a beacon (a whole management frame) received on that frequency;
// sets the overlapping-legacy flag and rebuilds the beacons when the sender is one.
void ap_list_process_beacon(ap_interface *iface, const uint8_t *frame, size_t len, int freq);
// Removes the entries not heard for the expiry time (oldest first) and clears the
// overlapping-legacy flag when no overlapping legacy AP is left.
void ap_list_expire(ap_interface *iface);
// Frees the whole list.
void ap_list_deinit(ap_interface *iface);
// The entry of that BSSID, or null.
ap_list_entry *ap_list_get(ap_interface *iface, const uint8_t *addr);
