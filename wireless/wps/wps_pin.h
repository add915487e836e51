// Device passwords, UUIDs and the "config_methods" text.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum digit of a 7-digit PIN, and the check of a full 8-digit PIN.
unsigned int wps_pin_checksum(unsigned int pin);
bool wps_pin_checksum_ok(unsigned int pin);
// A random 8-digit PIN with a valid checksum (0 to 99999999), or -1 without random bytes.
int wps_pin_generate();
// Exactly four or exactly eight decimal digits.
bool wps_pin_text_is_valid(const char *pin);

// Lower-case 8-4-4-4-12 text; the buffer needs 37 bytes.
int uuid_to_text(const uint8_t *uuid, char *buf, size_t buf_len);
int uuid_from_text(const char *text, uint8_t *uuid);
bool uuid_is_nil(const uint8_t *uuid);
// Name-based UUID (version 5) of a MAC address.
int uuid_from_mac(const uint8_t *mac, uint8_t *uuid);

// The OR of the bits of every method name in the text; 0x3108 when it is absent or empty.
uint16_t wps_config_methods_from_text(const char *text);
