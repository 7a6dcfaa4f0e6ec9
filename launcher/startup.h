// Finding, loading and binding the runtime beside the launcher.
#pragma once

#include "launcher/result_code.h"
#include "launcher/runtime_abi.h"

// Finds libzek.so beside the launcher, loads and binds the runtime and
// makes the runtime's object for the launcher's directory.
ResultCode LocateRuntime(const char* argv0, RuntimeObject** runtimeDirectory);

// The runtime's file object for the launcher itself (links followed).
ResultCode GetExecutableFile(const char* argv0, RuntimeObject** file);
