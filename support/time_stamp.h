// Monotonic time stamps exported to the runtime under class-qualified names.
//
// The argument types below are part of the exported (mangled) names: the
// runtime binds `ToSeconds(long long)`, not `ToSeconds(int64_t)`, which would
// mangle differently on x86_64.
#pragma once

#include <cstdint>

namespace orrery {

// Nanoseconds of CLOCK_MONOTONIC; 0 is the null ("unset") time stamp.
class TimeStamp {
 public:
  constexpr TimeStamp() = default;
  constexpr explicit TimeStamp(uint64_t value) : value_(value) {}

  static TimeStamp Now(bool highResolution);

  // Measures the clock resolution once; runs before main.
  static void Startup();
  static void Shutdown();

  // Cached after the first call; isInconsistent is set when /proc could not
  // give a creation time earlier than start-up and the start-up time is used.
  static TimeStamp ProcessCreation(bool& isInconsistent);
  static void RecordProcessRestart();

  // Microseconds the process has been running, at clock-tick granularity;
  // 0 when /proc cannot tell.
  static uint64_t ComputeProcessUptime();

  constexpr bool IsNull() const { return value_ == 0; }
  constexpr uint64_t RawValue() const { return value_; }

  friend constexpr bool operator==(TimeStamp a, TimeStamp b) { return a.value_ == b.value_; }
  friend constexpr bool operator<(TimeStamp a, TimeStamp b) { return a.value_ < b.value_; }
  friend constexpr bool operator<=(TimeStamp a, TimeStamp b) { return a.value_ <= b.value_; }

 private:
  uint64_t value_ = 0;
};

// Conversions between nanosecond tick counts and seconds or milliseconds.
class BaseTimeDurationPlatformUtils {
 public:
  static double ToSeconds(long long ticks);
  // Never finer than the clock can measure: cut to the resolution, then to
  // the resolution's leading power of ten.
  static double ToSecondsSigDigits(long long ticks);
  // Saturates at INT64_MAX / INT64_MIN; NaN gives 0.
  static int64_t TicksFromMilliseconds(double milliseconds);
  static int64_t ResolutionInTicks();
};

// Reads CLOCK_MONOTONIC as nanoseconds; the clock is known to work once
// start-up has run, so its result is not checked.
uint64_t ReadMonotonicNs();

}  // namespace orrery
