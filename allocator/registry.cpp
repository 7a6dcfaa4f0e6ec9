// Which chunks the allocator handed out: a radix table indexed by the bits of
// a chunk address above the chunk size. On 32-bit x86 one level of 4096 slots
// covers the address space; a 64-bit build walks two levels over the 48-bit
// user address space and creates interior tables on first use.
//
//   registry_create, registry_set, registry_lookup, registry_lock
#include <atomic>

#include "allocator/internal.h"

namespace orrery::alloc {

namespace {

#if UINTPTR_MAX == 0xFFFFFFFF
constexpr unsigned ADDRESS_BITS = 32;
constexpr unsigned LEVELS = 1;
#else
constexpr unsigned ADDRESS_BITS = 48;
constexpr unsigned LEVELS = 2;
#endif
constexpr unsigned KEY_BITS = ADDRESS_BITS - CHUNK_SHIFT;
constexpr unsigned BITS_PER_LEVEL = (KEY_BITS + LEVELS - 1) / LEVELS;
static_assert(UINTPTR_MAX != 0xFFFFFFFF || BITS_PER_LEVEL == 12);

using Slot = std::atomic<void*>;

struct ChunkRegistry {
  Mutex lock;
  Slot* root;
  unsigned levels;
  unsigned bits_per_level;
};

ChunkRegistry* registry;

// Bits of the key used at one level, from the top: the first level may use
// fewer when the key does not divide evenly.
unsigned level_bits(unsigned level) {
  unsigned used_below = (LEVELS - 1 - level) * BITS_PER_LEVEL;
  unsigned bits = KEY_BITS - used_below;
  return level == 0 ? bits : BITS_PER_LEVEL;
}

size_t level_index(uintptr_t key, unsigned level) {
  unsigned shift = (LEVELS - 1 - level) * BITS_PER_LEVEL;
  return (key >> shift) & ((uintptr_t{1} << level_bits(level)) - 1);
}

size_t table_bytes(unsigned level) { return sizeof(Slot) << level_bits(level); }

// Addresses beyond the covered space are never the allocator's.
bool key_of(uintptr_t address, uintptr_t* key) {
  if constexpr (ADDRESS_BITS < 8 * sizeof(uintptr_t)) {
    if (address >> ADDRESS_BITS != 0) return false;
  }
  *key = address >> CHUNK_SHIFT;
  return true;
}

}  // namespace

bool registry_create() {
  auto* record = static_cast<ChunkRegistry*>(metadata_calloc(sizeof(ChunkRegistry)));
  if (record == nullptr) return true;
  Slot* root = static_cast<Slot*>(metadata_calloc(table_bytes(0)));
  if (root == nullptr) return true;
  create_lock(&record->lock);
  record->root = root;
  record->levels = LEVELS;
  record->bits_per_level = BITS_PER_LEVEL;
  registry = record;
  return false;
}

Mutex* registry_lock() { return &registry->lock; }

bool registry_set(uintptr_t address, void* value) {
  uintptr_t key;
  if (!key_of(address, &key)) return true;
  Slot* table = registry->root;
  for (unsigned level = 0; level + 1 < LEVELS; ++level) {
    Slot& slot = table[level_index(key, level)];
    Slot* next = static_cast<Slot*>(slot.load(std::memory_order_acquire));
    if (next == nullptr) {
      if (value == nullptr) return false;
      // Allocated before locking: the registry lock is never held while
      // another allocator lock is taken. A table that loses the race is
      // abandoned, as all metadata is.
      Slot* fresh = static_cast<Slot*>(metadata_calloc(table_bytes(level + 1)));
      if (fresh == nullptr) return true;
      LockGuard guard(&registry->lock);
      next = static_cast<Slot*>(slot.load(std::memory_order_relaxed));
      if (next == nullptr) {
        slot.store(fresh, std::memory_order_release);
        next = fresh;
      }
    }
    table = next;
  }
  LockGuard guard(&registry->lock);
  table[level_index(key, LEVELS - 1)].store(value, std::memory_order_release);
  return false;
}

void* registry_lookup(uintptr_t address) {
  uintptr_t key;
  if (registry == nullptr || !key_of(address, &key)) return nullptr;
  Slot* table = registry->root;
  for (unsigned level = 0; level + 1 < LEVELS; ++level) {
    table = static_cast<Slot*>(table[level_index(key, level)].load(std::memory_order_acquire));
    if (table == nullptr) return nullptr;
  }
  return table[level_index(key, LEVELS - 1)].load(std::memory_order_acquire);
}

}  // namespace orrery::alloc
