// The support library's unrecoverable stop.
#pragma once

namespace orrery::detail {

// Site codes stored to address 0, so a crash report tells the sites apart.
enum FatalSite : int {
  kFatalClockUnreadable = 181,
  kFatalPoisonUnavailable = 196,
  kFatalUptimeThread = 296,
};

// Stores the site code to address 0, which faults; should that return,
// calls abort(), which in the launcher is the allocator's replacement.
[[noreturn]] void FatalStop(FatalSite site);

}  // namespace orrery::detail
