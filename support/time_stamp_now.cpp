#include "support/time_stamp.h"

#include <time.h>

namespace orrery {

uint64_t ReadMonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(int64_t(ts.tv_sec)) * 1000000000u + uint64_t(int64_t(ts.tv_nsec));
}

TimeStamp TimeStamp::Now(bool /*highResolution: both read the same clock*/) {
  return TimeStamp(ReadMonotonicNs());
}

}  // namespace orrery
