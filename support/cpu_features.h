// Which x86 SIMD extensions the processor has, fixed before main.
#pragma once

#include <cstdint>

namespace orrery::sse_private {

extern bool mmx_enabled;
extern bool sse_enabled;
extern bool sse2_enabled;
extern bool sse3_enabled;
extern bool ssse3_enabled;
extern bool sse4a_enabled;
extern bool sse4_1_enabled;
extern bool sse4_2_enabled;

}  // namespace orrery::sse_private

namespace orrery::detail {

enum class CpuRegister { kEax, kEbx, kEcx, kEdx };

struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};

// The processor as the detection sees it, so that processors without CPUID
// or without extended leaves can be reproduced.
struct CpuidProbe {
  bool (*hasCpuid)();
  CpuidResult (*cpuid)(uint32_t leaf);
};
extern const CpuidProbe kProcessorCpuid;

bool HasCpuFeature(const CpuidProbe& probe, uint32_t leaf, CpuRegister reg, uint32_t mask);
void DetectCpuFeatures(const CpuidProbe& probe);

}  // namespace orrery::detail
