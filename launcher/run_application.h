// Choosing the application to run and handing it to the runtime.
#pragma once

#include "launcher/runtime_abi.h"

// Chooses the application and runs KRT_main; takes over the reference of
// `runtimeDirectory`. Returns the exit status.
int RunApplication(int argc, char** argv, RuntimeObject* runtimeDirectory);
