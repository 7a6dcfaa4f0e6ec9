// Per-thread caches of small regions and large runs.
//
// Small: each thread owns up to cache_slots runs per bin of its arena (the
// bin's slots), allocates from one of them (the bin's current slot: the one
// it last freed a region into, whose lines are likely still cached, or when
// that is used up another; a mask per bin, ready, tells which others have
// free regions), and frees its own regions into any of them, without taking
// a lock. A run the thread used up stays its own while it has room for
// another, so that the blocks the thread frees later go back without a lock.
// The cache holds no list of blocks: a region is free exactly when its bit in
// the run's bitmap is set (while the run is owned, that bitmap is kept in the
// cache), so a second free is still seen by that bit, and nothing is ever
// handed out twice. A region of a run that another thread
// owns is freed under the owner's remote lock into the owner's remote bitmap
// (an atomic bit per region, so a second free is seen there too); the owner
// takes those bits into its runs when none of the bin's has a free region
// left. Attaching and detaching a run take that lock too, so the run stays
// the owner's while the lock is held; the bin's lock is not needed.
// Runs owned by nobody are served by the locked paths of bins.cpp as before;
// so is a thread whose slots of a bin are all used up while the bin's next
// run has only a few free regions (taking it over would not pay).
// A thread owns a run until its slots are all used up and it needs another
// one for the bin (the used-up runs go back in turn), or it ends, forks, or
// a purge entry point asks for the caches (the calling thread's at once, the
// others' at their next allocation).
//
// Large: freed runs are kept, poisoned, in small stacks per page count (up to
// LARGE_CACHE_PAGES pages) or in a short list (longer runs), their first page
// entry marked CACHED, so that a second free of one of them is a consistency
// failure like any other. A free that finds its stack full gives the older
// half of it back to the arena, under one acquisition of the arena's lock;
// an allocation that finds its stack empty takes, under one acquisition,
// a few more runs of its size that the arena has free, more with each
// such refill in a row (large_cache_refill), and holds them the same way.
//
// Statistics: the counters of the arena and its bins count what went through
// the locked paths; each cache counts, per bin, its allocations (requests)
// and the frees into its own runs, the frees other threads made into its
// runs, and the bytes of the large runs it holds. The figures add the two. Regions free in
// a thread's runs (including those other threads freed into them and not yet
// taken back) are counted in bin_free_bytes; large runs held by a cache in
// dirty_bytes (those a refill took ahead too, though their pages may never
// have been written); neither is ever counted as allocated. A cache's counts go into
// its arena's bins (the frees by other threads into the arena itself) when
// its thread ends.
#pragma once

#include <cstring>

#include "allocator/internal.h"

