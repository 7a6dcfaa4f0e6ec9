// A runtime-side library for the launcher test: loaded by the launcher from
// dependentlibs.list, it allocates and frees through the names the launcher
// exports and reports on standard error.
#include <dlfcn.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "allocator/allocator.h"

namespace {

int failures;
int checks;

// A failed check is counted and reported but does not stop the probe, so one run shows all the
// failures.
void expect(bool condition, const char* what) {
  ++checks;
  if (condition) return;
  ++failures;
  fprintf(stderr, "allocator probe: failed: %s\n", what);
}

bool poisoned(const void* block, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0xE5) return false;
  }
  return true;
}

// Asks the dynamic linker which loaded object contains the address and compares the last part of
// its path, so the directory does not matter.
bool defined_by_launcher(void* function) {
  Dl_info info;
  if (dladdr(function, &info) == 0 || info.dli_fname == nullptr) return false;
  const char* name = strrchr(info.dli_fname, '/');
  return strcmp(name != nullptr ? name + 1 : info.dli_fname, "launcher") == 0;
}

// Runs while the library is being loaded, without a call from the launcher.
__attribute__((constructor)) void probe_allocator() {
  expect(defined_by_launcher(reinterpret_cast<void*>(&malloc)), "malloc is the launcher's");
  expect(defined_by_launcher(reinterpret_cast<void*>(&free)), "free is the launcher's");
  expect(defined_by_launcher(dlsym(RTLD_DEFAULT, "jemalloc_stats")), "jemalloc_stats is the launcher's");

  MallocStats before;
  jemalloc_stats(&before);
  expect(before.arenas >= 1, "the launcher's allocator is initialised before the runtime loads");

  // Runtime allocates, the launcher's code sees and frees it.
  char* block = static_cast<char*>(malloc(100));
  expect(malloc_usable_size(block) == 112, "class size of a runtime allocation");
  memset(block, 1, 100);
  // 5000 bytes are beyond the small classes and round up to two pages, 8192. Byte 99, the last one
  // written, shows that the contents moved along.
  char* grown = static_cast<char*>(orr_xrealloc(block, 5000));
  expect(grown[99] == 1 && orr_malloc_usable_size(grown) == 8192, "launcher reallocates a runtime block");
  MallocStats during;
  jemalloc_stats(&during);
  // At least, not exactly, since other allocations may happen between the two readings.
  expect(during.allocated >= before.allocated + 8192, "statistics count the runtime's blocks");
  free(grown);
  expect(poisoned(grown, 8192), "a freed large block is poisoned");

  // The launcher's code allocates, the runtime frees.
  char* copy = orr_xstrdup("across the boundary");
  // The text has 19 characters and a terminator; 20 bytes fall into the 32-byte class.
  expect(strcmp(copy, "across the boundary") == 0 && malloc_usable_size(copy) == 32, "launcher copy");
  // Its 19 bytes fall into the same class as the copy.
  char* neighbour = orr_xstrdup("keeps the run live");
  free(copy);
  expect(poisoned(copy, 32), "a freed small block is poisoned");
  free(neighbour);

  void* aligned = nullptr;
  // Ten bytes with an alignment above the page size take a whole page.
  expect(posix_memalign(&aligned, 8192, 10) == 0 && (reinterpret_cast<uintptr_t>(aligned) & 8191) == 0 &&
             malloc_usable_size(aligned) == 4096,
         "posix_memalign through the export");
  free(aligned);
  char* huge = static_cast<char*>(calloc(3, 1 << 20));
  expect(huge != nullptr && huge[3 * (1 << 20) - 1] == 0 && malloc_usable_size(huge) == 3u << 20, "huge calloc");
  free(huge);

  // Printed on full success alone, with the number of checks that ran.
  if (failures == 0) fprintf(stderr, "allocator probe: %d checks passed\n", checks);
}

}  // namespace
