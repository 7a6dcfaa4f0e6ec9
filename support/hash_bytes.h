// A fast non-cryptographic 32-bit hash of a byte range, for hash tables.
#pragma once

#include <cstdint>

namespace orrery {

// The length is an unsigned int in the exported name on every target.
uint32_t HashBytes(const void* data, unsigned int length);

}  // namespace orrery
