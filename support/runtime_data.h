// Storage and constants that the runtime binds by name; nothing here reads them.
#pragma once

#include <cstdint>

namespace orrery {

extern const unsigned char unused;

namespace detail {

// Kept here for the runtime's chaos mode.
extern int32_t gChaosFeatures;
extern int32_t gChaosModeCounter;

// Per byte value, the letter of its two-character backslash escape, or 0.
extern const char gTwoCharEscapes[256];

}  // namespace detail

}  // namespace orrery

extern "C" void _dummy();
