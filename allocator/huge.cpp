// Huge allocations: requests above LARGE_MAX, each on chunks of its own,
// recorded by address in the huge tree.
//
//   huge_init, huge_allocate, huge_deallocate, huge_lookup, huge_size_of,
//   huge_resize_in_place, huge_stats
#include <cstring>

#include "allocator/internal.h"

namespace orrery::alloc {

Mutex huge_lock;

namespace {

ExtentAddressTree huge_tree;
HugeStats stats;

// The chunks of the last few huge allocations freed stay mapped, with their
// pages and still registered, for the next huge request of the same chunk
// count: giving them back and taking fresh ones would fault every page in
// again. They count as neither allocated nor mapped (like recycled address
// space), and jemalloc_free_dirty_pages gives them back. Guarded by
// huge_lock; the oldest goes first when room is needed.
// A request takes only a range of its own chunk count, so a program that
// frees huge blocks of a few sizes in turn finds its size only when the
// kept ranges span them all: with blocks of 1, 2 and 4 MiB freed at random,
// eight ranges in 16 MiB served too few requests, and every miss faulted
// its pages in again (the benchmarks' LargeAndHuge ran at 1.9 times
// glibc's time; with sixteen in 32 MiB, 0.6).
constexpr unsigned KEPT_RANGES = 16;
constexpr size_t KEPT_BYTES = size_t{32} << 20;
uintptr_t kept_address[KEPT_RANGES];
size_t kept_size[KEPT_RANGES];
unsigned kept_count;
size_t kept_bytes;

void forget_kept(unsigned i) {
  kept_bytes -= kept_size[i];
  for (unsigned j = i + 1; j < kept_count; ++j) {
    kept_address[j - 1] = kept_address[j];
    kept_size[j - 1] = kept_size[j];
  }
  kept_count -= 1;
}

// huge_lock held: a kept range of exactly chunk_size bytes at the alignment.
void* take_kept(size_t chunk_size, size_t alignment) {
  for (unsigned i = kept_count; i-- > 0;) {
    if (kept_size[i] == chunk_size && (kept_address[i] & (alignment - 1)) == 0) {
      void* result = reinterpret_cast<void*>(kept_address[i]);
      forget_kept(i);
      return result;
    }
  }
  return nullptr;
}

ExtentNode* find_locked(void* pointer) {
  ExtentNode key{};
  key.address = reinterpret_cast<uintptr_t>(pointer);
  return huge_tree.search(&key);
}

}  // namespace

void huge_init() {
  create_lock(&huge_lock);
  huge_tree.init();
  stats = HugeStats{};
  kept_count = 0;
  kept_bytes = 0;
}

void huge_release_kept() {
  uintptr_t address[KEPT_RANGES];
  size_t size[KEPT_RANGES];
  unsigned count;
  {
    LockGuard guard(&huge_lock);
    count = kept_count;
    for (unsigned i = 0; i < count; ++i) {
      address[i] = kept_address[i];
      size[i] = kept_size[i];
    }
    kept_count = 0;
    kept_bytes = 0;
  }
  for (unsigned i = 0; i < count; ++i) chunk_release(reinterpret_cast<void*>(address[i]), size[i]);
}

void* huge_allocate(size_t size, size_t alignment, bool zero) {
  if (size > SIZE_MAX - CHUNK_MASK) return nullptr;
  size_t chunk_size = round_up(size, CHUNK_SIZE);
  ExtentNode* node = extent_node_get();
  if (node == nullptr) return nullptr;
  void* result;
  {
    LockGuard guard(&huge_lock);
    result = take_kept(chunk_size, alignment);
  }
  if (result != nullptr) {
    // Kept chunks hold what their last allocation left there.
    if (zero) memset(result, 0, size);
  } else {
    result = chunk_obtain(chunk_size, alignment, false, zero);
  }
  if (result == nullptr) {
    extent_node_put(node);
    return nullptr;
  }
  node->address = reinterpret_cast<uintptr_t>(result);
  node->size = round_up(size, PAGE_SIZE);

  LockGuard guard(&huge_lock);
  huge_tree.insert(node);
  stats.nmalloc += 1;
  stats.allocated += node->size;
  stats.mapped += chunk_size;
  return result;
}

void huge_deallocate(void* pointer) {
  ExtentNode* node;
  {
    LockGuard guard(&huge_lock);
    node = find_locked(pointer);
    check(node != nullptr);
    huge_tree.remove(node);
    stats.ndalloc += 1;
    stats.allocated -= node->size;
    stats.mapped -= round_up(node->size, CHUNK_SIZE);
  }
  // Freed huge memory is not poisoned: its pages are kept for the next huge
  // request, or go back to the system.
  uintptr_t address = node->address;
  size_t chunk_size = round_up(node->size, CHUNK_SIZE);
  extent_node_put(node);
  uintptr_t evicted_address[KEPT_RANGES];
  size_t evicted_size[KEPT_RANGES];
  unsigned evicted = 0;
  bool kept = false;
  if (chunk_size <= KEPT_BYTES) {
    LockGuard guard(&huge_lock);
    while (kept_count == KEPT_RANGES || kept_bytes + chunk_size > KEPT_BYTES) {
      evicted_address[evicted] = kept_address[0];
      evicted_size[evicted] = kept_size[0];
      evicted += 1;
      forget_kept(0);
    }
    kept_address[kept_count] = address;
    kept_size[kept_count] = chunk_size;
    kept_count += 1;
    kept_bytes += chunk_size;
    kept = true;
  }
  for (unsigned i = 0; i < evicted; ++i) chunk_release(reinterpret_cast<void*>(evicted_address[i]), evicted_size[i]);
  if (!kept) chunk_release(reinterpret_cast<void*>(address), chunk_size);
}

ExtentNode* huge_lookup(void* pointer) {
  LockGuard guard(&huge_lock);
  return find_locked(pointer);
}

size_t huge_size_of(void* pointer) {
  LockGuard guard(&huge_lock);
  ExtentNode* node = find_locked(pointer);
  check(node != nullptr);
  return node->size;
}

bool huge_resize_in_place(void* pointer, size_t old_size, size_t new_size) {
  if (new_size > SIZE_MAX - CHUNK_MASK) return false;
  if (round_up(old_size, CHUNK_SIZE) != round_up(new_size, CHUNK_SIZE)) return false;
  if (new_size < old_size) memset(static_cast<char*>(pointer) + new_size, POISON_BYTE, old_size - new_size);
  size_t rounded = round_up(new_size, PAGE_SIZE);
  if (rounded > old_size) {
    LockGuard guard(&huge_lock);
    ExtentNode* node = find_locked(pointer);
    check(node != nullptr);
    stats.allocated += rounded - node->size;
    node->size = rounded;
  }
  return true;
}

HugeStats huge_stats() {
  LockGuard guard(&huge_lock);
  return stats;
}

}  // namespace orrery::alloc
