// The allocator stress as a program of its own, with the allocator as its
// malloc: alloc_stress [SECONDS [THREADS [FORKS]]]. The arena count comes
// from MALLOC_OPTIONS ("NNN" gives eight; STRESS_ARENAS says how many the
// run must have had). Exit status 0 only when every check held.
#include <stdlib.h>

#include "allocator/allocator.h"
#include "stress.h"

int main(int argc, char** argv) {
  stress::Config config;
  if (argc > 1) config.seconds = atof(argv[1]);
  if (argc > 2) config.threads = atoi(argv[2]);
  if (argc > 3) config.forks = atoi(argv[3]);
  if (const char* seed = getenv("STRESS_SEED")) config.seed = strtoull(seed, nullptr, 10);

  const stress::Result result = stress::Run(config);
  MallocStats stats;
  jemalloc_stats(&stats);
  stress::Print(config, result, stats.arenas);
  bool ok = result.failures == 0 && result.forks == config.forks && result.operations > 0;
  // The arena count the options asked for, so a run meant for several
  // arenas cannot quietly run on one.
  if (const char* arenas = getenv("STRESS_ARENAS")) ok = ok && stats.arenas == unsigned(atoi(arenas));
  return ok ? 0 : 1;
}
