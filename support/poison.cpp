// Reservation of the poison page.
#include "support/poison.h"

#include <sys/mman.h>
#include <unistd.h>

#include "support/fatal_stop.h"

extern "C" {
uintptr_t gOrreryPoisonValue;
uintptr_t gOrreryPoisonBase;
uintptr_t gOrreryPoisonSize;
}

namespace orrery::detail {

namespace {

void* MapInaccessible(void* hint, size_t size) {
  return mmap(hint, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

int ProbeMapped(void* page, size_t size) { return madvise(page, size, MADV_NORMAL); }

}  // namespace

const PoisonSystem kPoisonSystem = {MapInaccessible, ProbeMapped, munmap};

uintptr_t ReservePoisonPage(const PoisonSystem& system, uintptr_t candidate, size_t size) {
  void* page = system.map(reinterpret_cast<void*>(candidate), size);
  if (page != MAP_FAILED && reinterpret_cast<uintptr_t>(page) == candidate) return candidate;
  // madvise fails only where nothing is mapped: then the candidate already
  // faults on every access and needs no page of its own.
  if (system.probe(reinterpret_cast<void*>(candidate), size) != 0) {
    if (page != MAP_FAILED) system.unmap(page, size);
    return candidate;
  }
  if (page == MAP_FAILED) page = system.map(nullptr, size);
  if (page == MAP_FAILED) return 0;
  return reinterpret_cast<uintptr_t>(page);
}

void PoisonValueInitWith(const PoisonSystem& system, size_t pageSize) {
  gOrreryPoisonSize = pageSize;
  uintptr_t candidate = kPoisonPreferredAddress & -uintptr_t(pageSize);
  uintptr_t base = ReservePoisonPage(system, candidate, pageSize);
  if (base == 0) FatalStop(kFatalPoisonUnavailable);
  gOrreryPoisonBase = base;
  // Odd and mid-page, so the value and small offsets either side all fault.
  if (pageSize != 0) gOrreryPoisonValue = base + pageSize / 2 - 1;
}

}  // namespace orrery::detail

void orrPoisonValueInit() {
  orrery::detail::PoisonValueInitWith(orrery::detail::kPoisonSystem, size_t(sysconf(_SC_PAGESIZE)));
}
