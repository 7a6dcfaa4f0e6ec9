// The launcher's dynamic symbol table holds every name the runtime binds in
// the support library, mangled for this target, with the right kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace {

// nm's letter per defined dynamic symbol of the staged launcher.
std::map<std::string, char> LauncherSymbols() {
  // Runs nm on the launcher and checks the resulting map from symbol name to kind letter in two
  // directions. One test walks the table of expected names, fills in the size_t letter for the
  // target and looks up each one with its kind. The other walks the symbols found and rejects
  // names in the detail namespace outside a short list. Both read the symbols afresh and stop if
  // the map is empty, which is how a failed listing shows up.
  std::string command = std::string(ORR_NM) + " -D --defined-only '" + ORR_LAUNCHER + "'";
  std::map<std::string, char> symbols;
  FILE* nm = popen(command.c_str(), "r");
  // An empty map stands for failure; the tests turn it into a message through their first
  // assertion.
  if (nm == nullptr) return symbols;
  char line[1024];
  while (fgets(line, sizeof line, nm) != nullptr) {
    char kind;
    char name[1000];
    // The address is read and dropped, then come the letter and the name. The width 999 leaves
    // room for the terminator in name, and lines without all three fields are skipped.
    if (sscanf(line, "%*s %c %999s", &kind, name) == 2) symbols[name] = kind;
  }
  pclose(nm);
  return symbols;
}

// @Z@ stands for the mangled size_t: j on i386, m on x86_64.
std::string Mangled(const std::string& name) {
  std::string mangled;
  for (size_t i = 0; i < name.size(); ++i) {
    // Near the end of the name compare sees fewer than three characters and simply finds no match,
    // so no bounds check is needed.
    if (name.compare(i, 3, "@Z@") == 0) {
      mangled += ORR_SIZE_T;
      // Together with the loop's own step this moves past the three characters of the marker. On
      // i386 8compressEPKc@Z@Pc becomes 8compressEPKcjPc.
      i += 2;
    } else {
      mangled += name[i];
    }
  }
  return mangled;
}

// Kept coarser than nm's letters, because whether a variable is zero-filled or initialised does
// not matter to whoever binds it.
enum Kind { kFunction, kData, kConstant };

struct Export {
  const char* name;
  Kind kind;
};

