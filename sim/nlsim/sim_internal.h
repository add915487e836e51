// What the files of nlsim's model share beyond sim.h: the timings of the scripted access
// points and the sockets, and small helpers on channels, ciphers and frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nlsim {

constexpr uint64_t ReplyMs = 20;  // an AP's answer to authentication or association
constexpr uint64_t RetryMs = 200; // a frame the AP did not answer is sent again after this
constexpr int Tries = 3;          // then the attempt has timed out
constexpr uint64_t LostMs = 2000; // an associated AP heard no more: local deauthentication
constexpr uint64_t ReapMs = 500;  // sockets are checked for life this often

// The channel number of a frequency in MHz, 0 for none.
int freqChan(uint32_t f);

// The key length a cipher suite takes, 0 for an unknown suite.
uint32_t keyLength(uint32_t cipher);
bool isWep(uint32_t cipher);

// A 16-bit field of a frame, little-endian.
void put16(std::vector<uint8_t> &f, uint16_t v);
// The capability field an AP announces with these elements.
uint16_t capabilityOf(const std::vector<uint8_t> &ies);
// Whether bytes are a sequence of whole elements (id, length, body); the first element
// of an id and its length, or nullptr.
bool wellFormed(const uint8_t *p, size_t n);
const uint8_t *findElement(const uint8_t *p, size_t n, uint8_t id, size_t &len);

constexpr int32_t AirSignalMbm = -4000; // how strongly simulated interfaces hear each other

} // namespace nlsim
