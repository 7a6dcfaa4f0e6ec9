// The runtime's named entry points, bound by name after loading.
#pragma once

#include "launcher/app_data.h"
#include "launcher/result_code.h"
#include "launcher/runtime_abi.h"
#include "support/time_stamp.h"

using KRT_GetFileFromPathFn = ResultCode (*)(const char* path, RuntimeObject** out);
using KRT_CreateAppDataFn = ResultCode (*)(RuntimeObject* iniFile, AppData** out);
using KRT_FreeAppDataFn = void (*)(AppData* record);
using KRT_TelemetryAccumulateFn = void (*)(uint32_t probe, uint32_t sample);
using KRT_StartupTimelineRecordFn = void (*)(int event, orrery::TimeStamp when);
using KRT_mainFn = int (*)(int argc, char** argv, const AppData* appData, uint32_t flags);
using KRT_StopLateWriteChecksFn = void (*)();

extern KRT_GetFileFromPathFn KRT_GetFileFromPath;
extern KRT_CreateAppDataFn KRT_CreateAppData;
extern KRT_FreeAppDataFn KRT_FreeAppData;
extern KRT_TelemetryAccumulateFn KRT_TelemetryAccumulate;
extern KRT_StartupTimelineRecordFn KRT_StartupTimelineRecord;
extern KRT_mainFn KRT_main;
extern KRT_StopLateWriteChecksFn KRT_StopLateWriteChecks;

struct RuntimeEntry {
  const char* name;
  void** target;
};

// In binding order, ended by a pair of nulls.
extern const RuntimeEntry RuntimeEntryTable[];

// Looks every entry up in the library loaded last. Entries that are found
// stay bound even when another is missing.
ResultCode BindRuntimeFunctions();

// Startup timeline event of the launcher's first time stamp.
constexpr int kTimelineStart = 1;
// Telemetry probes: major page faults before, and caused by, runtime loading.
constexpr uint32_t kProbeFaultsBeforeLoad = 78;
constexpr uint32_t kProbeFaultsDuringLoad = 79;
