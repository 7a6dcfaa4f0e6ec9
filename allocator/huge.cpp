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
}

void* huge_allocate(size_t size, size_t alignment, bool zero) {
  if (size > SIZE_MAX - CHUNK_MASK) return nullptr;
  size_t chunk_size = round_up(size, CHUNK_SIZE);
  ExtentNode* node = extent_node_get();
  if (node == nullptr) return nullptr;
  void* result = chunk_obtain(chunk_size, alignment, false, zero);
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
  // Freed huge memory is not poisoned: its pages go back to the system.
  chunk_release(reinterpret_cast<void*>(node->address), round_up(node->size, CHUNK_SIZE));
  extent_node_put(node);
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
