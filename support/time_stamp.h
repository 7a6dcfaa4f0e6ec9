// Monotonic time stamps exported to the runtime under class-qualified names.
#pragma once

#include <cstdint>

namespace orrery {

// Nanoseconds of CLOCK_MONOTONIC; 0 is the null ("unset") time stamp.
class TimeStamp {
 public:
  constexpr TimeStamp() = default;
  constexpr explicit TimeStamp(uint64_t value) : mValue(value) {}

  static TimeStamp Now(bool highResolution);

  constexpr bool IsNull() const { return mValue == 0; }
  constexpr uint64_t RawValue() const { return mValue; }

  friend constexpr bool operator==(TimeStamp a, TimeStamp b) { return a.mValue == b.mValue; }
  friend constexpr bool operator<(TimeStamp a, TimeStamp b) { return a.mValue < b.mValue; }
  friend constexpr bool operator<=(TimeStamp a, TimeStamp b) { return a.mValue <= b.mValue; }

 private:
  uint64_t mValue = 0;
};

// Reads CLOCK_MONOTONIC as nanoseconds; the clock is known to work once
// start-up has run, so its result is not checked.
uint64_t ReadMonotonicNs();

}  // namespace orrery
