// Page runs inside arena chunks: finding, carving, releasing and coalescing
// them, the spare chunk, and purging dirty pages. Every function here runs
// with the arena's lock held.
//
//   run_obtain, run_obtain_available, run_carve, run_release, purge_arena,
//   run_trim_tail, run_trim_head
#include <sys/mman.h>

#include <cstring>

#include "allocator/internal.h"

namespace orrery::alloc {

namespace {

constexpr size_t FIRST_RUN_PAGE = HEADER_PAGES;
constexpr size_t LAST_PAGE = PAGES_PER_CHUNK - 1;

void set_upper(PageMapEntry* entry, size_t value) { entry->bits = value | flag_bits(entry->bits); }

ArenaChunk* chunk_setup(Arena* arena) {
  auto* chunk = static_cast<ArenaChunk*>(chunk_obtain(CHUNK_SIZE, CHUNK_SIZE, false, true));
  if (chunk == nullptr) return nullptr;
  arena->stats.mapped += CHUNK_SIZE;
  chunk->arena = arena;
  chunk->dirty_pages = 0;
  for (size_t i = 0; i < FIRST_RUN_PAGE; ++i) chunk->page_map[i].bits = 0;
  for (size_t i = FIRST_RUN_PAGE; i <= LAST_PAGE; ++i) chunk->page_map[i].bits = ZEROED | UNCOUNTED;
  chunk->page_map[FIRST_RUN_PAGE].bits = LARGE_MAX | ZEROED | UNCOUNTED;
  chunk->page_map[LAST_PAGE].bits = LARGE_MAX | ZEROED | UNCOUNTED;
  arena->stats.committed_pages += HEADER_PAGES;
  arena->available_runs.insert(&chunk->page_map[FIRST_RUN_PAGE]);
  return chunk;
}

// Pages of a free chunk that the system is taken to back.
size_t counted_pages(const ArenaChunk* chunk) {
  size_t count = 0;
  for (size_t i = FIRST_RUN_PAGE; i <= LAST_PAGE; ++i) {
    if ((chunk->page_map[i].bits & (UNCOUNTED | RELEASED)) == 0) ++count;
  }
  return count;
}

void drop_spare(Arena* arena) {
  ArenaChunk* spare = arena->spare_chunk;
  if (spare->dirty_pages != 0) {
    arena->dirty_chunks.remove(spare);
    arena->dirty_pages -= spare->dirty_pages;
  }
  // Clean pages that were carved once count as committed too, not only the
  // dirty ones; leaving them would make the committed figure creep upwards.
  arena->stats.committed_pages -= counted_pages(spare) + HEADER_PAGES;
  chunk_release(spare, CHUNK_SIZE);
  arena->stats.mapped -= CHUNK_SIZE;
  arena->spare_chunk = nullptr;
}

}  // namespace

void* run_obtain_available(Arena* arena, size_t size, bool large, bool zero) {
  PageMapEntry key{};
  key.bits = size | SEARCH_KEY;
  PageMapEntry* entry = arena->available_runs.lower_bound(&key);
  if (entry == nullptr) return nullptr;
  ArenaChunk* chunk = chunk_of(entry);
  void* run = page_address(chunk, entry_index(chunk, entry));
  run_carve(arena, run, size, large, zero);
  return run;
}

void* run_obtain(Arena* arena, size_t size, bool large, bool zero) {
  if (void* run = run_obtain_available(arena, size, large, zero)) return run;
  void* run;
  if (ArenaChunk* spare = arena->spare_chunk) {
    arena->spare_chunk = nullptr;
    arena->available_runs.insert(&spare->page_map[FIRST_RUN_PAGE]);
    run = page_address(spare, FIRST_RUN_PAGE);
  } else {
    ArenaChunk* chunk = chunk_setup(arena);
    if (chunk == nullptr) return nullptr;
    run = page_address(chunk, FIRST_RUN_PAGE);
  }
  run_carve(arena, run, size, large, zero);
  return run;
}

void run_carve(Arena* arena, void* run, size_t size, bool large, bool zero) {
  ArenaChunk* chunk = chunk_of(run);
  PageMapEntry* map = chunk->page_map;
  size_t i = page_index(chunk, run);
  size_t total = upper_bits(map[i].bits) >> PAGE_SHIFT;
  size_t need = size >> PAGE_SHIFT;
  check(need != 0 && need <= total);
  size_t rest = total - need;
  size_t dirty_before = chunk->dirty_pages;

  arena->available_runs.remove(&map[i]);
  if (rest != 0) {
    set_upper(&map[i + need], rest << PAGE_SHIFT);
    set_upper(&map[i + total - 1], rest << PAGE_SHIFT);
    arena->available_runs.insert(&map[i + need]);
  }
  size_t run_bits = large ? (LARGE | ALLOCATED) : (reinterpret_cast<uintptr_t>(run) | ALLOCATED);
  for (size_t j = i; j < i + need; ++j) {
    size_t bits = map[j].bits;
    if (bits & (UNCOUNTED | RELEASED)) arena->stats.committed_pages += 1;
    if (zero && !(bits & ZEROED)) memset(page_address(chunk, j), 0, PAGE_SIZE);
    if (bits & DIRTY) {
      chunk->dirty_pages -= 1;
      arena->dirty_pages -= 1;
    }
    map[j].bits = run_bits;
  }
  if (large) map[i].bits = size | LARGE | ALLOCATED;
  if (dirty_before != 0 && chunk->dirty_pages == 0) arena->dirty_chunks.remove(chunk);
}

void run_release(Arena* arena, void* run, bool dirty) {
  ArenaChunk* chunk = chunk_of(run);
  PageMapEntry* map = chunk->page_map;
  size_t i = page_index(chunk, run);
  check(i >= FIRST_RUN_PAGE && i <= LAST_PAGE);
  size_t size = (map[i].bits & LARGE) ? upper_bits(map[i].bits) : static_cast<RunHeader*>(run)->bin->run_size;
  size_t pages = size >> PAGE_SHIFT;
  check(pages != 0 && i + pages <= PAGES_PER_CHUNK);

  if (dirty) {
    for (size_t j = i; j < i + pages; ++j) {
      check(!(map[j].bits & DIRTY));
      map[j].bits = DIRTY;
    }
    if (chunk->dirty_pages == 0) arena->dirty_chunks.insert(chunk);
    chunk->dirty_pages += pages;
    arena->dirty_pages += pages;
  } else {
    for (size_t j = i; j < i + pages; ++j) map[j].bits &= ~(LARGE | ALLOCATED);
  }
  set_upper(&map[i], size);
  set_upper(&map[i + pages - 1], size);

  if (i + pages < PAGES_PER_CHUNK && !(map[i + pages].bits & ALLOCATED)) {
    size_t s = upper_bits(map[i + pages].bits);
    size_t last = i + pages + (s >> PAGE_SHIFT) - 1;
    check(s != 0 && last <= LAST_PAGE && upper_bits(map[last].bits) == s);
    arena->available_runs.remove(&map[i + pages]);
    size += s;
    set_upper(&map[i], size);
    set_upper(&map[last], size);
  }
  if (i > FIRST_RUN_PAGE && !(map[i - 1].bits & ALLOCATED)) {
    size_t s = upper_bits(map[i - 1].bits);
    size_t s_pages = s >> PAGE_SHIFT;
    check(s_pages != 0 && s_pages <= i - FIRST_RUN_PAGE);
    i -= s_pages;
    check(upper_bits(map[i].bits) == s);
    arena->available_runs.remove(&map[i]);
    size += s;
    set_upper(&map[i], size);
    set_upper(&map[i + (size >> PAGE_SHIFT) - 1], size);
  }
  arena->available_runs.insert(&map[i]);

  PageMapEntry* head = &map[FIRST_RUN_PAGE];
  if (!(head->bits & ALLOCATED) && upper_bits(head->bits) == LARGE_MAX) {
    if (arena->spare_chunk != nullptr) drop_spare(arena);
    arena->available_runs.remove(head);
    // The spare keeps its place in dirty_chunks: its pages can still be purged.
    arena->spare_chunk = chunk;
  }
  if (arena->dirty_pages > options.dirty_page_limit) purge_arena(arena, false);
}

namespace {

// The stretches of one sweep, handed to the kernel together (still under
// the arena's lock, so nobody reuses their pages first).
class PurgeBatch {
 public:
  explicit PurgeBatch(bool lazy) : lazy_(lazy) {}
  ~PurgeBatch() { flush(); }
  PurgeBatch(const PurgeBatch&) = delete;
  PurgeBatch& operator=(const PurgeBatch&) = delete;

