// The application description handed to KRT_main. The runtime reads it by
// field position and learns from `size` how many fields it has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/runtime_abi.h"

struct AppData {
  uint32_t size;
  RuntimeObject* directory;
  const char* vendor;
  const char* name;
  const char* lowerName;
  const char* version;
  const char* buildId;
  const char* appId;
  const char* extraString1;
  uint32_t flags;
  RuntimeObject* runtimeDirectory;
  const char* minVersion;
  const char* maxVersion;
  const char* extraString2;
  const char* extraString3;
  const char* extraString4;
};

#if defined(__i386__)
static_assert(sizeof(AppData) == 64);
static_assert(offsetof(AppData, flags) == 36);
static_assert(offsetof(AppData, runtimeDirectory) == 40);
static_assert(offsetof(AppData, minVersion) == 44);
static_assert(offsetof(AppData, extraString2) == 52);
static_assert(offsetof(AppData, extraString4) == 60);
#endif

// The record built into the launcher: constant, never handed out itself.
extern const AppData kBuiltinAppData;

// Fills `dest` with a working copy of `source` whose strings are owned by
// the copy (allocated with RuntimeAlloc) and whose objects carry a reference.
void CopyAppData(AppData* dest, const AppData* source);

// Frees what a working copy owns and leaves every field null; a second call
// does nothing.
void FreeAppDataCopy(AppData* record);
