#include "support/fatal_stop.h"

#include <cstdlib>

namespace orrery::detail {

// Read through a volatile pointer so the compiler can neither prove the
// store faults (and replace it with a trap that loses the site code) nor
// drop it.
static int* volatile gFaultAddress = nullptr;

void FatalStop(FatalSite site) {
  *gFaultAddress = site;
  abort();
}

}  // namespace orrery::detail
