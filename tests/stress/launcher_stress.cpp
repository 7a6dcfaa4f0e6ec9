// The allocator stress inside the launcher: a library listed in a test's
// dependentlibs.list, so the launcher loads it with the stand-in runtime and
// its malloc is the launcher's. The stress runs while the launcher loads the
// library, before the runtime's main: forking while the process exits would
// meet the C library's exit path, which drops the launcher's fork handlers.
// A failed check ends the process with status 3.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include "allocator/allocator.h"
#include "stress.h"

namespace {

__attribute__((constructor)) void run_stress() {
  stress::Config config;
  if (const char* seconds = getenv("STRESS_SECONDS")) config.seconds = atof(seconds);
  if (const char* threads = getenv("STRESS_THREADS")) config.threads = atoi(threads);
  if (const char* forks = getenv("STRESS_FORKS")) config.forks = atoi(forks);
  stress::Result result = stress::Run(config);

  // Bound by name: the launcher exports the allocator's statistics.
  unsigned arenas = 0;
  if (auto* stats_of = reinterpret_cast<void (*)(MallocStats*)>(dlsym(RTLD_DEFAULT, "jemalloc_stats"))) {
    MallocStats stats;
    stats_of(&stats);
    arenas = stats.arenas;
  } else {
    result.failures++;
  }
  stress::Print(config, result, arenas);
  if (result.failures != 0 || result.forks != config.forks) _exit(3);
}

}  // namespace
