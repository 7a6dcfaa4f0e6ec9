/*
 * Runs the launcher from first time stamp to exit status. Time and page faults are measured before
 * LocateRuntime but reported after it, because the KRT_ pointers are null until it has bound them.
 */
#include <sys/resource.h>

#include "launcher/entry_points.h"
#include "launcher/forwarding.h"
#include "launcher/run_application.h"
#include "launcher/startup.h"
#include "support/time_stamp.h"

int main(int argc, char** argv) {
  orrery::TimeStamp start = orrery::TimeStamp::Now(true);
  struct rusage before;
  bool haveFaultCount = getrusage(RUSAGE_SELF, &before) == 0;

  RuntimeObject* runtimeDirectory = nullptr;
  if (Failed(LocateRuntime(argv[0], &runtimeDirectory))) return kStartupFailureStatus;

  KRT_StartupTimelineRecord(kTimelineStart, start);
  if (haveFaultCount) {
    KRT_TelemetryAccumulate(kProbeFaultsBeforeLoad, uint32_t(before.ru_majflt));
    struct rusage after;
    if (getrusage(RUSAGE_SELF, &after) == 0) {
      KRT_TelemetryAccumulate(kProbeFaultsDuringLoad, uint32_t(after.ru_majflt - before.ru_majflt));
    }
  }

  int status = RunApplication(argc, argv, runtimeDirectory);
  // RunApplication has returned by now, so its object holders have already released their
  // references.
  NotifyShutdown();
  return status;
}
