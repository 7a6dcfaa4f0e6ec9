// The standard allocation functions, exported under their standard names so
// that they take the place of the C library's in the whole process.
//
//   malloc, calloc, free, realloc, memalign, posix_memalign, aligned_alloc,
//   valloc, malloc_usable_size, malloc_good_size, strdup, strndup
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "allocator/allocator.h"
#include "allocator/internal.h"
#include "allocator/tcache.h"

using namespace orrery::alloc;

namespace {

inline bool is_huge(const void* pointer) { return (reinterpret_cast<uintptr_t>(pointer) & CHUNK_MASK) == 0; }

// Large requests: the thread's cache, then its arena.
__attribute__((noinline)) void* large_route(size_t size, bool zero) {
  size = round_up(size, PAGE_SIZE);
  if (void* run = large_cache_allocate(size, zero)) return run;
  return large_cache_refill(size, zero);
}

// Small requests come from the thread's cache, inlined into the callers.
__attribute__((always_inline)) inline void* arena_route(size_t size, bool zero) {
  if (__builtin_expect(size <= SUBPAGE_MAX, 1)) return cache_allocate(size, zero);
  return large_route(size, zero);
}

// Any size, 0 included (it takes the smallest class).
inline void* route(size_t size, bool zero) {
  if (size <= LARGE_MAX) return arena_route(size, zero);
  return huge_allocate(size, CHUNK_SIZE, zero);
}

void poison_tail(void* pointer, size_t size, size_t old_size) {
  if (size < old_size) memset(static_cast<char*>(pointer) + size, POISON_BYTE, old_size - size);
}

// Large blocks shrink from the end or grow into a free run right after them.
bool resize_large_in_place(void* pointer, size_t size, size_t old_size) {
  size_t new_size = round_up(size, PAGE_SIZE);
  if (new_size == old_size) return true;
  ArenaChunk* chunk = chunk_of(pointer);
  Arena* arena = chunk->arena;
  check(arena->magic == ARENA_MAGIC);
  size_t first = page_index(chunk, pointer);
  if (new_size < old_size) {
    poison_tail(pointer, size, old_size);
    LockGuard guard(&arena->lock);
    run_trim_tail(arena, chunk, pointer, old_size, new_size, true);
    arena->stats.large_allocated -= old_size - new_size;
    return true;
  }
  check(upper_bits(chunk->page_map[first].bits) == old_size);
  size_t grow = new_size - old_size;
  size_t next = first + (old_size >> PAGE_SHIFT);
  LockGuard guard(&arena->lock);
  if (next >= PAGES_PER_CHUNK) return false;
  size_t next_bits = chunk->page_map[next].bits;
  if ((next_bits & ALLOCATED) || upper_bits(next_bits) < grow) return false;
  run_carve(arena, static_cast<char*>(pointer) + old_size, grow, true, false);
  chunk->page_map[first].bits = new_size | LARGE | ALLOCATED;
  chunk->page_map[next].bits = LARGE | ALLOCATED;
  arena->stats.large_allocated += grow;
  return true;
}

// Keeps the block when its class or run can hold size; otherwise false.
bool realloc_in_place(void* pointer, size_t size, size_t old_size) {
  if (size > LARGE_MAX) {
    return old_size > LARGE_MAX && huge_resize_in_place(pointer, old_size, size);
  }
  if (size <= SUBPAGE_MAX && old_size <= SUBPAGE_MAX) {
    if (small_class(size).size != old_size) return false;
    poison_tail(pointer, size, old_size);
    return true;
  }
  if (size > SUBPAGE_MAX && old_size > SUBPAGE_MAX && old_size <= LARGE_MAX) {
    if (!resize_large_in_place(pointer, size, old_size)) return false;
    if (round_up(size, PAGE_SIZE) == old_size) poison_tail(pointer, size, old_size);
    return true;
  }
  return false;
}

// malloc() before the allocator is initialized, and of large and huge sizes.
__attribute__((noinline)) void* malloc_slow(size_t size) {
  if (allocator_init()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* result = route(size, false);
  if (result == nullptr) errno = ENOMEM;
  return result;
}

// malloc() of a small size, once initialized, when the current slot cannot
// serve it.
__attribute__((noinline)) void* malloc_small_slow(size_t size) {
  void* result = cache_allocate_slow(size, false);
  if (result == nullptr) errno = ENOMEM;
  return result;
}

}  // namespace

extern "C" {

// A small size from the current slot of the thread's cache calls nothing;
// everything else ends in a tail call.
void* malloc(size_t size) noexcept {
  if (__builtin_expect(size <= SUBPAGE_MAX, 1) && allocator_initialized.load(std::memory_order_acquire)) {
    if (CacheBin* bin = cache_ready_slot(size)) return cache_take(bin, false);
    return malloc_small_slow(size);
  }
  return malloc_slow(size);
}

void* calloc(size_t count, size_t size) noexcept {
  if (allocator_init()) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t product;
  if (count == 0 || size == 0) {
    product = 1;
  } else if (__builtin_mul_overflow(count, size, &product)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* result = route(product, true);
  if (result == nullptr) errno = ENOMEM;
  return result;
}

void free(void* pointer) noexcept {
  if (pointer == nullptr) return;
  size_t offset = reinterpret_cast<uintptr_t>(pointer) & CHUNK_MASK;
  if (offset != 0) {
    arena_free(pointer, offset);
  } else {
    huge_deallocate(pointer);
  }
}

void* realloc(void* pointer, size_t size) noexcept {
  if (size == 0) size = 1;
  if (pointer == nullptr) return malloc(size);
  size_t old_size = is_huge(pointer) ? huge_size_of(pointer) : region_size_of(pointer);
  if (realloc_in_place(pointer, size, old_size)) return pointer;

  void* moved = size <= LARGE_MAX ? arena_route(size, false) : huge_allocate(size, CHUNK_SIZE, false);
  if (moved == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(moved, pointer, size < old_size ? size : old_size);
  free(pointer);
  return moved;
}

void* memalign(size_t alignment, size_t size) noexcept {
  if (allocator_init()) return nullptr;
  // Every rounding below needs a power of two; anything else would make the
  // run arithmetic wrap, so it is refused as posix_memalign refuses it.
  if (alignment & (alignment - 1)) {
    errno = EINVAL;
    return nullptr;
  }
  if (size == 0) size = 1;
  if (alignment < 4) alignment = 4;
  if (size > SIZE_MAX - (alignment - 1)) return nullptr;
  size_t ceiling = round_up(size, alignment);
  if (ceiling <= PAGE_SIZE || (ceiling <= LARGE_MAX && alignment <= PAGE_SIZE)) {
    // The class of ceiling is a multiple of alignment, and so aligned to it.
    return arena_route(ceiling, false);
  }
  if (size > SIZE_MAX - PAGE_MASK) return nullptr;
  size = round_up(size, PAGE_SIZE);
  alignment = round_up(alignment, PAGE_SIZE);
  if (size > SIZE_MAX - alignment) return nullptr;
  // The most that aligning inside a page-aligned run can cost.
  size_t run_size = size >= alignment ? size + alignment - PAGE_SIZE : 2 * alignment - PAGE_SIZE;
  if (alignment <= SIZE_MAX / 2 && run_size <= LARGE_MAX) {
    return arena_aligned_allocate(pick_arena(), alignment, size, run_size);
  }
  return huge_allocate(size, alignment < CHUNK_SIZE ? CHUNK_SIZE : alignment, false);
}

int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
  if (alignment < 4 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  // Alignment 0 has no remainder to test; it is refused like any other
  // alignment that is not a power of two.
  if (alignment == 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (size % alignment != 0) return nullptr;
  return memalign(alignment, size);
}

void* valloc(size_t size) noexcept { return memalign(PAGE_SIZE, size); }

size_t malloc_usable_size(void* pointer) noexcept {
  uintptr_t chunk = reinterpret_cast<uintptr_t>(pointer) & ~CHUNK_MASK;
  if (chunk == 0 || !allocator_initialized.load(std::memory_order_acquire)) return 0;
  if (registry_lookup(chunk) == nullptr) return 0;
  if (!is_huge(pointer)) {
    Arena* arena = reinterpret_cast<ArenaChunk*>(chunk)->arena;
    check(arena->magic == ARENA_MAGIC);
    return region_size_of(pointer);
  }
  ExtentNode* node = huge_lookup(pointer);
  return node != nullptr ? node->size : 0;
}

size_t malloc_good_size(size_t size) {
  if (size <= SUBPAGE_MAX) return small_class(size).size;
  if (size > SIZE_MAX - PAGE_MASK) return size;
  return round_up(size, PAGE_SIZE);
}

char* strndup(const char* text, size_t n) noexcept {
  // n + 1 would wrap to 0: no block could hold the terminator.
  if (n == SIZE_MAX) {
    errno = ENOMEM;
    return nullptr;
  }
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return nullptr;
  strncpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

char* strdup(const char* text) noexcept { return strndup(text, strlen(text)); }

}  // extern "C"
