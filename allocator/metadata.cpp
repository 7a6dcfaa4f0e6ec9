// The allocator's own records: a bump allocator over chunks that are never
// given back, and the free list of extent nodes.
//
//   metadata_init, metadata_alloc, metadata_calloc, metadata_stats,
//   extent_node_get, extent_node_put
#include <cstring>

#include "allocator/internal.h"

namespace orrery::alloc {

Mutex metadata_lock;

namespace {

char* cursor;
char* limit;
size_t mapped_bytes;
size_t committed_bytes;
ExtentNode* free_nodes;

// A free node's first word holds the next free node.
ExtentNode*& next_free(ExtentNode* node) { return *reinterpret_cast<ExtentNode**>(node); }

}  // namespace

void metadata_init() {
  cursor = nullptr;
  limit = nullptr;
  mapped_bytes = 0;
  committed_bytes = 0;
  free_nodes = nullptr;
  create_lock(&metadata_lock);
}

void* metadata_alloc(size_t size) {
  if (size > SIZE_MAX - CHUNK_SIZE) return nullptr;
  size = round_up(size, METADATA_ROUNDING);
  LockGuard guard(&metadata_lock);
  if (cursor == nullptr || size > static_cast<size_t>(limit - cursor)) {
    size_t chunk_size = round_up(size, CHUNK_SIZE);
    // The rest of the old chunk is abandoned: metadata is never freed, and
    // the records that live there stay valid.
    char* chunk = static_cast<char*>(chunk_obtain(chunk_size, CHUNK_SIZE, true, false));
    if (chunk == nullptr) return nullptr;
    cursor = chunk;
    limit = chunk + chunk_size;
    mapped_bytes += chunk_size;
    committed_bytes += round_up(size, PAGE_SIZE);
  }
  void* result = cursor;
  cursor += size;
  return result;
}

// Metadata chunks are fresh mappings that are never given back or reused,
// so every byte metadata_alloc hands out reads as zero already; not writing
// them keeps the pages of large tables (the 64-bit registry's) untouched
// until they are used.
void* metadata_calloc(size_t size) { return metadata_alloc(size); }

MetadataStats metadata_stats() {
  LockGuard guard(&metadata_lock);
  return {mapped_bytes, committed_bytes};
}

ExtentNode* extent_node_get() {
  {
    LockGuard guard(&metadata_lock);
    if (free_nodes != nullptr) {
      ExtentNode* node = free_nodes;
      free_nodes = next_free(node);
      return node;
    }
  }
  return static_cast<ExtentNode*>(metadata_alloc(sizeof(ExtentNode)));
}

void extent_node_put(ExtentNode* node) {
  LockGuard guard(&metadata_lock);
  next_free(node) = free_nodes;
  free_nodes = node;
}

}  // namespace orrery::alloc
