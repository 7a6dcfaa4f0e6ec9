// Arenas: the table, the choice of arena per thread, arena creation, and the
// arena-level allocation paths (small ones continue in bins.cpp, runs in
// runs.cpp).
//
//   arenas_init, arena_create, pick_arena, set_thread_arena, arena_allocate,
//   large_run_allocate, arena_deallocate, arena_aligned_allocate,
//   region_size_of
#include <cstring>

#include "allocator/internal.h"
#include "allocator/tcache.h"

namespace orrery::alloc {

// Gives each thread an arena on first need and splits requests by size: those up to SUBPAGE_MAX go
// to the bins, larger ones become page runs. A free finds its arena through the chunk header, and
// its kind and size through the page map. Large paths change runs and counters together under the
// arena's lock. Small paths start without it, because a bin's lock is taken before the arena's.
// arenas_init must succeed before pick_arena can be used.
size_t arena_count;
Arena** arena_table;
Mutex arena_table_lock;

namespace {

size_t next_arena_index;

// initial-exec: the allocator may live in a preloaded library, and the
// general TLS model could call back into malloc on first access.
__attribute__((tls_model("initial-exec"))) __thread Arena* thread_arena;

Arena* checked_arena(ArenaChunk* chunk) {
  Arena* arena = chunk->arena;
  check(arena != nullptr && arena->magic == ARENA_MAGIC);
  return arena;
}

void* large_allocate(Arena* arena, size_t size, bool zero) {
  // The page map keeps flags in the low 12 bits of a size, so sizes must be whole pages: 2049
  // becomes 4096.
  size = round_up(size, PAGE_SIZE);
  LockGuard guard(&arena->lock);
  return large_run_allocate(arena, size, zero);
}

}  // namespace

void* large_run_allocate(Arena* arena, size_t size, bool zero) {
  void* run = run_obtain(arena, size, true, zero);
  if (run == nullptr) return nullptr;
  arena->stats.large_nmalloc += 1;
  arena->stats.large_allocated += size;
  return run;
}

bool arenas_init(int32_t count_shift) {
  size_t count = 1;
  // A shift of 3 gives 8 arenas, zero or less gives one, and 18 or more stops at the maximum,
  // which also keeps the shift within range.
  if (count_shift > 0) count = count_shift >= 18 ? ARENA_COUNT_MAX : size_t{1} << count_shift;
  arena_count = count;
  next_arena_index = 0;
  arena_table = static_cast<Arena**>(metadata_alloc(count * sizeof(Arena*)));
  if (arena_table == nullptr) return true;
  for (size_t i = 0; i < count; ++i) arena_table[i] = nullptr;
  // Slot 0 must exist from the start, since a later arena_create that fails returns it. Other
  // slots stay null until pick_arena reaches them.
  if (arena_create(0) == nullptr || arena_table[0] == nullptr) return true;
  thread_arena = arena_table[0];
  create_lock(&arena_table_lock);
  return false;
}

Arena* arena_create(size_t index) {
  auto* arena = static_cast<Arena*>(metadata_alloc(sizeof(Arena)));
  if (arena == nullptr || create_lock(&arena->lock)) {
    _malloc_message("<jemalloc>", ": (malloc) Error initializing arena\n", "", "");
    if (options.abort_on_error) fatal_stop();
    // The slot stays empty and is tried again when the round robin returns.
    return arena_table[0];
  }
  arena->stats = ArenaStats{};
  arena->dirty_chunks.init();
  arena->available_runs.init();
  arena->spare_chunk = nullptr;
  arena->dirty_pages = 0;
  bins_setup(arena);
  arena->magic = ARENA_MAGIC;
  arena_table[index] = arena;
  return arena;
}

Arena* pick_arena() {
  Arena* arena = thread_arena;
  if (__builtin_expect(arena != nullptr, 1)) return arena;
  if (arena_count == 1) {
    arena = arena_table[0];
  } else {
    LockGuard guard(&arena_table_lock);
    arena = arena_table[next_arena_index];
    if (arena == nullptr) arena = arena_create(next_arena_index);
    // Advances even when creation failed and the thread shares arena 0; with 4 arenas, index 3
    // wraps to 0.
    next_arena_index = (next_arena_index + 1) % arena_count;
  }
  check(arena != nullptr);
  thread_arena = arena;
  return arena;
}

void set_thread_arena(Arena* arena) { thread_arena = arena; }

void* arena_allocate(Arena* arena, size_t size, bool zero) {
  if (size <= SUBPAGE_MAX) return small_allocate(arena, size, zero);
  return large_allocate(arena, size, zero);
}

// The offset is the pointer's distance from its chunk's start, so subtracting it must give the
// chunk header.
void arena_deallocate(void* pointer, size_t offset) {
  auto* chunk = reinterpret_cast<ArenaChunk*>(static_cast<char*>(pointer) - offset);
  Arena* arena = checked_arena(chunk);
  PageMapEntry* entry = &chunk->page_map[offset >> PAGE_SHIFT];
  size_t bits = relaxed_load(&entry->bits);
  check(bits & ALLOCATED);
  if (!(bits & LARGE)) {
    small_free(arena, chunk, pointer, entry, bits);
    return;
  }
  LockGuard guard(&arena->lock);
  check(!(entry->bits & CACHED));
  size_t size = upper_bits(entry->bits);
  // Only the first page of a large run records its size.
  check(size != 0 && (offset & PAGE_MASK) == 0);
  // The fill must precede run_release, after which the run can be handed out again.
  fill_freed(pointer, size);
  arena->stats.large_allocated -= size;
  arena->stats.large_ndalloc += 1;
  run_release(arena, pointer, true);
}

void* arena_aligned_allocate(Arena* arena, size_t alignment, size_t size, size_t run_size) {
  LockGuard guard(&arena->lock);
  char* run = static_cast<char*>(run_obtain(arena, run_size, true, false));
  if (run == nullptr) return nullptr;
  ArenaChunk* chunk = chunk_of(run);
  size_t offset = reinterpret_cast<uintptr_t>(run) & (alignment - 1);
  // Trimmed parts were never written, so they go back clean.
  if (offset == 0) {
    if (run_size != size) run_trim_tail(arena, chunk, run, run_size, size, false);
  } else {
    // With alignment 16384, size 8192 and run_size 20480, a run 8192 past a boundary loses 8192
    // bytes in front, then 4096 behind.
    size_t lead = alignment - offset;
    run_trim_head(arena, chunk, run, run_size, run_size - lead);
    run += lead;
    if (run_size - lead != size) run_trim_tail(arena, chunk, run, run_size - lead, size, false);
  }
  arena->stats.large_nmalloc += 1;
  // Counts the trimmed size, the amount arena_deallocate later subtracts.
  arena->stats.large_allocated += size;
  return run;
}

// Takes no lock, so the block must stay live during the call. A small block reports its bin's
// region size, not the size requested.
size_t region_size_of(const void* pointer) {
  ArenaChunk* chunk = chunk_of(pointer);
  size_t bits = chunk->page_map[page_index(chunk, pointer)].bits;
  check(bits & ALLOCATED);
  if (!(bits & LARGE)) {
    auto* run = reinterpret_cast<RunHeader*>(upper_bits(bits));
    check(run->magic == RUN_MAGIC);
    return run->bin->region_size;
  }
  size_t size = upper_bits(bits);
  check(size != 0);
  return size;
}

}  // namespace orrery::alloc
