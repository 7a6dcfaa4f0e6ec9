// State and seams of the time stamp facility shared by its files and tests.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "support/time_stamp.h"

namespace orrery::detail {

struct TimeStampStatics {
  TimeStamp firstTimeStamp;   // taken during static initialisation
  TimeStamp processCreation;  // null until computed, or after a restart
};

// Zero until static initialisation runs; written only there, by Startup,
// and by ProcessCreation / RecordProcessRestart.
extern TimeStampStatics timeStampStatics;
extern uint64_t clockResolution;
extern uint64_t clockResolutionSigDigits;
extern bool timeStampInitialized;

// Where Startup takes its readings from, so that a clock with no measurable
// resolution, or a failing clock_getres, can be reproduced.
struct MonotonicClock {
  int (*getTime)(clockid_t, timespec*);
  uint64_t (*readNs)();
  int (*getRes)(clockid_t, timespec*);
};
extern const MonotonicClock kSystemClock;

void StartupWithClock(const MonotonicClock& clock);
uint64_t LargestPowerOfTenNotAbove(uint64_t value);

// Part of the ordered start-up before main (after the CPU flags): Startup,
// firstTimeStamp and the exit handler.
void TimeStampStaticInit();

// ProcessCreation with the uptime measurement passed in.
using UptimeProbe = uint64_t (*)();
TimeStamp ProcessCreationWith(bool& isInconsistent, UptimeProbe uptime);
int64_t DurationFromMilliseconds(double milliseconds);

// ComputeProcessUptime with the thread creation passed in, so that its
// failure can be reproduced.
using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
uint64_t ComputeProcessUptimeWith(ThreadCreate create);

// Start time, in clock ticks since boot, from a /proc stat file; 0 when the
// file cannot be read or parsed.
uint64_t ReadStartTicks(const char* path);

}  // namespace orrery::detail
