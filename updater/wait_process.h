// Waiting for the process that asked for the update (the application, which
// starts the updater and then exits) before any file changes.
#pragma once

#include <sys/types.h>

// Seconds waited by default, and the variable that overrides it.
constexpr int kDefaultWaitSeconds = 300;
constexpr const char* kWaitSecondsVariable = "ORR_UPDATER_WAIT_SECONDS";

// The wait bound from the environment: a whole number of seconds, else the
// default.
int wait_seconds_from_environment();

// Waits until process `pid` has exited, whether or not it is a child of the
// updater (a child is reaped). True once it is gone; false when it is still
// running after `seconds`.
bool wait_for_process(pid_t pid, int seconds);
