// Shared types, constants and inline fast paths of the allocator. Nothing here
// is exported: the exported names live in malloc.cpp, stats.cpp, init.cpp and
// wrappers.cpp.
#pragma once

#include <pthread.h>
#include <sys/single_threaded.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "allocator/rb_tree.h"

// The two option and diagnostic variables a host may set before the first
// allocation (options.cpp).
extern "C" {
extern const char* _malloc_options;
extern void (*_malloc_message)(const char*, const char*, const char*, const char*);
}

namespace orrery::alloc {

// ---------------------------------------------------------------------------
// Geometry. The page size is fixed at build time; the run-time one is only
// checked (init.cpp).
inline constexpr size_t QUANTUM = 16;
inline constexpr size_t TINY_MIN = 4;
inline constexpr size_t SMALL_MAX = 512;
inline constexpr size_t SUBPAGE_MAX = 2048;
inline constexpr unsigned PAGE_SHIFT = 12;
inline constexpr size_t PAGE_SIZE = size_t{1} << PAGE_SHIFT;
inline constexpr size_t PAGE_MASK = PAGE_SIZE - 1;
inline constexpr unsigned CHUNK_SHIFT = 20;
inline constexpr size_t CHUNK_SIZE = size_t{1} << CHUNK_SHIFT;
inline constexpr size_t CHUNK_MASK = CHUNK_SIZE - 1;
inline constexpr size_t PAGES_PER_CHUNK = CHUNK_SIZE >> PAGE_SHIFT;
inline constexpr unsigned BIN_COUNT = 36;
inline constexpr unsigned TINY_BINS = 2;
inline constexpr unsigned QUANTUM_BINS = 32;
// Sets of bins per arena (see Arena::bins).
inline constexpr unsigned BIN_SHARDS = 4;
inline constexpr uint32_t DEFAULT_DIRTY_PAGE_LIMIT = 1024;
inline constexpr size_t RECYCLE_LIMIT = size_t{128} << 20;
inline constexpr size_t METADATA_ROUNDING = 64;
inline constexpr size_t ARENA_COUNT_MAX = 262144;
inline constexpr unsigned char POISON_BYTE = 0xE5;
inline constexpr uint32_t ARENA_MAGIC = 0x947D3D24;
inline constexpr uint32_t RUN_MAGIC = 0x384ADF93;

// Page map flags (low 12 bits of PageMapEntry::bits; OWNED and CACHED, the
// thread caches' own, are in tcache.h). These change only under the arena's
// lock, except OWNED (under the lock of the run's bin).
// The page belongs to a live run, a large allocation or a small run: set by
// run_carve, cleared by run_release.
inline constexpr size_t ALLOCATED = 0x1;
// The live run is a large allocation, not a small run: set by run_carve (for
// a large run) and run_trim_head/tail, cleared by run_release.
inline constexpr size_t LARGE = 0x2;
// The free page is known to read as zero: set by chunk_setup on every page of
// a new chunk; run_carve drops it when it hands the page out.
inline constexpr size_t ZEROED = 0x4;
// The free page was written since it last came from the system and is held
// with its memory (counted in dirty_pages): set by run_release for a run
// freed dirty; cleared by run_carve (reused) or purge_arena (then RELEASED).
inline constexpr size_t DIRTY = 0x8;
// Never in a page map: marks the key record of run_obtain's search of
// available_runs, which then sorts before every real run of its size.
inline constexpr size_t SEARCH_KEY = 0x10;
// The free page of a new chunk was never handed out and is not counted in
// committed_pages (it also reads as zero): set by chunk_setup, cleared (and
// counted) by run_carve.
inline constexpr size_t UNCOUNTED = 0x20;
// The free page was purged and not used since, so it is not counted in
// committed_pages; unlike an UNCOUNTED page it may still hold what it held
// (MADV_FREE), so it is not ZEROED: set by purge_arena in place of DIRTY,
// cleared (and counted again) by run_carve.
inline constexpr size_t RELEASED = 0x40;

inline constexpr size_t round_up(size_t value, size_t multiple) {
  return (value + multiple - 1) & ~(multiple - 1);
}

// ---------------------------------------------------------------------------
// Configuration and diagnostics (options.cpp).
struct Options {
  bool abort_on_error = false;
  bool print_stats_at_exit = false;
  uint32_t dirty_page_limit = DEFAULT_DIRTY_PAGE_LIMIT;
  int32_t arena_count_shift = 0;
};
extern Options options;

void apply_option_string(const char* text);
void reset_options();
void print_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* format_decimal(uint64_t value, char buffer[65]);
// Stores value at address 0: the fault that every stop of the allocator ends
// in, so a crash report shows the caller and the value says which stop.
void store_to_zero(int value);
[[noreturn]] void fatal_stop();
[[noreturn]] void consistency_failure();

// The consistency stop for a condition that holds for every pointer and
// structure the allocator made. The benchmarks build one more copy of the
// allocator with ORRALLOC_WITHOUT_CHECKS, which evaluates the conditions
// (some change state) but never stops, only to measure what the checks
// cost; nothing else is built so.
inline void check(bool condition) {
#ifndef ORRALLOC_WITHOUT_CHECKS
  if (__builtin_expect(!condition, 0)) consistency_failure();
#else
  (void)condition;
#endif
}

// The allocator's lock: one atomic operation to take it and one to give it
// back when nobody waits; a waiter spins briefly, then sleeps on a futex.
// State 0 is free, 1 taken, 2 taken with possible sleepers. A lock taken
// before fork is given back in the child like any other: it has no owner.
//
// While the process has a single thread (the C library's
// __libc_single_threaded, which turns false before a second thread starts and
// true again only in the child of a fork, where fork_child resets every lock)
// nobody can compete for a lock, and taking and giving it back are skipped:
// the flag cannot change between the two, since only the one thread could
// start another and it does not while it holds an allocator lock.
class Mutex {
 public:
  void lock() {
    if (__libc_single_threaded) return;
    uint32_t expected = 0;
    if (__builtin_expect(state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                        std::memory_order_relaxed), 1)) {
      return;
    }
    lock_slow();
  }
  bool try_lock() {
    if (__libc_single_threaded) return true;
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (__libc_single_threaded) return;
    if (__builtin_expect(state_.exchange(0, std::memory_order_release) == 2, 0)) wake();
  }
  // Free again without waking anyone: for the child after fork, in which
  // the only thread is the one that took every lock.
  void reset() { state_.store(0, std::memory_order_relaxed); }

