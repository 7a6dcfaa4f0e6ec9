// The launcher's own canonical path.
#pragma once

#include "launcher/result_code.h"
#include "launcher/runtime_abi.h"

// Canonical path of the launcher: argv[0] resolved, else searched in PATH.
ResultCode FindExecutablePath(const char* argv0, char (&result)[kPathBufferSize]);