  void add(void* address, size_t size) {
    if (count_ == RANGES) flush();
    ranges_[count_++] = {address, size};
  }

 private:
  static constexpr size_t RANGES = 64;
  void flush() {
    purge_ranges(ranges_, count_, lazy_);
    count_ = 0;
  }
  iovec ranges_[RANGES];
  size_t count_ = 0;
  bool lazy_;
};

}  // namespace

void purge_arena(Arena* arena, bool all) {
  if (!all) check(arena->dirty_pages > options.dirty_page_limit);
  size_t target = all ? 0 : options.dirty_page_limit / 2;
  arena->stats.purge_sweeps += 1;
  // The arena's own purge (over its limit) lets the kernel take the pages
  // when it wants them; an explicit purge of everything
  // (jemalloc_free_dirty_pages) gives them back at once.
  PurgeBatch batch(!all);

  while (arena->dirty_pages > target) {
    ArenaChunk* chunk = arena->dirty_chunks.last();
    check(chunk != nullptr);
    PageMapEntry* map = chunk->page_map;
    size_t i = LAST_PAGE;
    while (chunk->dirty_pages != 0) {
      check(i >= FIRST_RUN_PAGE);
      if (map[i].bits & DIRTY) {
        // One call covers the dirty stretch and, below it inside the same
        // free run, further dirty stretches while the target is not reached:
        // the free pages between them are released or were never used, and
        // releasing them again changes nothing. Each call costs the kernel a
        // TLB flush on every processor the process ran on.
        size_t end = i;
        size_t start = i;
        size_t n = 0;
        bool in_stretch = true;
        for (size_t p = i;; --p) {
          if (map[p].bits & DIRTY) {
            if (!in_stretch && arena->dirty_pages - n <= target) break;
            map[p].bits = (map[p].bits & ~DIRTY) | RELEASED;
            n += 1;
            start = p;
            in_stretch = true;
          } else if (map[p].bits & ALLOCATED) {
            break;
          } else {
            in_stretch = false;
          }
          if (p == FIRST_RUN_PAGE || n == chunk->dirty_pages) break;
        }
        chunk->dirty_pages -= n;
        arena->dirty_pages -= n;
        arena->stats.committed_pages -= n;
        // Counted as a call of its own, as it would be without the batch.
        batch.add(page_address(chunk, start), (end - start + 1) << PAGE_SHIFT);
        arena->stats.madvise_calls += 1;
        arena->stats.pages_purged += n;
        if (arena->dirty_pages <= target) break;
        if (start == FIRST_RUN_PAGE) {
          check(chunk->dirty_pages == 0);
          break;
        }
        i = start - 1;
      } else {
        --i;
      }
    }
    if (chunk->dirty_pages == 0) arena->dirty_chunks.remove(chunk);
  }
}

void run_trim_tail(Arena* arena, ArenaChunk* chunk, void* run, size_t old_size, size_t new_size, bool dirty) {
  size_t i = page_index(chunk, run);
  chunk->page_map[i].bits = new_size | LARGE | ALLOCATED;
  chunk->page_map[i + (new_size >> PAGE_SHIFT)].bits = (old_size - new_size) | LARGE | ALLOCATED;
  run_release(arena, static_cast<char*>(run) + new_size, dirty);
}

void run_trim_head(Arena* arena, ArenaChunk* chunk, void* run, size_t old_size, size_t new_size) {
  size_t i = page_index(chunk, run);
  size_t lead = old_size - new_size;
  chunk->page_map[i].bits = lead | LARGE | ALLOCATED;
  chunk->page_map[i + (lead >> PAGE_SHIFT)].bits = new_size | LARGE | ALLOCATED;
  run_release(arena, run, false);
}

}  // namespace orrery::alloc
