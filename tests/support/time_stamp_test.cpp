/*
 * Checks the monotonic clock behind TimeStamp, the measurement of its resolution at start-up, and
 * the conversions between ticks, seconds and milliseconds. Start-up runs once before main and
 * leaves its results in global variables, guarded by an initialized flag. To run it again,
 * ScriptedStartup saves the results, clears the flag and passes in ScriptedClock, whose static
 * members hold the readings to hand out and the answers to give. TearDown puts the real values
 * back so that later tests see the real clock's resolution.
 */
#include "support/time_stamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/time_stamp_internal.h"

namespace {

using orrery::BaseTimeDurationPlatformUtils;
using orrery::TimeStamp;
namespace detail = orrery::detail;

TEST(TimeStampNow, BothFlagsReadOneClockThatNeverDecreases) {
  TimeStamp previous = TimeStamp::Now(true);
  for (int i = 0; i < 1000; ++i) {
    // The flag alternates, so from the second round on each comparison sets a reading with one
    // flag against a reading with the other.
    TimeStamp next = TimeStamp::Now(i % 2 == 0);
    EXPECT_FALSE(next.IsNull());
    EXPECT_LE(previous, next);
    previous = next;
  }
}

TEST(TimeStampStartup, RanBeforeMainWithAUsableResolution) {
  EXPECT_TRUE(detail::timeStampInitialized);
  EXPECT_GE(BaseTimeDurationPlatformUtils::ResolutionInTicks(), 1);
  EXPECT_GE(detail::clockResolutionSigDigits, 1u);
  // The significant-digits value is the largest power of ten not above the resolution, so it can
  // equal it but not exceed it.
  EXPECT_LE(detail::clockResolutionSigDigits, detail::clockResolution);
  EXPECT_FALSE(detail::timeStampStatics.firstTimeStamp.IsNull());
  EXPECT_LE(detail::timeStampStatics.firstTimeStamp, TimeStamp::Now(false));
}

// A scripted clock: readNs hands out the script in turn, getRes answers as told.
struct ScriptedClock {
  // Must not be empty when ReadNs is called, since a finished script repeats its last reading.
  static inline std::vector<uint64_t> readings;
  static inline size_t next;
  static inline int getResResult;
  static inline timespec getResAnswer;
  static inline int getTimeResult;

  static int GetTime(clockid_t, timespec* ts) {
    *ts = timespec{1, 0};
    return getTimeResult;
  }
  // The index stops at the script's length, so up to there it also tells how many readings were
  // taken.
  static uint64_t ReadNs() { return next < readings.size() ? readings[next++] : readings.back(); }
  static int GetRes(clockid_t, timespec* ts) {
    *ts = getResAnswer;
    return getResResult;
  }
  static constexpr detail::MonotonicClock kClock = {GetTime, ReadNs, GetRes};
};

// Runs Startup afresh against a scripted clock and puts the real state back.
class ScriptedStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    savedResolution = detail::clockResolution;
    savedSigDigits = detail::clockResolutionSigDigits;
    ScriptedClock::next = 0;
    ScriptedClock::getResResult = 0;
    ScriptedClock::getResAnswer = timespec{0, 0};
    ScriptedClock::getTimeResult = 0;
  }
  void TearDown() override {
    detail::clockResolution = savedResolution;
    detail::clockResolutionSigDigits = savedSigDigits;
    // Set to true rather than to a saved value: the real start-up ran before main, and StartupWith
    // may have left the flag cleared.
    detail::timeStampInitialized = true;
  }
  void StartupWith(std::vector<uint64_t> readings) {
    ScriptedClock::readings = std::move(readings);
    ScriptedClock::next = 0;
    // With the flag still set, StartupWithClock would return without reading the clock.
    detail::timeStampInitialized = false;
    detail::StartupWithClock(ScriptedClock::kClock);
  }
  uint64_t savedResolution = 0, savedSigDigits = 0;
};

// Ten pairs of readings whose differences are `gaps`.
std::vector<uint64_t> PairsWithGaps(std::vector<uint64_t> gaps) {
  std::vector<uint64_t> readings;
  uint64_t t = 5000000000;
  for (uint64_t gap : gaps) {
    readings.push_back(t);
    readings.push_back(t + gap);
    // Gaps of 90 and 40 give 5000000000, 5000000090, 5000000867, 5000000907. The 777 between pairs
    // is less than the gap of 1234 used below, so measuring across pairs would give a wrong
    // resolution there.
    t += gap + 777;
  }
  return readings;
}