// Names stand here in mangled form, so a changed parameter type shows up as a missing export.
// Parameters of type size_t must be written with the marker, or the row would match on one target
// only.
const Export kExports[] = {
    // Time stamps
    {"_ZN6orrery9TimeStamp3NowEb", kFunction},
    {"_ZN6orrery9TimeStamp7StartupEv", kFunction},
    {"_ZN6orrery9TimeStamp8ShutdownEv", kFunction},
    {"_ZN6orrery9TimeStamp15ProcessCreationERb", kFunction},
    {"_ZN6orrery9TimeStamp20RecordProcessRestartEv", kFunction},
    {"_ZN6orrery9TimeStamp20ComputeProcessUptimeEv", kFunction},
    {"_ZN6orrery29BaseTimeDurationPlatformUtils9ToSecondsEx", kFunction},
    {"_ZN6orrery29BaseTimeDurationPlatformUtils18ToSecondsSigDigitsEx", kFunction},
    {"_ZN6orrery29BaseTimeDurationPlatformUtils21TicksFromMillisecondsEd", kFunction},
    {"_ZN6orrery29BaseTimeDurationPlatformUtils17ResolutionInTicksEv", kFunction},
    // Stack walking
    {"_Z12OrrStackWalkPFvjPvS_S_EjjS_@Z@S_", kFunction},
    {"_ZN6orrery21FramePointerStackWalkEPFvjPvS0_S0_EjjS0_PS0_S0_", kFunction},
    {"_Z28StackWalkInitCriticalAddressv", kFunction},
    {"_Z22OrrDescribeCodeAddressPvP21OrrCodeAddressDetails", kFunction},
    {"_Z20OrrFormatCodeAddressPcjjPKvPKcS3_iS3_j", kFunction},
    {"_Z27OrrFormatCodeAddressDetailsPcjjPvPK21OrrCodeAddressDetails", kFunction},
    // SHA-1 and HashBytes
    {"_ZN6orrery7SHA1SumC1Ev", kFunction},
    {"_ZN6orrery7SHA1Sum6updateEPKvj", kFunction},
    {"_ZN6orrery7SHA1Sum6finishERA20_h", kFunction},
    {"_ZN6orrery9HashBytesEPKvj", kFunction},
    // CPU flags, poison value, float helper, storage and constants
    {"_ZN6orrery11sse_private11mmx_enabledE", kData},
    {"_ZN6orrery11sse_private11sse_enabledE", kData},
    {"_ZN6orrery11sse_private12sse2_enabledE", kData},
    {"_ZN6orrery11sse_private12sse3_enabledE", kData},
    {"_ZN6orrery11sse_private13ssse3_enabledE", kData},
    {"_ZN6orrery11sse_private13sse4a_enabledE", kData},
    {"_ZN6orrery11sse_private14sse4_1_enabledE", kData},
    {"_ZN6orrery11sse_private14sse4_2_enabledE", kData},
    {"orrPoisonValueInit", kFunction},
    {"gOrreryPoisonValue", kData},
    {"gOrreryPoisonBase", kData},
    {"gOrreryPoisonSize", kData},
    {"_ZN6orrery22IsFloat32RepresentableEd", kFunction},
    {"_ZN6orrery6detail14gChaosFeaturesE", kData},
    {"_ZN6orrery6detail17gChaosModeCounterE", kData},
    {"_ZN6orrery6detail15gTwoCharEscapesE", kConstant},
    {"_ZN6orrery6unusedE", kConstant},
    {"_dummy", kFunction},
    // LZ4
    {"_ZN6orrery11Compression3LZ48compressEPKc@Z@Pc", kFunction},
    {"_ZN6orrery11Compression3LZ421compressLimitedOutputEPKc@Z@Pc@Z@", kFunction},
    {"_ZN6orrery11Compression3LZ410decompressEPKcPc@Z@", kFunction},
    {"_ZN6orrery11Compression3LZ410decompressEPKc@Z@Pc@Z@P@Z@", kFunction},
};

// Functions may be ordinary (T) or weak (W) text symbols, and variables may lie in zero-filled (B)
// or initialised (D) data. Constants must be in read-only data (R), so one that lands in writable
// memory fails.
bool KindMatches(Kind kind, char letter) {
  switch (kind) {
    case kFunction: return letter == 'T' || letter == 'W';
    case kData: return letter == 'B' || letter == 'D';
    case kConstant: return letter == 'R';
  }
  return false;
}

TEST(LauncherExports, EverySupportNameIsExportedMangledForThisTarget) {
  std::map<std::string, char> symbols = LauncherSymbols();
  ASSERT_FALSE(symbols.empty()) << "could not list " << ORR_LAUNCHER;
  for (const Export& e : kExports) {
    std::string name = Mangled(e.name);
    auto it = symbols.find(name);
    if (it == symbols.end()) {
      // A missing name is recorded without leaving the loop, so a single run lists the whole set
      // of missing exports.
      ADD_FAILURE() << "not exported: " << name;
    } else {
      EXPECT_TRUE(KindMatches(e.kind, it->second)) << name << " is '" << it->second << "'";
    }
  }
}

// The seams the tests use (clock, CPUID, poison system calls, statics) stay
// inside the launcher: only the runtime's three detail names are exported.
TEST(LauncherExports, InternalNamesStayHidden) {
  std::map<std::string, char> symbols = LauncherSymbols();
  // Needed here above all: with an empty map the loop below would have nothing to check and the
  // test would pass.
  ASSERT_FALSE(symbols.empty());
  const std::set<std::string> runtimeDetail = {"_ZN6orrery6detail14gChaosFeaturesE",
                                               "_ZN6orrery6detail17gChaosModeCounterE",
                                               "_ZN6orrery6detail15gTwoCharEscapesE"};
  for (const auto& [name, kind] : symbols) {
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
    // Names outside the detail namespace are left alone.
    if (name.rfind("_ZN6orrery6detail", 0) == 0) {
      EXPECT_TRUE(runtimeDetail.count(name)) << name;
    }
  }
}

}  // namespace
