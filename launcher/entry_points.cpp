/*
 * Binds the runtime's named functions to global pointers that the launcher calls directly.
 * BindRuntimeFunctions walks a table that pairs each name with the pointer to fill, and looks the
 * name up in the library loaded last, so StartGlue must have succeeded first. Until then the
 * pointers are null, and unlike the forwarding calls they have no fallback.
 */
#include "launcher/entry_points.h"

#include <dlfcn.h>

#include <cstdio>

#include "launcher/glue.h"

KRT_GetFileFromPathFn KRT_GetFileFromPath;
KRT_CreateAppDataFn KRT_CreateAppData;
KRT_FreeAppDataFn KRT_FreeAppData;
KRT_TelemetryAccumulateFn KRT_TelemetryAccumulate;
KRT_StartupTimelineRecordFn KRT_StartupTimelineRecord;
KRT_mainFn KRT_main;
KRT_StopLateWriteChecksFn KRT_StopLateWriteChecks;

// The loop stops at the null name, so new entries belong before it.
const RuntimeEntry RuntimeEntryTable[] = {
    {"KRT_GetFileFromPath", reinterpret_cast<void**>(&KRT_GetFileFromPath)},
    {"KRT_CreateAppData", reinterpret_cast<void**>(&KRT_CreateAppData)},
    {"KRT_FreeAppData", reinterpret_cast<void**>(&KRT_FreeAppData)},
    {"KRT_TelemetryAccumulate", reinterpret_cast<void**>(&KRT_TelemetryAccumulate)},
    {"KRT_StartupTimelineRecord", reinterpret_cast<void**>(&KRT_StartupTimelineRecord)},
    {"KRT_main", reinterpret_cast<void**>(&KRT_main)},
    // Never called, but a runtime without it is not one this launcher knows.
    {"KRT_StopLateWriteChecks", reinterpret_cast<void**>(&KRT_StopLateWriteChecks)},
    {nullptr, nullptr},
};

ResultCode BindRuntimeFunctions() {
  ResultCode rv = RESULT_OK;
  void* runtime = LastLoadedLibrary();
  for (const RuntimeEntry* entry = RuntimeEntryTable; entry->name; ++entry) {
    char name[512];
    snprintf(name, sizeof(name), "%s", entry->name);
    void* symbol = dlsym(runtime, name);
    *entry->target = symbol;
    // Later hits do not reset `rv`, so one missing symbol fails the whole binding.
    if (!symbol) rv = RESULT_SYMBOL_MISSING;
  }
  return rv;
}