namespace orrery::alloc {

// Page map flag of the first page of a small run that a thread cache owns;
// the link of that entry and of the run's other pages' entries then holds
// the owner's tag and its CacheBin (a run owned is in no tree). Set by
// attach, cleared by detach (tcache.cpp), both under the bin's lock and the
// owner's remote lock. No other link ever holds a tag: tree links hold
// addresses, and detach clears every link it set.
inline constexpr size_t OWNED = 0x80;
// Page map flag of the first page of a large run held, freed and poisoned,
// in a thread cache: still allocated for the arena, free for everyone else.
// Set by large_cache_free, cleared by large_cache_allocate (the owning
// thread, without the lock) or release_held (under the lock).
inline constexpr size_t CACHED = 0x100;

// Large runs of up to LARGE_CACHE_PAGES pages are kept per thread, at most
// large_cache_depth(pages) per page count; LARGE_CACHE_LONG longer ones; at
// most LARGE_CACHE_BYTES in all. Short runs are the ones programs free most,
// and a cache that is often full sends them to the arena, whose dirty pages
// then go over the limit and are purged page by page: the shorter the run,
// the more of them are kept (about 1 MiB of each of the shortest counts).
inline constexpr unsigned LARGE_CACHE_PAGES = 16;
inline constexpr unsigned LARGE_CACHE_LONG = 8;
inline constexpr size_t LARGE_CACHE_BYTES = size_t{4} << 20;
constexpr unsigned large_cache_depth(unsigned pages) { return pages < 8 ? 256 / pages : 32; }
constexpr unsigned large_cache_places() {
  unsigned places = 0;
  for (unsigned pages = 1; pages <= LARGE_CACHE_PAGES; ++pages) places += large_cache_depth(pages);
  return places;
}
// Small runs a thread may own per bin: as many as CACHE_SLOT_BYTES of runs
// hold, at least 4 and at most CACHE_SLOTS. The more runs a thread owns, the
// more of its frees go back without the lock and the longer it allocates
// without taking another run; the bytes bound what its used-up runs keep
// out of everyone else's reach. (A thread that keeps a few thousand small
// blocks alive needs more than 16 runs of its busiest one-page bins; with
// 16, one malloc in twelve of such a bin went to the bin's lock for another
// run.) The bin's ready mask has a bit per slot.
inline constexpr unsigned CACHE_SLOTS = 32;
static_assert(CACHE_SLOTS <= 8 * sizeof(uint32_t));
inline constexpr size_t CACHE_SLOT_BYTES = size_t{256} << 10;
inline constexpr unsigned cache_slots(size_t run_size) {
  size_t slots = CACHE_SLOT_BYTES / run_size;
  return slots < 4 ? 4 : slots > CACHE_SLOTS ? CACHE_SLOTS : static_cast<unsigned>(slots);
}

// Threads that can have a cache at once; those beyond take the locked paths.
inline constexpr uintptr_t MAX_CACHES = 4096;
inline constexpr uintptr_t NO_TAG = UINTPTR_MAX;

struct LargeCacheClass {
  uint32_t count;
  uint32_t depth;
  // Runs the next allocation that finds the stack empty takes from the
  // arena beyond its own (large_cache_refill): none after a free into the
  // stack, then more with each refill in a row, up to LARGE_REFILL_MAX.
  uint32_t ahead;
  void** blocks;  // depth places in the cache's large_places
};
// A thread that makes many runs of one page count in a row takes the
// arena's lock once for up to this many and one more; one that makes a
// few takes no run it did not ask for.
inline constexpr uint32_t LARGE_REFILL_MAX = 31;

// Half of a cache's bitmaps: a row for each slot number, which holds a
// bitmap of every bin (a bin with fewer slots leaves its places in the rows
// past its last slot unused, and so untouched); a multiple of 16 words, so
// that the two halves share no line.
inline constexpr size_t SLOT_ROW_WORDS = bin_shapes.words_before[BIN_COUNT];
inline constexpr size_t SLOT_WORDS = round_up(CACHE_SLOTS * SLOT_ROW_WORDS, 16);
// Where the bitmap of slot `slot` of bin index begins in a cache's bitmaps:
// in the row of its slot number, in the order of the bins. The first slots
// of all bins, which every thread that allocates a little of many sizes
// uses, share a page, where bin by bin they would spread over many.
constexpr size_t slot_bitmap_offset(unsigned index, unsigned slot) {
  return slot * SLOT_ROW_WORDS + bin_shapes.words_before[index];
}

struct ThreadCache;
// Places in a row of a cache's slots (ThreadCache::slots): at least one per
// bin, and a power of two.
inline constexpr unsigned SLOT_ROW = 64;
static_assert(SLOT_ROW >= BIN_COUNT && (SLOT_ROW & (SLOT_ROW - 1)) == 0);

// One owned run of a bin (a slot).
struct CacheBin {
  // First region of the owned run (the run's address and
  // first_region_offset), or null: what malloc and free reckon from.
  char* first_region;
  // The slot's words in the cache's own bitmaps; its remote words are
  // SLOT_WORDS further on.
  uint32_t* bitmap;
  uint32_t free_regions;  // of the owned run (its header's free_count is stale while owned)
  uint32_t first_free_word;
  RegionShape shape;  // the bin's, on the slot's line
  uint16_t bitmap_words;
  uint8_t index;  // of the bin
  uint8_t slot;  // of this slot in the bin: its bit in the bin's ready mask
  uint64_t requests;  // allocations from the owned runs
  uint64_t frees;  // frees by this thread into its owned runs
};
// A slot is one cache line where pointers are 64 bits wide.
static_assert(sizeof(void*) != 8 || sizeof(CacheBin) == 64);

struct ThreadCache {
  // What other threads write, on a line of its own. The lock is kept when a
  // record is reused: another thread may be about to take the lock of a
  // record it found by a tag it read before the runs went back.
  alignas(64) Mutex remote_lock;  // frees into the cache's runs by other threads; attach, detach
  uint64_t remote_ndalloc;  // frees into the cache's runs by other threads (remote_lock)
  size_t remote_freed;  // their bytes
  // 1 and up in a record of cache_create (cache_of_tag); NO_TAG in the
  // record of ended threads (set by cache_init). A link is never NO_TAG,
  // not even one read as a run changes hands, so that record owns no run.
  alignas(64) uintptr_t tag;
  Arena* arena;
  Bin* bin_set;  // the arena's set of bins that the cache takes runs from
  ThreadCache* next;  // registered caches, or free cache records
  uint32_t epoch;  // flush requests seen (cache_request_flush)
  bool active;  // false once the thread is ending: locked paths only
  size_t large_cached;  // bytes of the large runs held
  uint64_t large_nmalloc;  // large allocations served from the cache
  uint64_t large_ndalloc;  // large frees kept in the cache
  LargeCacheClass large[LARGE_CACHE_PAGES];
  void* large_places[large_cache_places()];
  uint32_t long_count;
  void* long_runs[LARGE_CACHE_LONG];
  // Per bin: the slot allocated from, and the slots that may have free
  // regions (every slot that has some has its bit; a bit may stay set a
  // while after its run is used up).
  uint8_t current[BIN_COUNT];
  uint32_t ready[BIN_COUNT];
  uint8_t next_victim[BIN_COUNT];  // slot whose used-up run goes back next
  // Slots of each bin set up so far, from the first on: a slot's fixed
  // fields are written when it first takes a run, and no loop looks past
  // them, so that the pages of slots a thread never uses stay untouched.
  uint8_t slot_count[BIN_COUNT];
  // Slot s of bin b at slots[s][b]: a thread that uses few slots of each
  // bin touches few pages of the record. (Rows of a power of two slots
  // are indexed by shifts alone.)
  CacheBin slots[CACHE_SLOTS][SLOT_ROW];
  // Regions other threads freed into the run of slots[s][b], not yet taken
  // back, at remote_pending[s][b]: apart from the slots, which only their
  // owner writes.
  uint32_t remote_pending[CACHE_SLOTS][SLOT_ROW];
  // (These two share a page with the first bitmaps, which every cache
  // touches.)
  uint32_t owned[BIN_COUNT];  // per bin, the slots that hold a run
  // Per bin, remote_freed when refill last found none of the bin's slots
  // with regions that other threads freed into them: while it has not
  // changed since, there are none to take back, and refill looks at no slot.
  // (Should remote_freed wrap around to the same figure, which takes 4 GiB
  // on a 32-bit build, such regions wait for the next remote free or for
  // their run to go back.)
  size_t remote_seen[BIN_COUNT];
  // The bitmaps of all slots, in two halves of SLOT_WORDS: first the owned
  // runs' free bitmaps, which are theirs while they are owned (attach copies
  // a run's bitmap here, detach copies it back), so that the thread's
  // mallocs and frees read no run header; then the remote bitmaps,
  // atomically set by other threads.
  uint32_t bitmaps[2 * SLOT_WORDS];
};

inline CacheBin* cache_slot(ThreadCache* cache, unsigned index, unsigned slot) { return &cache->slots[slot][index]; }

// The bitmap of the regions other threads freed into the owned run.
inline uint32_t* slot_remote(const CacheBin* bin) { return bin->bitmap + SLOT_WORDS; }

// Where bin lies in cache->slots, counted in slots: bin index place %
// SLOT_ROW, slot place / SLOT_ROW. Worked out from the address alone, so
// that another thread's free reads nothing of the owner's slot.
inline size_t slot_place(const ThreadCache* cache, const CacheBin* bin) {
  return static_cast<size_t>(bin - &cache->slots[0][0]);
}
inline uint32_t* remote_pending(ThreadCache* cache, const CacheBin* bin) {
  return &cache->remote_pending[0][0] + slot_place(cache, bin);
}

extern __attribute__((tls_model("initial-exec"))) __thread ThreadCache* thread_cache;
extern __attribute__((visibility("hidden"))) std::atomic<uint32_t> cache_flush_epoch;

// Relaxed atomic access to words that their owner writes and other threads
// may read (statistics, a double-free check) without a lock.
template <class T>
inline T relaxed_load(const T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <class T>
inline void relaxed_store(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// The owner's tag, while the run is owned. The value is no address, so a
// look at a link that has meanwhile become a tree link finds no cache.
inline uintptr_t run_owner_tag(const PageMapEntry* head) {
  return reinterpret_cast<uintptr_t>(relaxed_load(&head->link.left));
}
inline CacheBin* run_cache_bin(const PageMapEntry* head) {
  return reinterpret_cast<CacheBin*>(relaxed_load(&head->link.right_red));
}

void* cache_allocate_slow(size_t size, bool zero);
void cache_free_unowned(Arena* arena, ArenaChunk* chunk, void* pointer, PageMapEntry* entry, RunHeader* run);
// Gives the calling thread's owned runs back to their bins (the cache stays
// usable); thread exit, fork and the purge entry points call it.
void cache_flush_current();
// Asks every thread's cache to give its runs back at its next allocation.
void cache_request_flush();
void cache_fork_prepare();
void cache_fork_parent();
void cache_fork_child();
// Readies the record of ended threads; the allocator's initialisation
// calls it before any thread can have a cache.
void cache_init();

// Counts of the registered caches for one arena, as the statistics need them.
struct CacheTotals {
  intptr_t allocated_delta;
  uint64_t nmalloc;
  uint64_t ndalloc;
  size_t free_bytes;
  size_t large_cached;
  uint64_t large_nmalloc;
  uint64_t large_ndalloc;
  uint64_t requests[BIN_COUNT];
};
CacheTotals cache_totals(const Arena* arena);

// The bin of every small request size (0 included), by (size + 3) / 4:
// every class size is a multiple of 4, so the sizes that share a quotient
// share a class.
struct BinLookup {
  uint8_t bin[SUBPAGE_MAX / 4 + 1];
};
constexpr BinLookup make_bin_lookup() {
  BinLookup lookup{};
  for (size_t i = 0; i <= SUBPAGE_MAX / 4; ++i) lookup.bin[i] = static_cast<uint8_t>(small_class(4 * i).bin);
  return lookup;
}
inline constexpr BinLookup bin_lookup = make_bin_lookup();
constexpr unsigned small_bin_index(size_t size) { return bin_lookup.bin[(size + 3) >> 2]; }
constexpr bool bin_lookup_matches_classes() {
  for (size_t size = 0; size <= SUBPAGE_MAX; ++size) {
    if (small_bin_index(size) != small_class(size).bin) return false;
  }
  return true;
}
static_assert(bin_lookup_matches_classes());

// Takes the lowest free region of an owned run; free_regions is not 0.
inline void* cache_take(CacheBin* bin, bool zero) {
  uint32_t w = bin->first_free_word;
  size_t region_size = bin->shape.region_size;
  char* first_region = bin->first_region;
  uint32_t* words = bin->bitmap;
  // The counts before the scan: held across it, they would take the
  // registers that malloc would then have to save and restore.
  relaxed_store(&bin->free_regions, bin->free_regions - 1);
  relaxed_store(&bin->requests, bin->requests + 1);
  while (words[w] == 0) ++w;  // free_regions says a set bit exists
  uint32_t word = words[w];
  size_t bit = static_cast<unsigned>(__builtin_ctz(word));
  char* region = first_region + (size_t{32} * w + bit) * region_size;
  bin->first_free_word = w;
  // Last: a bitmap word might be any of the slot's words for all the
  // compiler knows, which would make it load them again.
  relaxed_store(&words[w], word & (word - 1));
  // Never null: lets malloc() skip its check for failure on this path.
  if (region == nullptr) __builtin_unreachable();
  if (zero) memset(region, 0, region_size);
  return region;
}

// True when the calling thread's cache (thread_cache) may be used as it is:
// it exists and has seen every flush request; otherwise the slow paths make
// it or give its runs back first.
inline bool cache_ready(const ThreadCache* cache) {
  return __builtin_expect(cache != nullptr, 1) &&
         __builtin_expect(cache->epoch == cache_flush_epoch.load(std::memory_order_relaxed), 1);
}

// The slot a small request of size is served from, when the calling
// thread's cache is ready and that slot has a free region; null otherwise.
inline CacheBin* cache_ready_slot(size_t size) {
  ThreadCache* cache = thread_cache;
  if (!cache_ready(cache)) return nullptr;
  size_t index = small_bin_index(size);
  size_t slot = cache->current[index];
  CacheBin* bin = &cache->slots[slot][index];
  return __builtin_expect(bin->free_regions != 0, 1) ? bin : nullptr;
}

// A small region for size from the calling thread's cache; the slow path
// makes the cache, moves on to another owned run with free regions, takes
// back what other threads freed or a new run, honours a flush request or,
// while the thread ends, allocates under the bin's lock.
inline void* cache_allocate(size_t size, bool zero) {
  if (CacheBin* bin = cache_ready_slot(size)) return cache_take(bin, zero);
  return cache_allocate_slow(size, zero);
}

// Index of a region in its run, checked as region_return checks it.
inline size_t region_index(const RegionShape* shape, const char* first_region, const void* pointer) {
  // Exact for every multiple of the size below 2^21 (every run is smaller).
  // Any other offset, however large or below the first region, fails the
  // check: an index below region_count times the size stays below 2^21, so
  // it cannot equal such an offset.
  size_t size = shape->region_size;
  size_t diff = reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(first_region);
  size_t index = static_cast<size_t>((uint64_t{diff} * shape->reciprocal) >> 21);
  check(index < shape->region_count && diff == index * size);
  return index;
}

// Release of a small region (the page entry has ALLOCATED and not LARGE).
// Inlined into free(), which then needs no call of its own on this path.
__attribute__((always_inline)) inline void small_free(Arena* arena, ArenaChunk* chunk, void* pointer, PageMapEntry* entry,
                                                      size_t bits) {
  auto* run = reinterpret_cast<RunHeader*>(upper_bits(bits));
  ThreadCache* cache = thread_cache;
  if (cache != nullptr && run_owner_tag(entry) == cache->tag) {
    // The thread's own run: only this thread changes its own runs'
    // ownership, so this holds, and the run is one attach checked (its
    // header is not read here).
    CacheBin* bin = run_cache_bin(entry);
    size_t index = region_index(&bin->shape, bin->first_region, pointer);
    uint32_t w = static_cast<uint32_t>(index / 32);
    uint32_t mask = uint32_t{1} << (index % 32);
    uint32_t* bitmap = bin->bitmap;
    uint32_t word = bitmap[w];
    // Free already, in the run or among the regions other threads freed.
    check(!(word & mask));
    check(!(__atomic_load_n(&slot_remote(bin)[w], __ATOMIC_RELAXED) & mask));
    size_t size = bin->shape.region_size;
    relaxed_store(&bitmap[w], word | mask);
    if (w < bin->first_free_word) bin->first_free_word = w;
    uint32_t free_regions = bin->free_regions;
    unsigned bin_index = bin->index;
    uint8_t slot = bin->slot;
    if (free_regions == 0) cache->ready[bin_index] |= uint32_t{1} << slot;
    relaxed_store(&bin->free_regions, free_regions + 1);
    relaxed_store(&bin->frees, bin->frees + 1);
    // The next allocation of the bin comes from here: a run with a free
    // region for certain, and lines this free has just touched. (A byte
    // store may alias anything, so it comes after the slot's fields.)
    cache->current[bin_index] = slot;
    // Only this thread allocates from its runs, so the region is filled
    // before anyone can get it even though its bit is set first; the fill
    // comes last so that free() ends in it and keeps nothing across it.
    fill_freed(pointer, size);
    return;
  }
  check(relaxed_load(&run->magic) == RUN_MAGIC);
  cache_free_unowned(arena, chunk, pointer, entry, run);
}

// A large run of size bytes (a multiple of the page size) from the calling
// thread's cache, or null.
inline void* large_cache_allocate(size_t size, bool zero) {
  ThreadCache* cache = thread_cache;
  size_t pages = size >> PAGE_SHIFT;
  if (!cache_ready(cache)) return nullptr;
  void* run;
  ArenaChunk* chunk;
  PageMapEntry* entry;
  if (pages <= LARGE_CACHE_PAGES) {
    LargeCacheClass* c = &cache->large[pages - 1];
    if (c->count == 0) return nullptr;
    run = c->blocks[--c->count];
    chunk = chunk_of(run);
    entry = &chunk->page_map[page_index(chunk, run)];
  } else {
    uint32_t i = 0;
    for (;; ++i) {
      if (i == cache->long_count) return nullptr;
      run = cache->long_runs[i];
      chunk = chunk_of(run);
      entry = &chunk->page_map[page_index(chunk, run)];
      if (upper_bits(entry->bits) == size) break;
    }
    cache->long_runs[i] = cache->long_runs[--cache->long_count];
  }
  relaxed_store(&entry->bits, size | LARGE | ALLOCATED);
  relaxed_store(&cache->large_cached, cache->large_cached - size);
  relaxed_store(&cache->large_nmalloc, cache->large_nmalloc + 1);
  if (zero) memset(run, 0, size);
  return run;
}

// The cache cannot keep a freed run of size without going over its bytes or
// over the depth of stack c: the older half of c goes back to the arena
// under one acquisition of the arena's lock, so that a thread that frees
// many runs of one size takes the lock once per half a stack rather than
// once per run, and the newest runs, the likeliest to be in the processor's
// caches, stay. True when the run now fits.
bool large_cache_make_room(Arena* arena, ThreadCache* cache, LargeCacheClass* c, size_t size);

// Keeps a freed large run in the calling thread's cache when there is room,
// or room can be made; false when it must go back to the arena.
inline bool large_cache_free(Arena* arena, PageMapEntry* entry, void* pointer, size_t size) {
  ThreadCache* cache = thread_cache;
  size_t pages = size >> PAGE_SHIFT;
  if (!cache_ready(cache) || cache->arena != arena) return false;
  bool fits = cache->large_cached + size <= LARGE_CACHE_BYTES;
  if (pages <= LARGE_CACHE_PAGES) {
    LargeCacheClass* c = &cache->large[pages - 1];
    if ((!fits || c->count == c->depth) && !large_cache_make_room(arena, cache, c, size)) return false;
    c->blocks[c->count++] = pointer;
    c->ahead = 0;
  } else {
    if (!fits || cache->long_count == LARGE_CACHE_LONG) return false;
    cache->long_runs[cache->long_count++] = pointer;
  }
  fill_freed(pointer, size);
  relaxed_store(&entry->bits, size | CACHED | LARGE | ALLOCATED);
  relaxed_store(&cache->large_cached, cache->large_cached + size);
  relaxed_store(&cache->large_ndalloc, cache->large_ndalloc + 1);
  return true;
}

// A large run of size bytes from the arena, when the calling thread's cache
// had none: for a page count the cache keeps, the runs the stack's ahead
// asks for come along under the same acquisition of the arena's lock, held
// in the stack as a freed run is.
void* large_cache_refill(size_t size, bool zero);

// Release of a large run (the page entry has ALLOCATED and LARGE): into the
// thread's cache or through arena_deallocate.
void large_free(Arena* arena, PageMapEntry* entry, void* pointer, size_t offset, size_t bits);

// free() of an arena-managed pointer: small regions inline, large runs out of
// line.
inline void arena_free(void* pointer, size_t offset) {
  auto* chunk = reinterpret_cast<ArenaChunk*>(static_cast<char*>(pointer) - offset);
  Arena* arena = chunk->arena;
  check(arena != nullptr && arena->magic == ARENA_MAGIC);
  PageMapEntry* entry = &chunk->page_map[offset >> PAGE_SHIFT];
  size_t bits = relaxed_load(&entry->bits);
  check(bits & ALLOCATED);
  if (__builtin_expect(!(bits & LARGE), 1)) {
    small_free(arena, chunk, pointer, entry, bits);
    return;
  }
  large_free(arena, entry, pointer, offset, bits);
}

}  // namespace orrery::alloc
