#include "support/fatal_stop.h"

#include <cstdlib>

namespace orrery::detail {

// Read through a volatile pointer so the compiler can neither prove the
// store faults (and replace it with a trap that loses the site code) nor
// drop it.
static int* volatile gFaultAddress = nullptr;

// The store faults on purpose: the null check of the undefined-behaviour
// sanitizer must not report it.
__attribute__((no_sanitize("null"))) void FatalStop(FatalSite site) {
  *gFaultAddress = site;
  abort();
}

}  // namespace orrery::detail
