// The launcher's start-up steps, from its own path to KRT_main.
#pragma once

#include "launcher/result_code.h"
#include "launcher/runtime_abi.h"

// Canonical path of the launcher: argv[0] resolved, else searched in PATH.
ResultCode FindExecutablePath(const char* argv0, char (&result)[kPathBufferSize]);

// Finds libzek.so beside the launcher, loads and binds the runtime and
// makes the runtime's object for the launcher's directory.
ResultCode LocateRuntime(const char* argv0, RuntimeObject** runtimeDirectory);

// The runtime's file object for the launcher itself (links followed).
ResultCode GetExecutableFile(const char* argv0, RuntimeObject** file);

// Chooses the application and runs KRT_main; takes over the reference of
// `runtimeDirectory`. Returns the exit status.
int RunApplication(int argc, char** argv, RuntimeObject* runtimeDirectory);
