// Loading of the runtime libraries listed in dependentlibs.list.
#pragma once

#include "launcher/result_code.h"
#include "launcher/runtime_abi.h"

// Turns on read-ahead for the libraries loaded after it.
void EnableReadAhead();

// Loads the runtime libraries beside `runtimePath` (null: "libzek.so"),
// has the runtime fill the frozen function table and initialise GLib.
ResultCode StartGlue(const char* runtimePath);

// Loads every library of the list; returns OC_GetFrozenFunctions of the
// library loaded last, or null with everything unloaded again.
OC_GetFrozenFunctionsFn OCTAGlueLoad(const char* runtimePath);

// Closes the loaded libraries, newest first.
void UnloadDependentLibs();

// The handle of the library loaded last, or null.
void* LastLoadedLibrary();
