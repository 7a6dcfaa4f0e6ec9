#include "support/hash_bytes.h"

#include <cstring>

namespace orrery {

namespace {

constexpr uint32_t kGoldenRatio = 0x9E3779B9;

inline uint32_t AddToHashWord(uint32_t hash, uint32_t value) {
  return kGoldenRatio * (((hash << 5) | (hash >> 27)) ^ value);
}

}  // namespace

uint32_t HashBytes(const void* data, unsigned int length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t hash = 0;
  unsigned int whole = length & ~3u;
  for (unsigned int i = 0; i < whole; i += 4) {
    uint32_t word;
    memcpy(&word, p + i, sizeof word);  // little-endian target; any alignment
    hash = AddToHashWord(hash, word);
    // Every word is followed by its size: stored tables depend on this mix.
    hash = AddToHashWord(hash, 4);
  }
  for (unsigned int i = whole; i < length; ++i) {
    hash = AddToHashWord(hash, uint32_t(int32_t(static_cast<signed char>(p[i]))));
  }
  return hash;
}

}  // namespace orrery
