#include "support/runtime_data.h"

namespace orrery {

const unsigned char unused = 0;

namespace detail {

int32_t gChaosFeatures;
int32_t gChaosModeCounter;

// Sixteen entries per row; everything after the backslash is 0.
const char gTwoCharEscapes[256] = {
    0, 0, 0,   0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f',  'r', 0, 0,  // 0x00
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x10
    0, 0, '"', 0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x20
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x30
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0,  // 0x40
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, '\\',                // 0x50
};

}  // namespace detail

}  // namespace orrery

extern "C" void _dummy() {}
