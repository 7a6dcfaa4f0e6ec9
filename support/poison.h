// The poison value: an address inside a page that can be neither read nor
// written, so that a pointer holding it faults at once when used.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
extern uintptr_t gOrreryPoisonValue;
extern uintptr_t gOrreryPoisonBase;
extern uintptr_t gOrreryPoisonSize;
void orrPoisonValueInit();
}

namespace orrery::detail {

constexpr uintptr_t kPoisonPreferredAddress = 0xF0DEAFFF;

// The system calls of the reservation, so that every placement outcome can be
// reproduced. `map` returns MAP_FAILED or the page; `probe` is madvise.
struct PoisonSystem {
  void* (*map)(void* hint, size_t size);
  int (*probe)(void* page, size_t size);
  int (*unmap)(void* page, size_t size);
};
extern const PoisonSystem kPoisonSystem;

// Base of an inaccessible page of `size` bytes, preferring `candidate`;
// 0 when none can be had.
uintptr_t ReservePoisonPage(const PoisonSystem& system, uintptr_t candidate, size_t size);

void PoisonValueInitWith(const PoisonSystem& system, size_t pageSize);

}  // namespace orrery::detail