TEST_F(ScriptedStartup, ResolutionRules) {
  struct Case {
    const char* name;
    std::vector<uint64_t> gaps;
    int getResResult;
    timespec getResAnswer;
    uint64_t resolution, sigDigits;
  };
  const std::vector<uint64_t> zeros(10, 0);
  // The smallest gap is the resolution. If it is zero, getres decides: {2, 5} gives 2 *
  // 1,000,000,000 + 5 ns. If getres fails or says zero, the resolution is 1,000,000 ns. One zero
  // gap among ten is enough to turn to getres, as the last case shows.
  const Case cases[] = {
      {"smallest gap wins", {90, 40, 1234, 40, 55, 70, 41, 900, 99, 60}, 0, {0, 7}, 40, 10},
      {"gap of 1234", {1234, 1300, 1234, 2000, 1500, 1234, 1600, 1700, 1800, 1900}, 0, {0, 7}, 1234,
       1000},
      {"zero gaps, getres 1ns", zeros, 0, {0, 1}, 1, 1},
      {"zero gaps, getres 999ns", zeros, 0, {0, 999}, 999, 100},
      {"zero gaps, getres seconds", zeros, 0, {2, 5}, 2000000005, 1000000000},
      {"zero gaps, getres fails", zeros, -1, {0, 1}, 1000000, 1000000},
      {"zero gaps, getres says 0", zeros, 0, {0, 0}, 1000000, 1000000},
      {"one zero gap among many", {500, 0, 500, 500, 500, 500, 500, 500, 500, 500}, 0, {0, 1000},
       1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock::getResResult = c.getResResult;
    ScriptedClock::getResAnswer = c.getResAnswer;
    StartupWith(PairsWithGaps(c.gaps));
    EXPECT_EQ(ScriptedClock::next, 20u);  // ten pairs, no more
    EXPECT_EQ(BaseTimeDurationPlatformUtils::ResolutionInTicks(), int64_t(c.resolution));
    EXPECT_EQ(detail::clockResolutionSigDigits, c.sigDigits);
    EXPECT_TRUE(detail::timeStampInitialized);
  }
}

TEST_F(ScriptedStartup, SecondStartupChangesNothing) {
  StartupWith(PairsWithGaps({30, 30, 30, 30, 30, 30, 30, 30, 30, 30}));
  // A second measurement would find 7 instead of 30, and rewinding the index makes even a single
  // reading show up.
  ScriptedClock::readings = PairsWithGaps({7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
  ScriptedClock::next = 0;
  detail::StartupWithClock(ScriptedClock::kClock);
  EXPECT_EQ(ScriptedClock::next, 0u);
  EXPECT_EQ(BaseTimeDurationPlatformUtils::ResolutionInTicks(), 30);
}

TEST_F(ScriptedStartup, UnreadableClockStopsTheProcess) {
  ScriptedClock::getTimeResult = -1;
  // The start-up runs in a child process, so the signal doesn't end the test program.
  EXPECT_EXIT(StartupWith(PairsWithGaps(std::vector<uint64_t>(10, 5))),
              ::testing::KilledBySignal(SIGSEGV), "");
}

// Zero has no power of ten at or below it and gives 1, so the result can be used as a divisor.
TEST(LargestPowerOfTen, NotAboveTheValue) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 1},
      {1, 1},
      {9, 1},
      {10, 10},
      {999, 100},
      {1000, 1000},
      {1234, 1000},
      {1000000, 1000000},
      {10000000000000000000u, 10000000000000000000u},
      {UINT64_MAX, 10000000000000000000u},  // 10^20 would wrap
  };
  for (auto [value, power] : cases) {
    EXPECT_EQ(detail::LargestPowerOfTenNotAbove(value), power) << value;
  }
}

// Uses the fixture only because its TearDown restores the two globals overwritten here.
TEST_F(ScriptedStartup, SigDigitsCutToResolutionThenLeadingPower) {
  detail::clockResolution = 1234;
  detail::clockResolutionSigDigits = 1000;
  // 5,000,000 -> 4,998,934 (multiple of 1234) -> 4,998,000 (multiple of 1000).
  EXPECT_DOUBLE_EQ(BaseTimeDurationPlatformUtils::ToSecondsSigDigits(5000000), 0.004998);
  // One tick less than the resolution, so the first cut already gives zero.
  EXPECT_DOUBLE_EQ(BaseTimeDurationPlatformUtils::ToSecondsSigDigits(1233), 0.0);
  // With both values at 1, neither cut removes anything and all nine decimals survive.
  detail::clockResolution = 1;
  detail::clockResolutionSigDigits = 1;
  EXPECT_DOUBLE_EQ(BaseTimeDurationPlatformUtils::ToSecondsSigDigits(1500000001), 1.500000001);
}

TEST(Durations, ToSecondsAndTicksFromMilliseconds) {
  EXPECT_DOUBLE_EQ(BaseTimeDurationPlatformUtils::ToSeconds(1500000000), 1.5);
  EXPECT_DOUBLE_EQ(BaseTimeDurationPlatformUtils::ToSeconds(-250000000), -0.25);

  // A tick is a nanosecond, so milliseconds are multiplied by 1,000,000. 1e13 ms would be 1e19
  // ticks, above the int64_t limit of about 9.22e18, and converting such a double directly is
  // undefined, hence the saturation. 2^63 is one more than INT64_MAX and saturates, while -2^63 is
  // exactly INT64_MIN. NaN gives 0.
  const std::pair<double, int64_t> cases[] = {
      {1.5, 1500000},
      {0.0, 0},
      {-0.0000015, -1},  // truncation toward zero
      {0.0000019, 1},
      {1e13, INT64_MAX},
      {-1e13, INT64_MIN},
      {9223372036854.775808, INT64_MAX},  // product is exactly 2^63
      {-9223372036854.775808, INT64_MIN},
      {INFINITY, INT64_MAX},
      {-INFINITY, INT64_MIN},
      {NAN, 0},
  };
  for (auto [ms, ticks] : cases) {
    EXPECT_EQ(BaseTimeDurationPlatformUtils::TicksFromMilliseconds(ms), ticks) << ms;
  }
}

// Infinite input must give the extreme tick counts; 2.5 shows that fractions of a millisecond are
// kept.
TEST(Durations, FromMillisecondsSaturatesAtInfinity) {
  EXPECT_EQ(detail::DurationFromMilliseconds(INFINITY), INT64_MAX);
  EXPECT_EQ(detail::DurationFromMilliseconds(-INFINITY), INT64_MIN);
  EXPECT_EQ(detail::DurationFromMilliseconds(2.5), 2500000);
}

}  // namespace
