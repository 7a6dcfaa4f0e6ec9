// Chunks: aligned address space from the kernel, and the recycling of
// returned chunks (kept mapped with their pages released) up to a limit.
//
//   recycle_init, chunk_obtain, chunk_release, recycled_bytes_now
#include <atomic>
#include <cstring>

#include "allocator/internal.h"

namespace orrery::alloc {

Mutex recycle_lock;

namespace {

ExtentSizeTree recycled_by_size;
ExtentAddressTree recycled_by_address;
std::atomic<size_t> recycled_bytes;

void record(ExtentNode* node) {
  recycled_by_size.insert(node);
  recycled_by_address.insert(node);
}

void forget(ExtentNode* node) {
  recycled_by_size.remove(node);
  recycled_by_address.remove(node);
}

// Takes size bytes at the given alignment from the smallest recorded range
// that can hold them. Null when none can; the range then stays recorded.
void* chunk_recycle(size_t size, size_t alignment, bool zero) {
  if (size > SIZE_MAX - (alignment - CHUNK_SIZE)) return nullptr;
  size_t need = size + alignment - CHUNK_SIZE;
  ExtentNode key{};
  key.size = need;
  key.address = 0;

  recycle_lock.lock();
  ExtentNode* node = recycled_by_size.lower_bound(&key);
  if (node == nullptr) {
    recycle_lock.unlock();
    return nullptr;
  }
  uintptr_t lead = round_up(node->address, alignment) - node->address;
  uintptr_t result = node->address + lead;
  size_t trail = node->size - lead - size;
  bool zeroed = node->zeroed;
  forget(node);

  if (lead != 0) {
    node->size = lead;
    record(node);
    node = nullptr;
  }
  if (trail != 0) {
    if (node == nullptr) {
      // extent_node_get takes metadata_lock, which is never taken under
      // recycle_lock.
      recycle_lock.unlock();
      node = extent_node_get();
      if (node == nullptr) {
        // The trail is lost to recycling, and the result goes back to it.
        recycled_bytes.fetch_sub(size + trail, std::memory_order_relaxed);
        chunk_release(reinterpret_cast<void*>(result), size);
        return nullptr;
      }
      recycle_lock.lock();
    }
    node->address = result + size;
    node->size = trail;
    node->zeroed = zeroed;
    record(node);
    node = nullptr;
  }
  recycled_bytes.fetch_sub(size, std::memory_order_relaxed);
  recycle_lock.unlock();

  if (node != nullptr) extent_node_put(node);
  if (zero && !zeroed) memset(reinterpret_cast<void*>(result), 0, size);
  return reinterpret_cast<void*>(result);
}

void* chunk_map(size_t size, size_t alignment) {
  char* result = static_cast<char*>(map_pages(size));
  if (result == nullptr) return nullptr;
  if ((reinterpret_cast<uintptr_t>(result) & (alignment - 1)) == 0) return result;

  unmap_pages(result, size);
  if (size > SIZE_MAX - alignment) return nullptr;
  size_t padded = size + alignment - PAGE_SIZE;
  char* mapping = static_cast<char*>(map_pages(padded));
  if (mapping == nullptr) return nullptr;
  result = reinterpret_cast<char*>(round_up(reinterpret_cast<uintptr_t>(mapping), alignment));
  size_t lead = static_cast<size_t>(result - mapping);
  size_t trail = padded - lead - size;
  if (lead != 0) unmap_pages(mapping, lead);
  if (trail != 0) unmap_pages(result + size, trail);
  return result;
}

}  // namespace

void recycle_init() {
  recycled_bytes.store(0, std::memory_order_relaxed);
  create_lock(&recycle_lock);
  recycled_by_size.init();
  recycled_by_address.init();
}

size_t recycled_bytes_now() { return recycled_bytes.load(std::memory_order_relaxed); }

void* chunk_obtain(size_t size, size_t alignment, bool for_metadata, bool zero) {
  void* result = nullptr;
  if (!for_metadata) result = chunk_recycle(size, alignment, zero);
  if (result == nullptr) result = chunk_map(size, alignment);
  if (result == nullptr) return nullptr;
  if (!for_metadata && registry_set(reinterpret_cast<uintptr_t>(result), result)) {
    chunk_release(result, size);
    return nullptr;
  }
  return result;
}

void chunk_release(void* chunk, size_t size) {
  uintptr_t address = reinterpret_cast<uintptr_t>(chunk);
  registry_set(address, nullptr);

  // An unlocked read only decides between recording and unmapping.
  size_t recorded = recycled_bytes.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (recorded >= RECYCLE_LIMIT) {
    unmap_pages(chunk, size);
    return;
  }
  bool unzeroed = release_pages(chunk, size);
  ExtentNode* spare = extent_node_get();
  ExtentNode* merged_away = nullptr;

  recycle_lock.lock();
  ExtentNode key{};
  key.address = address + size;
  ExtentNode* node = recycled_by_address.lower_bound(&key);
  if (node != nullptr && node->address == address + size) {
    // Forwards: the following range grows down; its place by address holds.
    recycled_by_size.remove(node);
    node->address = address;
    node->size += size;
    node->zeroed = node->zeroed && !unzeroed;
    recycled_by_size.insert(node);
  } else {
    if (spare == nullptr) {
      // The range stays mapped with its pages released, but unrecorded.
      recycle_lock.unlock();
      return;
    }
    node = spare;
    spare = nullptr;
    node->address = address;
    node->size = size;
    node->zeroed = !unzeroed;
    record(node);
  }

  ExtentNode* before = recycled_by_address.prev(node);
  if (before != nullptr && before->address + before->size == node->address) {
    forget(before);
    recycled_by_size.remove(node);
    node->address = before->address;
    node->size += before->size;
    node->zeroed = node->zeroed && before->zeroed;
    recycled_by_size.insert(node);
    merged_away = before;
  }
  recycled_bytes.fetch_add(size, std::memory_order_relaxed);
  recycle_lock.unlock();

  if (spare != nullptr) extent_node_put(spare);
  if (merged_away != nullptr) extent_node_put(merged_away);
}

}  // namespace orrery::alloc
