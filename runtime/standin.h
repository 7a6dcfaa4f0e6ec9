// Internals of the stand-in runtime: a small runtime of our own that the
// launcher's tests and the demo load in place of the real one. It keeps
// the launcher honest: every object it hands out must come back exactly once.
#pragma once

#include <string>

#include "launcher/app_data.h"
#include "launcher/runtime_abi.h"

namespace standin {

// Writes "runtime: <call>" to standard error when STANDIN_TRACE is set, so
// tests can check the order of the launcher's calls.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when STANDIN_FAULT names this fault.
bool FaultRequested(const char* fault);

// Records a broken rule; the process fails at NotifyShutdown.
void Violation(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Accounting of what the runtime hands out.
void ObjectCreated();
void ObjectDestroyed();
void StringCreated();
void StringFinished();
bool BlockAllocated(void* block);
bool BlockFreed(void* block);

void NotifyStartup();
void NotifyShutdown();

// File objects.
RuntimeObject* NewFile(const std::string& path);
const std::string& FilePath(const RuntimeObject* file);

// The text of a narrow or wide string container.
std::string ContainerText(const StringContainer* container);

// The frozen-table operations this runtime offers.
constexpr uint32_t kStringFlagsExpected = 2;
ResultCode StringInit(StringContainer* container, const char* text, uint32_t length, uint32_t flags);
ResultCode WideStringInit(StringContainer* container, const char16_t* text, uint32_t length,
                          uint32_t flags);
void StringFinish(StringContainer* container);
void WideStringFinish(StringContainer* container);
ResultCode NewFileFromPath(const StringContainer* path, uint32_t followLinks, RuntimeObject** out);

// What the launcher told the runtime before KRT_main, for KRT_main to show.
struct StartupReport {
  bool glibInitialised = false;
  std::string sliceWhileLoading = "(unset)";
  int timelineEvent = 0;
  uint64_t timelineStamp = 0;
  bool haveProbe78 = false, haveProbe79 = false;
  uint32_t probe78 = 0, probe79 = 0;
};
StartupReport& Report();

}  // namespace standin
