// The process creation time, derived once from the uptime that /proc reports.
#include <cmath>
#include <cstdlib>

#include "support/time_stamp.h"
#include "support/time_stamp_internal.h"

namespace orrery {

namespace detail {

int64_t DurationFromMilliseconds(double milliseconds) {
  if (std::isinf(milliseconds)) return milliseconds > 0 ? INT64_MAX : INT64_MIN;
  return BaseTimeDurationPlatformUtils::TicksFromMilliseconds(milliseconds);
}

static bool IsRestart() {
  const char* restart = getenv("ORR_APP_RESTART");
  return restart != nullptr && restart[0] != '\0';
}

// A restarted process reports its own start-up as its creation: the /proc
// start time would be that of the process it replaced.
TimeStamp ProcessCreationWith(bool& isInconsistent, UptimeProbe uptime) {
  isInconsistent = false;
  TimeStampStatics& statics = timeStampStatics;
  if (!statics.processCreation.IsNull()) return statics.processCreation;
  if (IsRestart()) {
    statics.processCreation = statics.firstTimeStamp;
    return statics.processCreation;
  }
  TimeStamp now = TimeStamp::Now(true);
  uint64_t uptimeUs = uptime();
  int64_t ticks = DurationFromMilliseconds(double(uptimeUs) / 1000.0);
  TimeStamp created(now.RawValue() - uint64_t(ticks));
  if (statics.firstTimeStamp < created || uptimeUs == 0) {
    isInconsistent = true;
    created = statics.firstTimeStamp;
  }
  statics.processCreation = created;
  return created;
}

}  // namespace detail

TimeStamp TimeStamp::ProcessCreation(bool& isInconsistent) {
  return detail::ProcessCreationWith(isInconsistent, &TimeStamp::ComputeProcessUptime);
}

void TimeStamp::RecordProcessRestart() { detail::timeStampStatics.processCreation = TimeStamp(); }

}  // namespace orrery
