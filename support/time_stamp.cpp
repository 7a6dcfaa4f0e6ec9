// Clock resolution, duration conversions and the time stamp start-up.
#include <cmath>
#include <cstdlib>

#include "support/fatal_stop.h"
#include "support/time_stamp.h"
#include "support/time_stamp_internal.h"

namespace orrery {

namespace detail {

TimeStampStatics timeStampStatics;
uint64_t clockResolution;
uint64_t clockResolutionSigDigits;
bool timeStampInitialized;

constexpr uint64_t kTicksPerSecond = 1000000000;
constexpr uint64_t kTicksPerMillisecond = 1000000;
constexpr int kResolutionPairs = 10;

const MonotonicClock kSystemClock = {clock_gettime, ReadMonotonicNs, clock_getres};

// Takes the smallest gap over ten pairs of back-to-back reads, so a pair stretched by an
// interruption does not count: gaps of 40, 25 and 31 ns give 25.
static uint64_t MeasureResolution(const MonotonicClock& clock) {
  uint64_t smallest = UINT64_MAX;
  for (int i = 0; i < kResolutionPairs; ++i) {
    uint64_t first = clock.readNs();
    uint64_t second = clock.readNs();
    uint64_t difference = second - first;
    if (difference < smallest) smallest = difference;
  }
  // A zero gap means both reads fell within one clock step, so the clock's own figure is used
  // instead. If that call fails or reports zero, the result is one millisecond. It is therefore
  // never zero, which matters because ToSecondsSigDigits divides by it.
  if (smallest == 0) {
    timespec res;
    if (clock.getRes(CLOCK_MONOTONIC, &res) == 0) {
      smallest = uint64_t(int64_t(res.tv_sec)) * kTicksPerSecond + uint64_t(int64_t(res.tv_nsec));
    }
  }
  return smallest != 0 ? smallest : kTicksPerMillisecond;
}

// 25 gives 10 and 1000 gives 1000. Zero gives 1, so the result can be used as a divisor.
uint64_t LargestPowerOfTenNotAbove(uint64_t value) {
  uint64_t power = 1;
  // The bound keeps the product from wrapping for resolutions of 10^19 and up.
  while (power <= UINT64_MAX / 10 && power * 10 <= value) power *= 10;
  return power;
}

void StartupWithClock(const MonotonicClock& clock) {
  if (timeStampInitialized) return;
  timespec probe;
  if (clock.getTime(CLOCK_MONOTONIC, &probe) != 0) FatalStop(kFatalClockUnreadable);
  clockResolution = MeasureResolution(clock);
  clockResolutionSigDigits = LargestPowerOfTenNotAbove(clockResolution);
  timeStampInitialized = true;
}

static void ShutdownAtExit() { TimeStamp::Shutdown(); }

void TimeStampStaticInit() {
  timeStampStatics = TimeStampStatics{};
  TimeStamp::Startup();
  // Now does not check its clock reading, so it comes after Startup, which has probed the clock.
  timeStampStatics.firstTimeStamp = TimeStamp::Now(true);
  atexit(ShutdownAtExit);
}

}  // namespace detail

void TimeStamp::Startup() { detail::StartupWithClock(detail::kSystemClock); }

void TimeStamp::Shutdown() {}

double BaseTimeDurationPlatformUtils::ToSeconds(long long ticks) {
  return double(ticks) / double(detail::kTicksPerSecond);
}

double BaseTimeDurationPlatformUtils::ToSecondsSigDigits(long long ticks) {
  uint64_t t = uint64_t(ticks);
  // With a resolution of 25 and a power of ten of 10, 1234 ticks become 1225 here and 1220 on the
  // next line. Both divisors are zero until start-up has run.
  t = t / detail::clockResolution * detail::clockResolution;
  t = t / detail::clockResolutionSigDigits * detail::clockResolutionSigDigits;
  return double(int64_t(t)) / double(detail::kTicksPerSecond);
}

int64_t BaseTimeDurationPlatformUtils::TicksFromMilliseconds(double milliseconds) {
  double ticks = milliseconds * double(detail::kTicksPerMillisecond);
  // 2^63 and -2^63 are exact doubles; the conversion below is only defined
  // strictly between them.
  if (ticks >= 9223372036854775808.0) return INT64_MAX;
  if (ticks < -9223372036854775808.0) return INT64_MIN;
  // NaN fails both comparisons above and would otherwise reach the conversion, which is undefined
  // for it.
  if (std::isnan(ticks)) return 0;
  return int64_t(ticks);
}

int64_t BaseTimeDurationPlatformUtils::ResolutionInTicks() {
  return int64_t(detail::clockResolution);
}

}  // namespace orrery
