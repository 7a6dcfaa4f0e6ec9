/*
 * Checks the processor feature flags in two ways: detection is run against made-up CPUID answers,
 * and the flags for the real processor are compared with the compiler's builtins and with
 * /proc/cpuinfo. The flags are globals that detection overwrites, so Detected copies them into a
 * Flags value for comparison. The test that feeds made-up answers must therefore run detection on
 * the real processor again before it ends, or the tests after it would read the last made-up case.
 */
#include "support/cpu_features.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace sse = orrery::sse_private;
namespace detail = orrery::detail;

// A processor described by its CPUID answers; records which leaves were read.
struct FakeProcessor {
  // The members are static because the probe is a pair of plain function pointers with no object
  // to carry state; each case sets them before detection runs.
  static inline bool hasCpuid;
  static inline std::map<uint32_t, detail::CpuidResult> leaves;
  static inline std::set<uint32_t> read;
  static bool HasCpuid() { return hasCpuid; }
  static detail::CpuidResult Cpuid(uint32_t leaf) {
    // Recorded before the lookup, so reading a leaf that the case does not define still counts;
    // such a leaf answers with zeros.
    read.insert(leaf);
    auto it = leaves.find(leaf);
    return it == leaves.end() ? detail::CpuidResult{} : it->second;
  }
  static constexpr detail::CpuidProbe kProbe = {HasCpuid, Cpuid};
};

struct Flags {
  bool mmx, sse, sse2, sse3, ssse3, sse4a, sse4_1, sse4_2;
  bool operator==(const Flags&) const = default;
};

Flags Detected() {
  return {sse::mmx_enabled,   sse::sse_enabled,   sse::sse2_enabled,   sse::sse3_enabled,
          sse::ssse3_enabled, sse::sse4a_enabled, sse::sse4_1_enabled, sse::sse4_2_enabled};
}

// Lets a failed comparison print the flags as eight digits in field order, such as 11100000 for
// MMX, SSE and SSE2 only.
std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << f.mmx << f.sse << f.sse2 << f.sse3 << f.ssse3 << f.sse4a << f.sse4_1 << f.sse4_2;
}

TEST(CpuFeatures, FlagsFollowTheLeavesTheProcessorHas) {
  // Leaf 1 reports MMX, SSE and SSE2 in EDX bits 23, 25 and 26, and SSE3, SSSE3, SSE4.1 and SSE4.2
  // in ECX bits 0, 9, 19 and 20.
  constexpr uint32_t kSse2Only = (1u << 23) | (1u << 25) | (1u << 26);
  constexpr uint32_t kSse4Ecx = 1u | (1u << 9) | (1u << 19) | (1u << 20);
  struct Case {
    const char* name;
    bool hasCpuid;
    std::map<uint32_t, detail::CpuidResult> leaves;
    Flags expected;
    bool readsExtendedLeaf;
  };
  // Leaves 0 and 0x80000000 give the highest leaf of their range in the first field. Several cases
  // fill a leaf beyond that limit to prove it is ignored: with the extended limit at 0x80000000,
  // the SSE4a bit (ECX bit 6) in 0x80000001 must not count, while a limit of exactly 0x80000001
  // lets it through.
  const Case cases[] = {
      {"SSE2 without SSE4a",
       true,
       {{0, {1, 0, 0, 0}}, {1, {0, 0, 0, kSse2Only}}, {0x80000000, {0x80000008, 0, 0, 0}}},
       {true, true, true, false, false, false, false, false},
       true},
      {"extended range ends below 0x80000001",
       true,
       {{0, {1, 0, 0, 0}},
        {1, {0, 0, kSse4Ecx, kSse2Only}},
        {0x80000000, {0x80000000, 0, 0, 0}},
        {0x80000001, {0, 0, 1u << 6, 0}}},
       {true, true, true, true, true, false, true, true},
       false},
      {"SSE4a from the extended leaf",
       true,
       {{0, {1, 0, 0, 0}}, {0x80000000, {0x80000001, 0, 0, 0}}, {0x80000001, {0, 0, 1u << 6, 0}}},
       {false, false, false, false, false, true, false, false},
       true},
      {"standard range ends below leaf 1",
       true,
       {{0, {0, 0, 0, 0}}, {1, {0, 0, kSse4Ecx, kSse2Only}}},
       {},
       false},
      {"no CPUID instruction", false, {{0, {1, 0, 0, 0}}, {1, {0, 0, kSse4Ecx, kSse2Only}}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessor::hasCpuid = c.hasCpuid;
    FakeProcessor::leaves = c.leaves;
    // Reads left over from the previous case would spoil the check on the extended leaf.
    FakeProcessor::read.clear();
    detail::DetectCpuFeatures(FakeProcessor::kProbe);
    EXPECT_EQ(Detected(), c.expected);
    EXPECT_EQ(FakeProcessor::read.count(0x80000001), c.readsExtendedLeaf ? 1u : 0u);
    if (!c.hasCpuid) {
      EXPECT_TRUE(FakeProcessor::read.empty());
    }
  }
  // Puts the real processor's flags back for the tests that follow.
  detail::DetectCpuFeatures(detail::kProcessorCpuid);
}

std::set<std::string> CpuinfoFlags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // Only a line that starts with the word matches, and the first one is enough: the result
    // describes the first processor listed.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

// Set before main, and in agreement with the compiler's own CPUID reading.
TEST(CpuFeatures, StartUpFlagsMatchTheProcessor) {
  __builtin_cpu_init();
  Flags expected = {bool(__builtin_cpu_supports("mmx")),    bool(__builtin_cpu_supports("sse")),
                    bool(__builtin_cpu_supports("sse2")),   bool(__builtin_cpu_supports("sse3")),
                    bool(__builtin_cpu_supports("ssse3")),  bool(__builtin_cpu_supports("sse4a")),
                    bool(__builtin_cpu_supports("sse4.1")), bool(__builtin_cpu_supports("sse4.2"))};
  EXPECT_EQ(Detected(), expected);
  EXPECT_TRUE(sse::sse2_enabled);  // both targets are built for SSE2
}

// The kernel may hide a feature from /proc/cpuinfo (this machine's hides
// sse4a) but never lists one the processor lacks. Under qemu-i386 the file
// is the host's, and qemu emulates every extension named here.
TEST(CpuFeatures, EveryFlagListedInCpuinfoIsSet) {
  std::set<std::string> listed = CpuinfoFlags();
  // An unreadable file or one without a flags line gives an empty set, and the loop below would
  // then pass without checking anything.
  ASSERT_FALSE(listed.empty());
  // The kernel lists SSE3 under the name pni.
  const std::pair<const char*, bool> flags[] = {
      {"mmx", sse::mmx_enabled},     {"sse", sse::sse_enabled},       {"sse2", sse::sse2_enabled},
      {"pni", sse::sse3_enabled},    {"ssse3", sse::ssse3_enabled},   {"sse4a", sse::sse4a_enabled},
      {"sse4_1", sse::sse4_1_enabled}, {"sse4_2", sse::sse4_2_enabled},
  };
  for (auto [name, enabled] : flags) {
    if (listed.count(name)) {
      EXPECT_TRUE(enabled) << name;
    }
  }
}

}  // namespace
