/*
 * Checks how the process creation time is worked out as the current time minus an uptime, and how
 * a start time is parsed from a kernel stat line. The result is cached in timeStampStatics, which
 * the whole process shares, so the ProcessCreation fixture drops the cache and the restart
 * variable around each test. A fake probe supplies the uptime and counts its calls, which tells a
 * computed result from a cached one. The stat line tests write text to a temporary file and parse
 * it from there.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "support/time_stamp.h"
#include "support/time_stamp_internal.h"

namespace {

using orrery::TimeStamp;
namespace detail = orrery::detail;

// An uptime probe that answers as told and counts how often it was asked.
struct FakeUptime {
  // SetUp resets only the call count, so a test must set this before its first Compute or it
  // inherits the previous test's uptime.
  static inline uint64_t microseconds;
  static inline int calls;
  static uint64_t Probe() {
    ++calls;
    return microseconds;
  }
};

class ProcessCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ORR_APP_RESTART");
    // Without this, a creation time cached earlier would be returned and the probe not asked.
    TimeStamp::RecordProcessRestart();
    FakeUptime::calls = 0;
  }
  void TearDown() override {
    unsetenv("ORR_APP_RESTART");
    TimeStamp::RecordProcessRestart();
  }
  static TimeStamp First() { return detail::timeStampStatics.firstTimeStamp; }
  static TimeStamp Compute(bool& inconsistent) {
    return detail::ProcessCreationWith(inconsistent, FakeUptime::Probe);
  }
  // Far more than a slow (emulated, loaded) machine takes between computing
  // an uptime and using it.
  static constexpr uint64_t kMargin = 1000000;
  // An uptime reaching `extraUs` microseconds before the first time stamp.
  static uint64_t UptimeBeforeFirst(uint64_t extraUs) {
    // Raw values are nanoseconds and uptimes microseconds. Taken 5,000,000 ns after the first
    // stamp with kMargin, this gives 5,000 + 1,000,000 = 1,005,000 us, so creation lands about a
    // second before the first stamp.
    return (TimeStamp::Now(true).RawValue() - First().RawValue()) / 1000 + extraUs;
  }
};

TEST_F(ProcessCreation, UptimeReachingBeforeStartUpIsUsed) {
  FakeUptime::microseconds = UptimeBeforeFirst(kMargin);
  uint64_t uptimeNs = FakeUptime::microseconds * 1000;
  // This reading and the one after Compute bracket the one taken inside it, which bounds the
  // result from both sides.
  uint64_t before = TimeStamp::Now(true).RawValue();
  // Starts with the opposite of the expected answer, so the check also proves that Compute wrote
  // the flag.
  bool inconsistent = true;
  TimeStamp created = Compute(inconsistent);
  uint64_t after = TimeStamp::Now(true).RawValue();
  EXPECT_FALSE(inconsistent);
  EXPECT_LT(created, First());
  // Now, taken inside, minus the uptime.
  EXPECT_GE(created.RawValue(), before - uptimeNs);
  EXPECT_LE(created.RawValue(), after - uptimeNs);
  EXPECT_EQ(detail::timeStampStatics.processCreation, created);
}

TEST_F(ProcessCreation, ZeroOrTooShortUptimeFallsBackToStartUp) {
  for (uint64_t uptime : {uint64_t(0), uint64_t(1)}) {
    SCOPED_TRACE(uptime);
    // Each round needs an empty cache: otherwise the second would return the first round's result
    // and clear the flag.
    TimeStamp::RecordProcessRestart();
    FakeUptime::microseconds = uptime;
    bool inconsistent = false;
    EXPECT_EQ(Compute(inconsistent), First());
    EXPECT_TRUE(inconsistent);
  }
}

TEST_F(ProcessCreation, CachedUntilRestartRecorded) {
  FakeUptime::microseconds = 0;
  bool inconsistent = false;
  TimeStamp first = Compute(inconsistent);
  EXPECT_TRUE(inconsistent);

  // This uptime would give an earlier time if the probe were asked, so an unchanged result must
  // come from the cache.
  FakeUptime::microseconds = UptimeBeforeFirst(kMargin);
  EXPECT_EQ(Compute(inconsistent), first);
  EXPECT_FALSE(inconsistent);  // cleared on the cached path too
  EXPECT_EQ(FakeUptime::calls, 1);

  TimeStamp::RecordProcessRestart();
  EXPECT_TRUE(detail::timeStampStatics.processCreation.IsNull());
  TimeStamp recomputed = Compute(inconsistent);
  EXPECT_EQ(FakeUptime::calls, 2);
  EXPECT_FALSE(inconsistent);
  EXPECT_LT(recomputed, first);
}

TEST_F(ProcessCreation, RestartVariableMeansStartUpTime) {
  setenv("ORR_APP_RESTART", "1", 1);
  FakeUptime::microseconds = UptimeBeforeFirst(kMargin);
  bool inconsistent = true;
  EXPECT_EQ(Compute(inconsistent), First());
  EXPECT_FALSE(inconsistent);
  EXPECT_EQ(FakeUptime::calls, 0);

  // The start-up time is now cached and would hide the effect of the changed variable.
  TimeStamp::RecordProcessRestart();
  setenv("ORR_APP_RESTART", "", 1);  // empty: ignored
  EXPECT_LT(Compute(inconsistent), First());
  EXPECT_EQ(FakeUptime::calls, 1);
}

TEST_F(ProcessCreation, RealProcessIsNoLaterThanStartUp) {
  bool inconsistent = false;
  TimeStamp created = TimeStamp::ProcessCreation(inconsistent);
  EXPECT_FALSE(created.IsNull());
  // Equality is allowed because the fallback returns the first time stamp itself.
  EXPECT_LE(created, First());
}

TEST(ComputeProcessUptime, WholeClockTicksInMicroseconds) {
  // At 100 ticks a second a tick is 10,000 us, so an uptime of 30,000 passes and 30,500 does not.
  uint64_t microsecondsPerTick = 1000000 / uint64_t(sysconf(_SC_CLK_TCK));
  uint64_t uptime = TimeStamp::ComputeProcessUptime();
  EXPECT_EQ(uptime % microsecondsPerTick, 0u) << uptime;
  EXPECT_LT(uptime, 3600u * 1000000u);  // a test process, not a day-old one
}

TEST(ComputeProcessUptime, ThreadThatCannotStartStopsTheProcess) {
  // Like pthread_create, reports the error through its return value, not errno.
  auto refuse = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
  EXPECT_EXIT(detail::ComputeProcessUptimeWith(refuse), ::testing::KilledBySignal(SIGSEGV), "");
}

// A stat line as the kernel writes it, with the start time (field 22) set.
std::string StatLine(const std::string& name, unsigned long long startTicks) {
  // The state letter is field 3, so the start time is the 20th field after the name's closing
  // parenthesis.
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 331 0 0 0 2 1 0 0 20 0 1 0 " +
         std::to_string(startTicks) + " 2535424 325 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1\n";
}

class StatFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the unique name into this array, so it can't be a string literal.
    char pattern[] = "/tmp/orr-stat-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path = pattern;
  }
  void TearDown() override { unlink(path.c_str()); }
  uint64_t ReadWith(const std::string& text) {
    // Opening with "w" empties the file, so no text is left over from the previous case; closing
    // it flushes the text before it is read back.
    FILE* f = fopen(path.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return detail::ReadStartTicks(path.c_str());
  }
  std::string path;
};

TEST_F(StatFile, StartTimeFollowsTheLastParenthesis) {
  // A process name may itself hold blanks and parentheses. In the second case, counting from the
  // first ")" would take the R inside the name for the state letter.
  const std::pair<std::string, uint64_t> cases[] = {
      {StatLine("launcher", 61731), 61731},
      {StatLine("a) R 1 2 3 (b", 987654321), 987654321},
      {StatLine("with blanks ) )", 17), 17},
      {StatLine("x", 18446744073709551615ull), 18446744073709551615ull},
      {"4242 (launcher) S 1 2 3\n", 0},  // too few fields
      {"4242 launcher S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n", 0},  // no ")"
      {"4242 (launcher)", 0},  // ")" ends the text
      {"", 0},
      // qemu's emulated stat line: a digit where the state letter goes.
      {"15098 (probe32) 0 15089 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 61731 0 0\n", 61731},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ReadWith(text), expected) << text;
  }
}

TEST_F(StatFile, OnlyTheFirst511BytesAreRead) {
  // The start time lies past the 511 bytes read: the line is unparsable.
  EXPECT_EQ(ReadWith(StatLine(std::string(480, 'n'), 5)), 0u);
  // With 300 letters 362 bytes precede the start time, within the limit; with 480 it is 542.
  EXPECT_EQ(ReadWith(StatLine(std::string(300, 'n'), 5)), 5u);
}

TEST(ReadStartTicks, MissingFileGivesZero) {
  EXPECT_EQ(detail::ReadStartTicks("/proc/self/task/0/none"), 0u);
  EXPECT_GT(detail::ReadStartTicks("/proc/self/stat"), 0u);
}

}  // namespace
