// The SNTP client's message and the time zone it sets: the 48-byte client request, the
// bounded reading of a reply's transmit time, and the TZ text built from a time-zone
// choice with its daylight-saving rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

constexpr size_t NtpMessageSize = 48;
// The longest reply taken: the message and an authenticator, a key identifier and a
// digest in whole 32-bit words, of at most 24 bytes (RFC 5905, RFC 7822).
constexpr size_t NtpReplyMaxSize = NtpMessageSize + 24;
// Seconds from 1900 (the SNTP era) to 1970.
constexpr uint32_t NtpUnixOffset = 2208988800u;

// Leap indicator 0, version 1, client mode; poll 4; the transmit time is 8 random bytes
// (never all zero), which the server returns as the originate time of its reply: only
// a reply to this very request carries them. Everything else is zero.
void buildNtpRequest(uint8_t (&request)[NtpMessageSize]);

// The transmit time of a server's reply to the request sent (microseconds 0), read from
// its first 48 bytes; an authenticator after them is not checked. Refused: a length
// below 48 bytes, above NtpReplyMaxSize or not a whole number of 32-bit words, a mode
// other than 4 (server), a version outside 1 to 4, a
// stratum outside 1 to 15 (0 is a refusal, "kiss-o'-death"), leap indicator 3 (clock
// not synchronised), no transmit time, and an originate time other than the request's
// transmit time (a stale, replayed or forged reply). Times below the 1970 offset belong
// to the era after 2036.
bool parseNtpReply(const uint8_t *reply, size_t length, const uint8_t (&request)[NtpMessageSize],
                   timeval &time);

// The POSIX daylight-saving rule of a region ("EU": "M3.5.0,M10.5.0"), compared without
// regard to case; null for a region without one.
const char *daylightRule(const char *region);

// The TZ text of a time-zone choice: value such as "CET/CEST (EU)", description such
// as "UTC+1:00 EU". "CET-1CEST,M3.5.0,M10.5.0"; without a rule only the standard name
// and the offset ("GMT0"). Names the C library would not take as they stand are quoted
// ("<C3T>"); one shorter than three characters, which it takes in no form, becomes the
// quoted offset ("CT" at UTC+8:00: "<+08>-8").
// At most size - 1 characters (127 for the daemon's buffer); the length written.
int buildTimeZone(const char *value, const char *description, char *out, size_t size);
