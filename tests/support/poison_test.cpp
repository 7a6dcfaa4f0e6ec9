/*
 * Tests how a page for the poison value is reserved and how the value is derived from it.
 * Placement decisions run against a fake set of system calls that returns prepared answers and
 * logs the order of the calls. The remaining tests call the real initialisation and confirm in a
 * child process that reading the address faults. The fake's state is static and shared, so a test
 * has to set the answers it depends on before calling in.
 */
#include "support/poison.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

namespace detail = orrery::detail;

constexpr uintptr_t kCandidate = 0xF0DEA000;
constexpr uintptr_t kElsewhere = 0x50000000;
constexpr uintptr_t kLater = 0x60000000;

// The system as the reservation sees it: where the hinted page lands, what
// the probe says, whether a second request succeeds. Records every call.
struct FakeSystem {
  // Static members, because the system table holds plain function pointers that cannot carry an
  // object along.
  static inline void* hinted;
  static inline int probeResult;
  static inline void* anywhere;
  static inline std::vector<std::string> calls;

  static void* Map(void* hint, size_t) {
    // A null hint marks the second request, the one that accepts any address; the log and the
    // answer both depend on it.
    calls.push_back(hint != nullptr ? "map hint" : "map anywhere");
    return hint != nullptr ? hinted : anywhere;
  }
  static int Probe(void*, size_t) {
    calls.push_back("probe");
    return probeResult;
  }
  static int Unmap(void* page, size_t) {
    // Telling the hinted page from others lets the log show that the page given back is the one
    // just mapped.
    calls.push_back(page == hinted ? "unmap hinted" : "unmap other");
    return 0;
  }
  static constexpr detail::PoisonSystem kSystem = {Map, Probe, Unmap};
};

void* At(uintptr_t a) { return reinterpret_cast<void*>(a); }

TEST(ReservePoisonPage, EveryPlacementOutcome) {
  struct Case {
    const char* name;
    void* hinted;
    int probe;
    void* anywhere;
    uintptr_t base;
    std::vector<std::string> calls;
  };
  // A probe result of -1 means that nothing is mapped at the candidate. Its address then serves as
  // the base without a page, and a page that landed elsewhere is returned. A result of 0 means the
  // candidate is in use, so the page placed elsewhere is kept, or a second request is made if
  // there is none. Base 0 reports that both requests failed.
  const Case cases[] = {
      {"placed at the candidate", At(kCandidate), 0, MAP_FAILED, kCandidate, {"map hint"}},
      {"placed elsewhere, candidate unmapped", At(kElsewhere), -1, MAP_FAILED, kCandidate,
       {"map hint", "probe", "unmap hinted"}},
      {"no page, candidate unmapped", MAP_FAILED, -1, MAP_FAILED, kCandidate,
       {"map hint", "probe"}},
      {"placed elsewhere, candidate in use", At(kElsewhere), 0, MAP_FAILED, kElsewhere,
       {"map hint", "probe"}},
      {"no page, candidate in use, second request", MAP_FAILED, 0, At(kLater), kLater,
       {"map hint", "probe", "map anywhere"}},
      {"nothing to be had", MAP_FAILED, 0, MAP_FAILED, 0, {"map hint", "probe", "map anywhere"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem::hinted = c.hinted;
    FakeSystem::probeResult = c.probe;
    FakeSystem::anywhere = c.anywhere;
    FakeSystem::calls.clear();
    EXPECT_EQ(detail::ReservePoisonPage(FakeSystem::kSystem, kCandidate, 4096), c.base);
    EXPECT_EQ(FakeSystem::calls, c.calls);
  }
}

TEST(PoisonValue, NoPageAtAllStopsTheProcess) {
  FakeSystem::hinted = MAP_FAILED;
  FakeSystem::probeResult = 0;
  FakeSystem::anywhere = MAP_FAILED;
  // The call ends the process, so it runs in a child; the fake answers set above are in place
  // there as well.
  EXPECT_EXIT(detail::PoisonValueInitWith(FakeSystem::kSystem, 4096),
              ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(PoisonValue, CandidateFollowsThePageSize) {
  FakeSystem::hinted = At(0xF0DE0000);
  FakeSystem::probeResult = 0;
  FakeSystem::calls.clear();
  detail::PoisonValueInitWith(FakeSystem::kSystem, 65536);
  EXPECT_EQ(gOrreryPoisonBase, 0xF0DE0000u);
  EXPECT_EQ(gOrreryPoisonSize, 65536u);
  // The value points just below the middle of the page: 0xF0DE0000 + 32768 - 1 is 0xF0DE7FFF.
  EXPECT_EQ(gOrreryPoisonValue, 0xF0DE7FFFu);
}

// The value must fault on read: checked in a child process.
void ExpectInaccessible(uintptr_t address) {
  // volatile keeps the read from being dropped as unused, without which nothing would fault.
  EXPECT_EXIT((void)*reinterpret_cast<volatile char*>(address), ::testing::KilledBySignal(SIGSEGV),
              "");
}

TEST(PoisonValue, PreferredAddressWhenFree) {
  // The constants below assume this page size; with larger pages both the base and the middle of
  // the page would move.
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "needs 4096-byte pages";
  orrPoisonValueInit();
  EXPECT_EQ(gOrreryPoisonBase, 0xF0DEA000u);
  EXPECT_EQ(gOrreryPoisonSize, 4096u);
  EXPECT_EQ(gOrreryPoisonValue, 0xF0DEA7FFu);
  ExpectInaccessible(gOrreryPoisonValue);
}

TEST(PoisonValue, ElsewhereWhenThePreferredPageIsTaken) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Negating a power of two gives a mask that clears the offset bits, so the address is rounded
  // down to a page start.
  uintptr_t candidate = detail::kPoisonPreferredAddress & -uintptr_t(page);
  const int kReadWrite = PROT_READ | PROT_WRITE, kAnonymous = MAP_PRIVATE | MAP_ANONYMOUS;
  // MAP_FIXED_NOREPLACE asks for exactly this address without displacing an existing mapping, so a
  // page already there is noticed and not silently lost.
  void* taken = mmap(At(candidate), page, kReadWrite, kAnonymous | MAP_FIXED_NOREPLACE, -1, 0);
  if (taken != At(candidate)) {
    // Reserved by an earlier test of this process (qemu answers with another
    // address rather than EEXIST): take it over.
    if (taken != MAP_FAILED) munmap(taken, page);
    // Plain MAP_FIXED replaces whatever is mapped there, which is what taking the page over
    // requires.
    taken = mmap(At(candidate), page, kReadWrite, kAnonymous | MAP_FIXED, -1, 0);
  }
  ASSERT_EQ(taken, At(candidate));
  orrPoisonValueInit();
  EXPECT_NE(gOrreryPoisonBase, candidate);
  EXPECT_EQ(gOrreryPoisonBase % page, 0u);
  EXPECT_EQ(gOrreryPoisonValue, gOrreryPoisonBase + page / 2 - 1);
  ExpectInaccessible(gOrreryPoisonValue);
  *static_cast<volatile char*>(taken) = 1;  // still the other owner's page
  // Released only after the write above, which would fault if the initialisation had replaced or
  // protected the occupied page.
  munmap(taken, page);
}

}  // namespace