 private:
  void lock_slow();
  void wake();
  std::atomic<uint32_t> state_{0};
};

// Makes a lock ready (it needs no resources): false, as for success.
bool create_lock(Mutex* mutex);

class LockGuard {
 public:
  explicit LockGuard(Mutex* mutex) : mutex_(mutex) { mutex_->lock(); }
  ~LockGuard() { mutex_->unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex* mutex_;
};

// ---------------------------------------------------------------------------
// System pages (pages.cpp).
void* map_pages(size_t size);
void unmap_pages(void* address, size_t size);
bool release_pages(void* address, size_t size);
void purge_pages(void* address, size_t size, bool lazy);
// The ranges of one purge, given to the kernel as purge_pages would give
// each of them, in one system call where the kernel allows it.
void purge_ranges(const iovec* ranges, size_t count, bool lazy);
// Freed small and large memory is overwritten with POISON_BYTE before anyone
// else can get it: every free fills through here. Ordinary stores: a freed
// block is often reused soon, and bypassing the caches (measured) made that
// slower. Nor was a loop of 16-byte stores inline in free faster than the
// call for the small classes (measured on a loop of small mallocs and
// frees). The benchmarks build one more copy of the allocator with
// ORRALLOC_WITHOUT_FILL, whose frees fill nothing, only to measure what the
// fill costs; nothing else is built so.
inline void fill_freed(void* address, size_t size) {
#ifndef ORRALLOC_WITHOUT_FILL
  memset(address, POISON_BYTE, size);
#else
  (void)address;
  (void)size;
#endif
}

// ---------------------------------------------------------------------------
// Extent nodes, metadata and chunks (metadata.cpp, chunks.cpp, registry.cpp).
struct ExtentNode {
  TreeLink<ExtentNode> by_size;
  TreeLink<ExtentNode> by_address;
  uintptr_t address;
  size_t size;
  bool zeroed;
};

struct ExtentBySize {
  static int compare(const ExtentNode* a, const ExtentNode* b) {
    int c = compare3(a->size, b->size);
    return c != 0 ? c : compare3(a->address, b->address);
  }
};
struct ExtentByAddress {
  static int compare(const ExtentNode* a, const ExtentNode* b) { return compare3(a->address, b->address); }
};
using ExtentSizeTree = RbTree<ExtentNode, offsetof(ExtentNode, by_size), ExtentBySize>;
using ExtentAddressTree = RbTree<ExtentNode, offsetof(ExtentNode, by_address), ExtentByAddress>;

void metadata_init();
void* metadata_alloc(size_t size);
void* metadata_calloc(size_t size);
ExtentNode* extent_node_get();
void extent_node_put(ExtentNode* node);

struct MetadataStats {
  size_t mapped;
  size_t committed;
};
MetadataStats metadata_stats();
extern Mutex metadata_lock;

void recycle_init();
void* chunk_obtain(size_t size, size_t alignment, bool for_metadata, bool zero);
void chunk_release(void* chunk, size_t size);
size_t recycled_bytes_now();
extern Mutex recycle_lock;

bool registry_create();
bool registry_set(uintptr_t address, void* value);
void* registry_lookup(uintptr_t address);
Mutex* registry_lock();

// ---------------------------------------------------------------------------
// Huge allocations (huge.cpp).
struct HugeStats {
  uint64_t nmalloc;
  uint64_t ndalloc;
  size_t allocated;
  size_t mapped;
};

void huge_init();
void* huge_allocate(size_t size, size_t alignment, bool zero);
void huge_deallocate(void* pointer);
// Gives back the chunks of freed huge allocations kept for reuse.
void huge_release_kept();
ExtentNode* huge_lookup(void* pointer);
size_t huge_size_of(void* pointer);
bool huge_resize_in_place(void* pointer, size_t old_size, size_t new_size);
HugeStats huge_stats();
extern Mutex huge_lock;

// ---------------------------------------------------------------------------
// Arena chunks, runs and bins (arena.cpp, runs.cpp, bins.cpp).
struct PageMapEntry {
  TreeLink<PageMapEntry> link;
  size_t bits;  // size or run address in the upper bits, flags in the low 12
};

struct RunsBySize {
  static int compare(const PageMapEntry* a, const PageMapEntry* b) {
    int c = compare3(a->bits & ~PAGE_MASK, b->bits & ~PAGE_MASK);
    if (c != 0) return c;
    if (a->bits & SEARCH_KEY) return -1;
    if (b->bits & SEARCH_KEY) return 1;
    return compare3(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
  }
};
struct EntriesByAddress {
  static int compare(const PageMapEntry* a, const PageMapEntry* b) {
    return compare3(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
  }
};
using RunSizeTree = RbTree<PageMapEntry, offsetof(PageMapEntry, link), RunsBySize>;
using RunAddressTree = RbTree<PageMapEntry, offsetof(PageMapEntry, link), EntriesByAddress>;

struct Arena;

struct ArenaChunk {
  Arena* arena;
  // Every free reads the arena pointer; the fields after it change under
  // the arena's lock. Apart, threads do not take the line from each other.
  char arena_line_padding[64 - sizeof(Arena*)];
  TreeLink<ArenaChunk> dirty_link;
  size_t dirty_pages;
  PageMapEntry page_map[PAGES_PER_CHUNK];
};

struct ChunksByAddress {
  static int compare(const ArenaChunk* a, const ArenaChunk* b) {
    return compare3(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
  }
};
using DirtyChunkTree = RbTree<ArenaChunk, offsetof(ArenaChunk, dirty_link), ChunksByAddress>;

// The first pages of every arena chunk hold its header; the rest hold runs.
inline constexpr size_t HEADER_PAGES = (sizeof(ArenaChunk) + PAGE_MASK) >> PAGE_SHIFT;
inline constexpr size_t LARGE_MAX = CHUNK_SIZE - (HEADER_PAGES << PAGE_SHIFT);
static_assert(offsetof(ArenaChunk, page_map) < PAGE_SIZE);

struct BinStats {
  uint64_t requests;
  uint64_t new_runs;
  uint64_t reused_runs;
  uint32_t max_runs;
  uint32_t current_runs;
};

struct RunHeader;

// A bin's runs, their regions and its counts change under the bin's own
// lock, so that threads allocating and freeing in different bins of one
// arena do not wait for each other. Taking or giving back a run takes the
// arena's lock inside it; a thread holding the arena's lock never takes a
// bin's.
struct Bin {
  alignas(64) Mutex lock;
  RunHeader* current_run;
  RunAddressTree nonfull_runs;
  size_t region_size;
  size_t run_size;
  uint32_t region_count;
  uint32_t bitmap_words;
  size_t first_region_offset;
  BinStats stats;
  // Bytes handed out by the bin's paths and by the caches of ended threads,
  // net of those they took back, and the blocks they took back (stats.
  // requests counts those handed out); small_stats adds the arena's own.
  size_t allocated;
  uint64_t ndalloc;
};

struct RunHeader {
  uint32_t magic;
  Bin* bin;
  uint32_t first_free_word;
  uint32_t free_count;
  uint32_t free_bitmap[1];  // bitmap_words words in the run
};
inline constexpr size_t RUN_HEADER_FIXED = offsetof(RunHeader, free_bitmap);
// The run's free bitmap: bitmap_words words from RUN_HEADER_FIXED on.
inline uint32_t* run_bitmap(RunHeader* run) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(run) + RUN_HEADER_FIXED);
}

// The run of a bin: its size, its regions, the words of its free bitmap
// and where its first region begins.
struct RunShape {
  size_t run_size;
  size_t region_count;
  size_t bitmap_words;
  size_t first_region_offset;
};

// Largest region count of a run of run_size whose header and bitmap fit in
// front of the regions.
constexpr RunShape run_fit(size_t run_size, size_t region_size) {
  size_t n = (run_size - (RUN_HEADER_FIXED + 4)) / region_size + 1;
  RunShape f{};
  do {
    n -= 1;
    f = {run_size, n, (n + 31) / 32, run_size - n * region_size};
  } while (RUN_HEADER_FIXED + 4 * f.bitmap_words > f.first_region_offset);
  return f;
}

// The run of regions of region_size, of at least min_run_size bytes: grown
// a page at a time while the header and slack take more than 61/4096 of it.
constexpr RunShape run_shape(size_t region_size, size_t min_run_size) {
  RunShape good = run_fit(min_run_size, region_size);
  for (;;) {
    size_t candidate_size = good.run_size + PAGE_SIZE;
    if (candidate_size > LARGE_MAX || region_size * 8 * 61 <= 0x1800) break;
    RunShape candidate = run_fit(candidate_size, region_size);
    // Stop at the first candidate whose header and slack take no more than
    // 61/4096 of the run: it is not taken.
    if (candidate.first_region_offset * 4096 <= 61 * candidate_size) break;
    good = candidate;
  }
  return good;
}

constexpr size_t bin_region_size(unsigned i) {
  if (i < TINY_BINS) return TINY_MIN << i;
  if (i < TINY_BINS + QUANTUM_BINS) return QUANTUM * (i - 1);
  return SMALL_MAX << (i - TINY_BINS - QUANTUM_BINS + 1);
}

// The shape of a bin's regions in its runs, as the thread caches' slots and
// other threads' frees into them read it: other threads read it from
// bin_shapes, which nothing writes, rather than from the owner's slot, whose
// line the owner writes on every malloc and free.
struct RegionShape {
  uint32_t region_size;
  uint32_t first_region_offset;
  uint32_t region_count;
  uint32_t reciprocal;  // floor(2^21 / region_size) + 1: index = offset * reciprocal >> 21
};

// Every bin's run, each at least as long as the one before, its regions'
// shape, and the words of one bitmap of each bin before a bin (all bins'
// at BIN_COUNT).
struct BinShapes {
  RunShape run[BIN_COUNT];
  RegionShape region[BIN_COUNT];
  size_t words_before[BIN_COUNT + 1];
};
constexpr BinShapes make_bin_shapes() {
  BinShapes shapes{};
  size_t run_size = PAGE_SIZE;
  for (unsigned i = 0; i < BIN_COUNT; ++i) {
    size_t size = bin_region_size(i);
    const RunShape& run = shapes.run[i] = run_shape(size, run_size);
    run_size = run.run_size;
    shapes.region[i] = {static_cast<uint32_t>(size), static_cast<uint32_t>(run.first_region_offset),
                        static_cast<uint32_t>(run.region_count), static_cast<uint32_t>((size_t{1} << 21) / size + 1)};
    shapes.words_before[i + 1] = shapes.words_before[i] + run.bitmap_words;
  }
  return shapes;
}
inline constexpr BinShapes bin_shapes = make_bin_shapes();

// The small counts here hold what the arena took from the caches of ended
// threads for frees into their runs by other threads; the bins hold the rest
// (small_stats adds them up).
struct ArenaStats {
  size_t mapped;
  uint64_t purge_sweeps;
  uint64_t madvise_calls;
  uint64_t pages_purged;
  size_t committed_pages;
  size_t small_allocated;
  uint64_t small_nmalloc;
  uint64_t small_ndalloc;
  size_t large_allocated;
  uint64_t large_nmalloc;
  uint64_t large_ndalloc;
};

struct Arena {
  uint32_t magic;
  // The magic is read by every free, the lock written by every locked path:
  // on lines of their own.
  alignas(64) Mutex lock;
  ArenaStats stats;
  DirtyChunkTree dirty_chunks;
  ArenaChunk* spare_chunk;
  size_t dirty_pages;
  RunSizeTree available_runs;
  // BIN_SHARDS sets of the BIN_COUNT bins, set s holding class i at
  // s * BIN_COUNT + i; their geometry is the same. A thread with a cache
  // takes its runs from the set its cache was given (one the fewest of the
  // arena's live threads use), so that threads sharing the arena neither
  // wait for each other's bin locks nor mix their blocks in one run; a run's
  // frees go to its own set's bin (RunHeader::bin). Everything else, such as
  // the locked paths of a thread without a cache, uses set 0. The
  // statistics add the sets up.
  Bin bins[BIN_SHARDS * BIN_COUNT];
};

#if UINTPTR_MAX == 0xFFFFFFFF
// The 32-bit layout is the one the numbers of the design are stated for.
static_assert(sizeof(ExtentNode) == 28);
static_assert(sizeof(PageMapEntry) == 12);
static_assert(HEADER_PAGES == 1 && LARGE_MAX == 0xFF000);
static_assert(RUN_HEADER_FIXED == 16);
#endif

// Process-wide arena table (arena.cpp).
extern size_t arena_count;
extern Arena** arena_table;
extern Mutex arena_table_lock;

bool arenas_init(int32_t count_shift);
Arena* arena_create(size_t index);
Arena* pick_arena();
void set_thread_arena(Arena* arena);

void* arena_allocate(Arena* arena, size_t size, bool zero);
// A large run of size bytes (a multiple of the page size), counted as one
// large allocation of the arena; its lock held.
void* large_run_allocate(Arena* arena, size_t size, bool zero);
void arena_deallocate(void* pointer, size_t offset);
void* arena_aligned_allocate(Arena* arena, size_t alignment, size_t size, size_t run_size);
size_t region_size_of(const void* pointer);

void* run_obtain(Arena* arena, size_t size, bool large, bool zero);
// run_obtain from the runs available in the arena's chunks alone, without
// the spare chunk or a new one; null when none fits.
void* run_obtain_available(Arena* arena, size_t size, bool large, bool zero);
void run_carve(Arena* arena, void* run, size_t size, bool large, bool zero);
void run_release(Arena* arena, void* run, bool dirty);
void purge_arena(Arena* arena, bool all);
void run_trim_tail(Arena* arena, ArenaChunk* chunk, void* run, size_t old_size, size_t new_size, bool dirty);
void run_trim_head(Arena* arena, ArenaChunk* chunk, void* run, size_t old_size, size_t new_size);

void bins_setup(Arena* arena);
void* region_take(RunHeader* run, Bin* bin);
void region_return(RunHeader* run, Bin* bin, void* pointer);
// The bin's lock held (as by everything below that takes a Bin), the
// arena's not: it is taken inside for a new run.
RunHeader* bin_next_run(Arena* arena, Bin* bin);
// The run bin_take takes its next region from, or null when that would be
// a new run.
RunHeader* bin_peek_run(Bin* bin);
// A region of the bin's current run or, that one used up, of its next run,
// counted as the bin's; null when no run can be had.
void* bin_take(Arena* arena, Bin* bin);
void* small_allocate(Arena* arena, size_t size, bool zero);
void small_deallocate(Arena* arena, ArenaChunk* chunk, void* pointer, PageMapEntry* entry);
// The bin's lock held: a run with no region in use goes back to the arena.
void bin_release_run(Arena* arena, Bin* bin, RunHeader* run);

// The arena's small counts: its own and its bins', each read under its lock
// (the arena's lock not held).
struct SmallStats {
  size_t allocated;
  uint64_t nmalloc;
  uint64_t ndalloc;
};
SmallStats small_stats(Arena* arena);

// ---------------------------------------------------------------------------
// Initialisation (init.cpp) and the exit printout (stats.cpp).
// Hidden, as is cache_flush_epoch: malloc reads both on every call, and a
// flag known to stay inside the library is one load rather than two.
extern __attribute__((visibility("hidden"))) std::atomic<bool> allocator_initialized;
bool allocator_init_slow();
void print_statistics();

// False once the allocator is usable; true when initialisation failed.
inline bool allocator_init() {
  if (__builtin_expect(allocator_initialized.load(std::memory_order_acquire), 1)) return false;
  return allocator_init_slow();
}

// ---------------------------------------------------------------------------
// Inline helpers shared by the paths above.
inline ArenaChunk* chunk_of(const void* pointer) {
  return reinterpret_cast<ArenaChunk*>(reinterpret_cast<uintptr_t>(pointer) & ~CHUNK_MASK);
}
inline size_t page_index(const ArenaChunk* chunk, const void* pointer) {
  return (reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(chunk)) >> PAGE_SHIFT;
}
inline size_t entry_index(const ArenaChunk* chunk, const PageMapEntry* entry) {
  return static_cast<size_t>(entry - chunk->page_map);
}
inline char* page_address(ArenaChunk* chunk, size_t index) {
  return reinterpret_cast<char*>(chunk) + (index << PAGE_SHIFT);
}
inline size_t upper_bits(size_t bits) { return bits & ~PAGE_MASK; }
inline size_t flag_bits(size_t bits) { return bits & PAGE_MASK; }

// Size class of a small request: the bin index and the class size.
struct SizeClass {
  unsigned bin;
  size_t size;
};
constexpr SizeClass small_class(size_t size) {
  if (size <= 4) return {0, 4};
  if (size <= 8) return {1, 8};
  if (size <= SMALL_MAX) {
    size_t rounded = round_up(size, QUANTUM);
    return {static_cast<unsigned>(rounded / QUANTUM + 1), rounded};
  }
  if (size <= 1024) return {34, 1024};
  return {35, 2048};
}

}  // namespace orrery::alloc
