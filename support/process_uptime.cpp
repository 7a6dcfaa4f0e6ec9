// Process uptime from /proc: a fresh thread's start time minus the process's.
//
// Both start times are clock ticks since boot, so a thread created just now
// tells how long ago, in ticks, the process itself started.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/fatal_stop.h"
#include "support/holders.h"
#include "support/time_stamp.h"
#include "support/time_stamp_internal.h"

namespace orrery {

namespace detail {

namespace {

void* UptimeProbeThread(void* arg) {
  uint64_t& resultNs = *static_cast<uint64_t*>(arg);
  resultNs = 0;
  uint64_t ticksPerSecond = uint64_t(sysconf(_SC_CLK_TCK));
  if (ticksPerSecond == 0) return nullptr;
  char path[40];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(syscall(SYS_gettid)));
  uint64_t threadStart = ReadStartTicks(path);
  uint64_t processStart = ReadStartTicks("/proc/self/stat");
  if (threadStart == 0 || processStart == 0) return nullptr;
  resultNs = (threadStart - processStart) * 1000000000u / ticksPerSecond;
  return nullptr;
}

}  // namespace

uint64_t ReadStartTicks(const char* path) {
  char text[512];
  ssize_t count;
  {
    ScopedFile holder{fopen(path, "r")};
    if (!holder) return 0;
    count = ssize_t(fread(text, 1, sizeof text - 1, holder.get()));
  }
  if (count <= 0) return 0;
  text[count] = '\0';
  // The command name may itself hold ")" and blanks; only the last ")" ends it.
  const char* nameEnd = strrchr(text, ')');
  // The fields start two characters after it; a ")" that ends the text
  // would otherwise send the scan past the terminator.
  if (nameEnd == nullptr || nameEnd[1] == '\0') return 0;
  unsigned long long startTicks;
  int assigned = sscanf(nameEnd + 2,
                        "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d "
                        "%llu",
                        &startTicks);
  return assigned == 1 ? startTicks : 0;
}

uint64_t ComputeProcessUptimeWith(ThreadCreate create) {
  uint64_t uptimeNs = 0;
  pthread_t thread;
  if (create(&thread, nullptr, UptimeProbeThread, &uptimeNs) != 0) FatalStop(kFatalUptimeThread);
  pthread_join(thread, nullptr);
  return uptimeNs / 1000;
}

}  // namespace detail

uint64_t TimeStamp::ComputeProcessUptime() {
  return detail::ComputeProcessUptimeWith(pthread_create);
}

}  // namespace orrery
