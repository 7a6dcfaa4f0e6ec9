// Start-up of the support library before main.
//
// One constructor runs both steps, so their order does not depend on the
// order in which the linker places translation units. It runs ahead of the
// ordinary static constructors of the launcher, so any of them may already
// use the flags and the clock resolution.
#include "support/cpu_features.h"
#include "support/time_stamp_internal.h"

namespace orrery::detail {

[[gnu::constructor(101)]] static void SupportStaticInit() {
  DetectCpuFeatures(kProcessorCpuid);
  TimeStampStaticInit();
}

}  // namespace orrery::detail
