// CPU feature flags from CPUID.
#include "support/cpu_features.h"

#include <cpuid.h>

namespace orrery {

namespace sse_private {

// These flags start out false and stay so until DetectCpuFeatures assigns them, so code that reads
// one earlier sees the extension as absent.
bool mmx_enabled;
bool sse_enabled;
bool sse2_enabled;
bool sse3_enabled;
bool ssse3_enabled;
bool sse4a_enabled;
bool sse4_1_enabled;
bool sse4_2_enabled;

}  // namespace sse_private

namespace detail {

namespace {

constexpr uintptr_t kEflagsId = 0x200000;

// A processor has CPUID when software can flip the ID bit of EFLAGS.
bool ProcessorHasCpuid() {
  // `original` keeps EFLAGS as found and is written back at the end; `flipped` is what reads back
  // after a write with the ID bit inverted.
  uintptr_t original, flipped;
#if defined(__x86_64__)
  // The pushes would land in the red zone, where the compiler may keep locals.
  asm volatile(
      "add $-128, %%rsp\n\t"
      "pushfq\n\t"
      "popq %0\n\t"
      "movq %0, %1\n\t"
      "xorq %2, %0\n\t"
      "pushq %0\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %0\n\t"
      "pushq %1\n\t"
      "popfq\n\t"
      "sub $-128, %%rsp"
      : "=&r"(flipped), "=&r"(original)
      : "i"(kEflagsId)
      : "cc");
#else
  asm volatile(
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %0\n\t"
      "pushl %0\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "pushl %1\n\t"
      "popfl"
      : "=&r"(flipped), "=&r"(original)
      : "i"(kEflagsId)
      : "cc");
#endif
  // XOR leaves only the bits that really changed; a processor that ignores the write gives 0 here.
  return ((flipped ^ original) & kEflagsId) != 0;
}

CpuidResult ProcessorCpuid(uint32_t leaf) {
  CpuidResult r;
  __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

uint32_t Select(const CpuidResult& r, CpuRegister reg) {
  switch (reg) {
    case CpuRegister::kEax: return r.eax;
    case CpuRegister::kEbx: return r.ebx;
    case CpuRegister::kEcx: return r.ecx;
    case CpuRegister::kEdx: return r.edx;
  }
  // Reached only for a value outside the four enumerators; 0 fails every mask test.
  return 0;
}

}  // namespace

// Initialised from constant function addresses, so it is ready for initialisers that run before
// main.
const CpuidProbe kProcessorCpuid = {ProcessorHasCpuid, ProcessorCpuid};

bool HasCpuFeature(const CpuidProbe& probe, uint32_t leaf, CpuRegister reg, uint32_t mask) {
  // Must come first: executing CPUID on a processor without it raises an invalid-opcode fault.
  if (!probe.hasCpuid()) return false;
  // Leaf 0 and leaf 0x80000000 give the highest leaf of their range.
  uint32_t highest = probe.cpuid(leaf & 0x80000000u).eax;
  // An unsupported leaf can return another leaf's data, whose bits would pass for features. For
  // 0x80000001 the query above is 0x80000000, and an answer below 0x80000001 means false.
  if (highest < leaf) return false;
  return (Select(probe.cpuid(leaf), reg) & mask) != 0;
}

void DetectCpuFeatures(const CpuidProbe& probe) {
  using enum CpuRegister;
  sse_private::mmx_enabled = HasCpuFeature(probe, 1, kEdx, 1u << 23);
  sse_private::sse_enabled = HasCpuFeature(probe, 1, kEdx, 1u << 25);
  sse_private::sse2_enabled = HasCpuFeature(probe, 1, kEdx, 1u << 26);
  sse_private::sse3_enabled = HasCpuFeature(probe, 1, kEcx, 1u << 0);
  sse_private::ssse3_enabled = HasCpuFeature(probe, 1, kEcx, 1u << 9);
  // SSE4a is reported in the extended range, so this flag depends on that range's maximum, not
  // leaf 0's.
  sse_private::sse4a_enabled = HasCpuFeature(probe, 0x80000001u, kEcx, 1u << 6);
  sse_private::sse4_1_enabled = HasCpuFeature(probe, 1, kEcx, 1u << 19);
  sse_private::sse4_2_enabled = HasCpuFeature(probe, 1, kEcx, 1u << 20);
}

}  // namespace detail

}  // namespace orrery
