// Per-thread caches (tcache.h): making a thread's cache, taking and giving
// back its runs, frees into runs a thread does not own, the end of a thread,
// fork, flush requests and the counts the statistics add up.
//
//   cache_allocate_slow, cache_free_unowned, large_cache_make_room,
//   large_cache_refill, large_free, cache_flush_current, cache_request_flush,
//   cache_fork_prepare, cache_fork_parent, cache_fork_child, cache_totals
#include "allocator/tcache.h"

#include <pthread.h>

#include <cstring>

namespace orrery::alloc {

__attribute__((tls_model("initial-exec"))) __thread ThreadCache* thread_cache;
std::atomic<uint32_t> cache_flush_epoch;

namespace {

// Registered caches (one per thread that allocated small blocks) and the
// records of ended threads, for reuse. cache_list_lock is never held while
// another allocator lock is taken (fork_prepare takes it last).
Mutex cache_list_lock;
ThreadCache* registered;
ThreadCache* free_records;
pthread_key_t exit_key;
bool exit_key_made;

// What a thread uses once its cache is gone, or when it can have none: no
// runs, locked paths only. All zero but its tag, so that it takes no room
// in the library's file and no pages until it is used.
constinit ThreadCache ended_thread{};

// Every cache record ever made, by tag (records are reused, never given
// back). A run's owner is found here from the tag in its page entry, without
// reading anything the tag might point to.
// A tag is handed out before its record is made; the record's address is
// stored once it is.
std::atomic<ThreadCache*> tagged[MAX_CACHES + 1];
std::atomic<uintptr_t> tag_count;  // tags handed out, under cache_list_lock
unsigned next_bin_set;  // where choose_bin_set looks first, under cache_list_lock
// The records whose remote locks cache_fork_prepare took, by tag: a record
// may be stored meanwhile, and its lock is not the parent's to give back.
bool fork_locked[MAX_CACHES + 1];

ThreadCache* cache_of_tag(uintptr_t tag) {
  if (tag - 1 >= MAX_CACHES) return nullptr;
  return tagged[tag].load(std::memory_order_acquire);
}

// Runs f(tag, record) on every record made so far, with tags up to count.
template <class F>
void for_each_record(uintptr_t count, F f) {
  for (uintptr_t tag = 1; tag <= count; ++tag) {
    if (ThreadCache* cache = tagged[tag].load(std::memory_order_acquire)) f(tag, cache);
  }
}

// Without a library call: the x86 builds have no popcnt instruction by
// default, and the C compiler's helper would pull libgcc_s into every
// process that preloads the allocator.
uint32_t count_bits(uint32_t v) {
  v = v - ((v >> 1) & 0x55555555u);
  v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
  return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

PageMapEntry* head_of(RunHeader* run) {
  ArenaChunk* chunk = chunk_of(run);
  return &chunk->page_map[page_index(chunk, run)];
}

// What drain_remote does once regions are pending.
uint32_t take_remote(ThreadCache* cache, CacheBin* bin) {
  uint32_t taken = 0;
  uint32_t* bitmap = bin->bitmap;
  for (uint32_t w = 0; w < bin->bitmap_words; ++w) {
    uint32_t* remote = &slot_remote(bin)[w];
    if (__atomic_load_n(remote, __ATOMIC_RELAXED) == 0) continue;
    uint32_t bits = __atomic_exchange_n(remote, 0, __ATOMIC_ACQ_REL);
    // A region both free in the run and freed again by another thread.
    check((bitmap[w] & bits) == 0);
    relaxed_store(&bitmap[w], bitmap[w] | bits);
    if (w < bin->first_free_word) bin->first_free_word = w;
    taken += count_bits(bits);
  }
  if (taken != 0) cache->ready[bin->index] |= uint32_t{1} << bin->slot;
  relaxed_store(&bin->free_regions, bin->free_regions + taken);
  __atomic_sub_fetch(remote_pending(cache, bin), taken, __ATOMIC_RELAXED);
  return taken;
}

// Takes into the owned run the regions other threads freed into it. Without
// the lock: the remote words are exchanged atomically. The test is inline:
// most runs have none pending.
inline uint32_t drain_remote(ThreadCache* cache, CacheBin* bin) {
  if (__atomic_load_n(remote_pending(cache, bin), __ATOMIC_ACQUIRE) == 0) return 0;
  return take_remote(cache, bin);
}

// A region of a run another thread owns, freed into the owner's remote
// bitmap under the owner's remote lock; false when the run turns out to be
// no cache's.
bool remote_free(PageMapEntry* head, RunHeader* run, void* pointer) {
  uintptr_t tag = run_owner_tag(head);
  ThreadCache* owner = cache_of_tag(tag);
  if (owner == nullptr) return false;
  LockGuard guard(&owner->remote_lock);
  // The run may have changed hands since the first look; now it cannot.
  if (!(relaxed_load(&head->bits) & OWNED) || run_owner_tag(head) != tag) return false;
  CacheBin* cbin = run_cache_bin(head);
  size_t place = slot_place(owner, cbin);
  unsigned bin_index = static_cast<unsigned>(place % SLOT_ROW);
  const RegionShape* shape = &bin_shapes.region[bin_index];
  uint32_t* bitmap = &owner->bitmaps[slot_bitmap_offset(bin_index, static_cast<unsigned>(place / SLOT_ROW))];
  size_t index = region_index(shape, reinterpret_cast<char*>(run) + shape->first_region_offset, pointer);
  uint32_t w = static_cast<uint32_t>(index / 32);
  uint32_t mask = uint32_t{1} << (index % 32);
  // Free already in the owner's own bitmap (read while the owner may be
  // taking regions from it).
  check(!(relaxed_load(&bitmap[w]) & mask));
  fill_freed(pointer, shape->region_size);
  __atomic_add_fetch(remote_pending(owner, cbin), 1, __ATOMIC_RELAXED);
  uint32_t before = __atomic_fetch_or(&bitmap[SLOT_WORDS + w], mask, __ATOMIC_RELEASE);
  check(!(before & mask));
  relaxed_store(&owner->remote_ndalloc, owner->remote_ndalloc + 1);
  // Last, and released: an owner that reads the new figure sees the region
  // pending (refill).
  __atomic_store_n(&owner->remote_freed, owner->remote_freed + shape->region_size, __ATOMIC_RELEASE);
  return true;
}

// Writes the link of the entry of every page of a small run: the owner's tag
// and slot while a cache owns it, so that the owner's free finds them in the
// entry it reads anyway; null once it owns it no more, so that no entry keeps
// a tag whose record may serve another thread next.
void link_run_pages(RunHeader* run, uintptr_t tag, CacheBin* bin) {
  PageMapEntry* head = head_of(run);
  PageMapEntry* end = head + (run->bin->run_size >> PAGE_SHIFT);
  for (PageMapEntry* entry = head; entry != end; ++entry) {
    relaxed_store(&entry->link.left, reinterpret_cast<PageMapEntry*>(tag));
    relaxed_store(&entry->link.right_red, reinterpret_cast<uintptr_t>(bin));
  }
}

// The bin's lock held. The run leaves every tree and becomes the cache's.
void attach(ThreadCache* cache, CacheBin* bin, RunHeader* run) {
  check(run->magic == RUN_MAGIC);
  PageMapEntry* head = head_of(run);
  bin->first_region = reinterpret_cast<char*>(run) + bin->shape.first_region_offset;
  bin->first_free_word = run->first_free_word;
  memcpy(bin->bitmap, run_bitmap(run), bin->bitmap_words * sizeof(uint32_t));
  relaxed_store(&bin->free_regions, run->free_count);
  if (run->free_count != 0) cache->ready[bin->index] |= uint32_t{1} << bin->slot;
  cache->owned[bin->index] |= uint32_t{1} << bin->slot;
  LockGuard guard(&cache->remote_lock);
  link_run_pages(run, cache->tag, bin);
  __atomic_store_n(&head->bits, head->bits | OWNED, __ATOMIC_RELEASE);
}

// The bin's lock held. The run goes back to its bin as the locked release
// would leave it: completely free runs are released, partly free ones become
// current or enter the tree, and full ones are in no tree.
void detach(Arena* arena, ThreadCache* cache, CacheBin* cbin) {
  auto* run = reinterpret_cast<RunHeader*>(cbin->first_region - cbin->shape.first_region_offset);
  PageMapEntry* head = head_of(run);
  {
    // No other thread frees into the run meanwhile, and none does after.
    LockGuard guard(&cache->remote_lock);
    drain_remote(cache, cbin);
    check(__atomic_load_n(remote_pending(cache, cbin), __ATOMIC_RELAXED) == 0);
    run->free_count = cbin->free_regions;
    run->first_free_word = cbin->first_free_word;
    memcpy(run_bitmap(run), cbin->bitmap, cbin->bitmap_words * sizeof(uint32_t));
    __atomic_store_n(&head->bits, head->bits & ~OWNED, __ATOMIC_RELEASE);
    link_run_pages(run, 0, nullptr);
  }
  cbin->first_region = nullptr;
  relaxed_store(&cbin->free_regions, uint32_t{0});
  cache->ready[cbin->index] &= ~(uint32_t{1} << cbin->slot);
  cache->owned[cbin->index] &= ~(uint32_t{1} << cbin->slot);
  cbin->first_free_word = 0;

  // The caller holds the lock of the cache's bin, which is the run's.
  Bin* bin = run->bin;
  check(bin == &cache->bin_set[cbin->index]);
  if (run->free_count == bin->region_count) {
    bin_release_run(arena, bin, run);
  } else if (run->free_count != 0) {
    RunHeader* to_tree = run;
    if (bin->current_run == nullptr) {
      bin->current_run = run;
      to_tree = nullptr;
    } else if (run < bin->current_run) {
      to_tree = bin->current_run->free_count != 0 ? bin->current_run : nullptr;
      bin->current_run = run;
    }
    if (to_tree != nullptr) {
      PageMapEntry* entry = head_of(to_tree);
      check(bin->nonfull_runs.insert(entry));
    }
  }
}

// Arena lock held: a large run the cache held goes back as a free would
// give it back; its free was counted when it entered the cache.
void release_held(Arena* arena, ThreadCache* cache, void* run) {
  ArenaChunk* chunk = chunk_of(run);
  PageMapEntry* entry = &chunk->page_map[page_index(chunk, run)];
  check((entry->bits & (CACHED | LARGE | ALLOCATED)) == (CACHED | LARGE | ALLOCATED));
  size_t size = upper_bits(entry->bits);
  entry->bits = size | LARGE | ALLOCATED;
  relaxed_store(&cache->large_cached, cache->large_cached - size);
  arena->stats.large_allocated -= size;
  run_release(arena, run, true);
}

// Only the locks of the bins the cache holds runs of are taken.
void flush(ThreadCache* cache) {
  Arena* arena = cache->arena;
  for (unsigned b = 0; b < BIN_COUNT; ++b) {
    if (cache->owned[b] == 0) continue;
    LockGuard guard(&cache->bin_set[b].lock);
    while (cache->owned[b] != 0) {
      detach(arena, cache, cache_slot(cache, b, static_cast<unsigned>(__builtin_ctz(cache->owned[b]))));
    }
  }
  LockGuard guard(&arena->lock);
  for (LargeCacheClass& c : cache->large) {
    while (c.count != 0) release_held(arena, cache, c.blocks[--c.count]);
  }
  while (cache->long_count != 0) release_held(arena, cache, cache->long_runs[--cache->long_count]);
}

// The key's destructor: the thread ends. Its runs go back, its counts go
// into the arena, and the record is kept for the next thread, but only once
// its counts are read: a thread starting meanwhile may reuse it at once.
void thread_exit(void* record) {
  auto* cache = static_cast<ThreadCache*>(record);
  thread_cache = &ended_thread;
  flush(cache);
  {
    LockGuard guard(&cache_list_lock);
    ThreadCache** link = &registered;
    while (*link != cache) link = &(*link)->next;
    *link = cache->next;
  }
  Arena* arena = cache->arena;
  for (unsigned b = 0; b < BIN_COUNT; ++b) {
    uint64_t requests = 0;
    uint64_t frees = 0;
    for (unsigned i = 0; i < cache->slot_count[b]; ++i) {
      requests += cache->slots[i][b].requests;
      frees += cache->slots[i][b].frees;
    }
    if (requests == 0 && frees == 0) continue;
    // Every slot of a bin has the bin's region size.
    Bin& bin = cache->bin_set[b];
    LockGuard guard(&bin.lock);
    bin.allocated += static_cast<size_t>(requests - frees) * bin.region_size;
    bin.ndalloc += frees;
    bin.stats.requests += requests;
  }
  {
    LockGuard guard(&arena->lock);
    // Every remote free is done: each held the lock that detach took after it.
    arena->stats.small_allocated -= cache->remote_freed;
    arena->stats.small_ndalloc += cache->remote_ndalloc;
    arena->stats.large_nmalloc += cache->large_nmalloc;
    arena->stats.large_ndalloc += cache->large_ndalloc;
  }
  LockGuard guard(&cache_list_lock);
  cache->next = free_records;
  free_records = cache;
}

// cache_list_lock held. The set of the arena's bins that the fewest of the
// threads using the arena take their runs from, the first such in turn: two
// threads alive at once never share a set while another is unused, however
// many threads came and went before them. (Handing the sets out in turn
// alone gave a long-lived thread's set to every fourth thread after it.)
unsigned choose_bin_set(const Arena* arena) {
  unsigned users[BIN_SHARDS] = {};
  for (const ThreadCache* c = registered; c != nullptr; c = c->next) {
    if (c->arena == arena) users[(c->bin_set - arena->bins) / BIN_COUNT] += 1;
  }
  unsigned chosen = next_bin_set;
  for (unsigned i = 1; i < BIN_SHARDS; ++i) {
    unsigned set = (next_bin_set + i) % BIN_SHARDS;
    if (users[set] < users[chosen]) chosen = set;
  }
  next_bin_set = (chosen + 1) % BIN_SHARDS;
  return chosen;
}

ThreadCache* cache_create() {
  Arena* arena = pick_arena();
  ThreadCache* cache = nullptr;
  uintptr_t tag = 0;
  {
    LockGuard guard(&cache_list_lock);
    if (!exit_key_made) {
      if (pthread_key_create(&exit_key, thread_exit) != 0) return nullptr;
      exit_key_made = true;
    }
    if (free_records != nullptr) {
      cache = free_records;
      free_records = cache->next;
    } else if (tag_count.load(std::memory_order_relaxed) < MAX_CACHES) {
      tag = tag_count.load(std::memory_order_relaxed) + 1;
      tag_count.store(tag, std::memory_order_relaxed);
    } else {
      // So many threads at once: this one takes the locked paths.
      thread_cache = &ended_thread;
      return &ended_thread;
    }
  }
  // A new record reads as zero already, and the slots a bin does not use
  // are never written: their pages stay untouched.
  if (cache == nullptr) {
    cache = static_cast<ThreadCache*>(metadata_calloc(sizeof(ThreadCache)));
    if (cache == nullptr) {
      // Out of memory: the tag goes back unless another has been handed
      // out since, so that failing again and again does not use them up.
      LockGuard guard(&cache_list_lock);
      if (tag_count.load(std::memory_order_relaxed) == tag) tag_count.store(tag - 1, std::memory_order_relaxed);
      return nullptr;
    }
    cache->tag = tag;
    tagged[tag].store(cache, std::memory_order_release);
  } else {
    // All but the lock, the tag, the slots never set up and the bitmaps:
    // the thread that ended gave its runs back, which took every remote
    // bit, and a slot's own bitmap is written when a run is attached.
    for (unsigned b = 0; b < BIN_COUNT; ++b) {
      for (unsigned i = 0; i < cache->slot_count[b]; ++i) cache->slots[i][b] = CacheBin{};
    }
    auto* record = reinterpret_cast<char*>(cache);
    size_t counts = offsetof(ThreadCache, remote_ndalloc);
    size_t rest = offsetof(ThreadCache, tag) + sizeof(cache->tag);
    memset(record + counts, 0, offsetof(ThreadCache, tag) - counts);
    memset(record + rest, 0, offsetof(ThreadCache, slots) - rest);
    // (owned is all clear: every run went back.)
    memset(cache->remote_seen, 0, sizeof cache->remote_seen);
  }
  cache->arena = arena;
  cache->active = true;
  cache->epoch = cache_flush_epoch.load(std::memory_order_relaxed);
  void** places = cache->large_places;
  for (unsigned pages = 1; pages <= LARGE_CACHE_PAGES; ++pages) {
    LargeCacheClass& c = cache->large[pages - 1];
    c.depth = large_cache_depth(pages);
    c.blocks = places;
    places += c.depth;
  }
  {
    LockGuard guard(&cache_list_lock);
    cache->bin_set = &arena->bins[choose_bin_set(arena) * BIN_COUNT];
    cache->next = registered;
    registered = cache;
  }
  // The cache is in place before the key is set: for a key beyond the
  // first block of keys, the C library allocates the thread's key storage,
  // and that allocation comes back here.
  thread_cache = cache;
  pthread_setspecific(exit_key, cache);
  return cache;
}

// The bin's next slot gets its fixed fields (see slot_count).
CacheBin* setup_slot(ThreadCache* cache, unsigned index) {
  unsigned slot = cache->slot_count[index];
  CacheBin* c = cache_slot(cache, index, slot);
  c->index = static_cast<uint8_t>(index);
  c->slot = static_cast<uint8_t>(slot);
  c->shape = bin_shapes.region[index];
  c->bitmap_words = static_cast<uint16_t>(bin_shapes.run[index].bitmap_words);
  c->bitmap = &cache->bitmaps[slot_bitmap_offset(index, slot)];
  // Other threads' statistics read the count: the fields come first.
  relaxed_store(&cache->slot_count[index], static_cast<uint8_t>(slot + 1));
  return c;
}

// Free regions a run needs to take the place of a used-up run in a slot.
constexpr uint32_t ATTACH_MIN_FREE = 4;

// None of the bin's owned runs has a free region: the regions other threads
// freed into them come back; failing that, a run from the arena takes a slot
// without a run or, in turn, the place of a used-up one, which goes back
// full. The slot to allocate from, or null when no run can be had. A run
// with only a few free regions does not take a used-up one's place: giving
// a run back and taking one over write every page entry of both, which a
// few allocations do not repay. The region then comes from that run under
// the bin's lock (*region; null when none could be had either).
CacheBin* refill(ThreadCache* cache, unsigned index, void** region) {
  unsigned count = cache_slots(cache->arena->bins[index].run_size);
  // A thread whose frees mostly land in runs it does not own comes here
  // for most of its mallocs: the slots are looked at only when other
  // threads have freed into the cache's runs since they were last found
  // with nothing pending.
  size_t remote = __atomic_load_n(&cache->remote_freed, __ATOMIC_ACQUIRE);
  if (remote != cache->remote_seen[index]) {
    for (uint32_t owned = cache->owned[index]; owned != 0; owned &= owned - 1) {
      unsigned i = static_cast<unsigned>(__builtin_ctz(owned));
      CacheBin* slot = cache_slot(cache, index, i);
      if (drain_remote(cache, slot) != 0) {
        cache->current[index] = static_cast<uint8_t>(i);
        return slot;
      }
    }
    cache->remote_seen[index] = remote;
  }
  uint32_t set_up = static_cast<uint32_t>((uint64_t{1} << cache->slot_count[index]) - 1);
  uint32_t unused = set_up & ~cache->owned[index];
  CacheBin* cbin = unused != 0 ? cache_slot(cache, index, static_cast<unsigned>(__builtin_ctz(unused))) : nullptr;
  if (cbin == nullptr && cache->slot_count[index] < count) cbin = setup_slot(cache, index);
  Arena* arena = cache->arena;
  Bin* bin = &cache->bin_set[index];
  LockGuard guard(&bin->lock);
  if (cbin == nullptr) {
    RunHeader* next = bin_peek_run(bin);
    if (next != nullptr && next->free_count < ATTACH_MIN_FREE) {
      *region = bin_take(arena, bin);
      return nullptr;
    }
    cbin = cache_slot(cache, index, cache->next_victim[index]);
    cache->next_victim[index] = static_cast<uint8_t>((cache->next_victim[index] + 1) % count);
  }
  if (cbin->first_region != nullptr) detach(arena, cache, cbin);
  check(bin->region_size == cbin->shape.region_size);
  RunHeader* run = bin->current_run;
  if (run != nullptr && run->free_count != 0) {
    bin->current_run = nullptr;
  } else {
    // A full current run is dropped from view, as the locked path does.
    run = bin_next_run(arena, bin);
    bin->current_run = nullptr;
    if (run == nullptr) return nullptr;
  }
  attach(cache, cbin, run);
  cache->current[index] = cbin->slot;
  return cbin;
}

// The bin's current run is used up: another owned run with free regions
// becomes current, or refill finds one (or a region, as refill says).
CacheBin* next_slot(ThreadCache* cache, unsigned index, void** region) {
  uint32_t ready = cache->ready[index];
  while (ready != 0) {
    CacheBin* cbin = cache_slot(cache, index, static_cast<unsigned>(__builtin_ctz(ready)));
    if (cbin->free_regions != 0) {
      cache->ready[index] = ready;
      cache->current[index] = cbin->slot;
      return cbin;
    }
    ready &= ready - 1;
  }
  cache->ready[index] = 0;
  return refill(cache, index, region);
}

}  // namespace

void* cache_allocate_slow(size_t size, bool zero) {
  ThreadCache* cache = thread_cache;
  if (cache == nullptr) cache = cache_create();
  if (cache == nullptr || !cache->active) return arena_allocate(pick_arena(), size, zero);
  uint32_t epoch = cache_flush_epoch.load(std::memory_order_relaxed);
  if (cache->epoch != epoch) {
    flush(cache);
    cache->epoch = epoch;
  }
  unsigned index = small_bin_index(size);
  CacheBin* cbin = cache_slot(cache, index, cache->current[index]);
  if (cbin->free_regions != 0) return cache_take(cbin, zero);
  void* region = nullptr;
  cbin = next_slot(cache, index, &region);
  if (cbin != nullptr) return cache_take(cbin, zero);
  if (region != nullptr && zero) memset(region, 0, cache->bin_set[index].region_size);
  return region;
}

void cache_free_unowned(Arena* arena, ArenaChunk* chunk, void* pointer, PageMapEntry* entry, RunHeader* run) {
  PageMapEntry* head = head_of(run);
  if ((__atomic_load_n(&head->bits, __ATOMIC_ACQUIRE) & OWNED) && remote_free(head, run, pointer)) return;
  Bin* bin = run->bin;
  check(bin >= arena->bins && bin < arena->bins + BIN_SHARDS * BIN_COUNT);
  LockGuard guard(&bin->lock);
  if (head->bits & OWNED) {
    // Attached since the first look: it stays the owner's while the bin's
    // lock is held.
    check(remote_free(head, run, pointer));
    return;
  }
  small_deallocate(arena, chunk, pointer, entry);
}

bool large_cache_make_room(Arena* arena, ThreadCache* cache, LargeCacheClass* c, size_t size) {
  uint32_t older = c->count / 2;
  if (older == 0) return false;
  {
    LockGuard guard(&arena->lock);
    for (uint32_t i = 0; i < older; ++i) release_held(arena, cache, c->blocks[i]);
  }
  memmove(c->blocks, c->blocks + older, (c->count - older) * sizeof(void*));
  c->count -= older;
  return cache->large_cached + size <= LARGE_CACHE_BYTES;
}

void* large_cache_refill(size_t size, bool zero) {
  Arena* arena = pick_arena();
  ThreadCache* cache = thread_cache;
  size_t pages = size >> PAGE_SHIFT;
  if (pages > LARGE_CACHE_PAGES || !cache_ready(cache) || !cache->active || cache->arena != arena) {
    return arena_allocate(arena, size, zero);
  }
  LargeCacheClass* c = &cache->large[pages - 1];
  // Within the stack's places and the cache's bytes (large_cached never
  // goes past LARGE_CACHE_BYTES).
  size_t ahead = c->ahead;
  size_t places = c->depth - c->count;
  size_t room = (LARGE_CACHE_BYTES - cache->large_cached) / size;
  if (ahead > places) ahead = places;
  if (ahead > room) ahead = room;
  c->ahead = c->ahead < LARGE_REFILL_MAX / 2 ? 2 * c->ahead + 1 : LARGE_REFILL_MAX;
  void* taken[LARGE_REFILL_MAX];
  size_t count = 0;
  void* run;
  {
    LockGuard guard(&arena->lock);
    run = large_run_allocate(arena, size, zero);
    if (run == nullptr) return nullptr;
    // The runs taken ahead come from runs the arena has free already: none
    // makes it map a chunk or give up its spare. Held, they are allocated
    // for the arena and free for everyone else, as a freed run in the stack
    // is (release_held gives them back the same way); their contents are
    // whatever free runs hold, the fill of an earlier free or zeros.
    while (count < ahead) {
      void* more = run_obtain_available(arena, size, true, false);
      if (more == nullptr) break;
      ArenaChunk* chunk = chunk_of(more);
      relaxed_store(&chunk->page_map[page_index(chunk, more)].bits, size | CACHED | LARGE | ALLOCATED);
      arena->stats.large_allocated += size;
      taken[count++] = more;
    }
  }
  // The stack gives its top first: the lowest address comes next, as the
  // arena's own order would have it.
  for (size_t i = count; i-- > 0;) c->blocks[c->count++] = taken[i];
  relaxed_store(&cache->large_cached, cache->large_cached + count * size);
  return run;
}

void large_free(Arena* arena, PageMapEntry* entry, void* pointer, size_t offset, size_t bits) {
  // A run held in a cache was freed already.
  check(!(bits & CACHED));
  size_t size = upper_bits(bits);
  check(size != 0 && (offset & PAGE_MASK) == 0);
  if (large_cache_free(arena, entry, pointer, size)) return;
  arena_deallocate(pointer, offset);
}

void cache_flush_current() {
  ThreadCache* cache = thread_cache;
  if (cache != nullptr && cache->active) flush(cache);
}

void cache_init() { ended_thread.tag = NO_TAG; }

void cache_request_flush() { cache_flush_epoch.fetch_add(1, std::memory_order_relaxed); }

// The bin and arena locks are held: no run changes hands, so a cache made
// meanwhile owns none, and no other thread can be freeing into it.
void cache_fork_prepare() {
  for_each_record(tag_count.load(std::memory_order_relaxed), [](uintptr_t tag, ThreadCache* cache) {
    cache->remote_lock.lock();
    fork_locked[tag] = true;
  });
  cache_list_lock.lock();
}
void cache_fork_parent() {
  cache_list_lock.unlock();
  for_each_record(tag_count.load(std::memory_order_relaxed), [](uintptr_t tag, ThreadCache* cache) {
    if (!fork_locked[tag]) return;
    fork_locked[tag] = false;
    cache->remote_lock.unlock();
  });
}
// The other threads' caches stay registered in the child with the runs they
// owned: nobody allocates from those runs again, and a region of them freed
// in the child is taken as freed by another thread (it stays free).
void cache_fork_child() {
  cache_list_lock.reset();
  for (bool& locked : fork_locked) locked = false;
  for_each_record(tag_count.load(std::memory_order_relaxed),
                  [](uintptr_t, ThreadCache* cache) { cache->remote_lock.reset(); });
}

CacheTotals cache_totals(const Arena* arena) {
  CacheTotals totals{};
  LockGuard guard(&cache_list_lock);
  for (ThreadCache* cache = registered; cache != nullptr; cache = cache->next) {
    if (cache->arena != arena) continue;
    totals.large_cached += relaxed_load(&cache->large_cached);
    totals.large_nmalloc += relaxed_load(&cache->large_nmalloc);
    totals.large_ndalloc += relaxed_load(&cache->large_ndalloc);
    totals.ndalloc += relaxed_load(&cache->remote_ndalloc);
    totals.allocated_delta -= static_cast<intptr_t>(relaxed_load(&cache->remote_freed));
    for (unsigned b = 0; b < BIN_COUNT; ++b) {
      for (unsigned i = 0; i < relaxed_load(&cache->slot_count[b]); ++i) {
        const CacheBin& slot = cache->slots[i][b];
        uint32_t pending = relaxed_load(&cache->remote_pending[i][b]);
        totals.free_bytes += size_t{relaxed_load(&slot.free_regions) + pending} * slot.shape.region_size;
        uint64_t requests = relaxed_load(&slot.requests);
        uint64_t frees = relaxed_load(&slot.frees);
        totals.requests[b] += requests;
        totals.nmalloc += requests;
        totals.ndalloc += frees;
        totals.allocated_delta += static_cast<intptr_t>((requests - frees) * slot.shape.region_size);
      }
    }
  }
  return totals;
}

}  // namespace orrery::alloc
