// Size classes and bins: runs cut into equal regions with a free bitmap in a
// header at the start of each run, and the policy that keeps allocation in
// the lowest-addressed runs of a bin. Runs with the bin's lock held, and the
// arena's inside it to take or give back a run; the zero fill after a small
// allocation and the poison fill of a free take no lock.
//
//   bins_setup, region_take, region_return, bin_next_run,
//   bin_peek_run, bin_take, small_allocate, small_deallocate,
//   bin_release_run, small_stats
#include <cstring>

#include "allocator/internal.h"

namespace orrery::alloc {

namespace {

RunHeader* run_of_entry(const PageMapEntry* entry) { return reinterpret_cast<RunHeader*>(upper_bits(entry->bits)); }

PageMapEntry* entry_of_run(RunHeader* run) {
  ArenaChunk* chunk = chunk_of(run);
  return &chunk->page_map[page_index(chunk, run)];
}

}  // namespace

// Every set of bins has the same geometry.
void bins_setup(Arena* arena) {
  for (unsigned n = 0; n < BIN_SHARDS * BIN_COUNT; ++n) {
    unsigned i = n % BIN_COUNT;
    const RunShape& shape = bin_shapes.run[i];
    Bin* bin = &arena->bins[n];
    bin->current_run = nullptr;
    bin->nonfull_runs.init();
    bin->region_size = bin_region_size(i);
    bin->run_size = shape.run_size;
    bin->region_count = static_cast<uint32_t>(shape.region_count);
    bin->bitmap_words = static_cast<uint32_t>(shape.bitmap_words);
    bin->first_region_offset = shape.first_region_offset;
    bin->stats = BinStats{};
    bin->allocated = 0;
    bin->ndalloc = 0;
    create_lock(&bin->lock);
  }
}

void* region_take(RunHeader* run, Bin* bin) {
  uint32_t* words = run_bitmap(run);
  for (uint32_t w = run->first_free_word; w < bin->bitmap_words; ++w) {
    if (words[w] == 0) continue;
    unsigned bit = static_cast<unsigned>(__builtin_ctz(words[w]));
    words[w] &= ~(uint32_t{1} << bit);
    if (w > run->first_free_word) run->first_free_word = w;
    run->free_count -= 1;
    return reinterpret_cast<char*>(run) + bin->first_region_offset + (size_t{32} * w + bit) * bin->region_size;
  }
  consistency_failure();
}

void region_return(RunHeader* run, Bin* bin, void* pointer) {
  size_t size = bin->region_size;
  size_t diff = reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(run) - bin->first_region_offset;
  check(diff < bin->run_size);
  size_t index;
  if ((size & (size - 1)) == 0) {
    index = diff >> __builtin_ctzl(size);
  } else if (size >= 48 && size <= 464) {
    // Exact for every multiple of size below 2^21, which bounds every run.
    uint64_t reciprocal = (uint64_t{1} << 21) / size + 1;
    index = static_cast<size_t>((diff * reciprocal) >> 21);
  } else {
    index = diff / size;
  }
  check(diff == index * size && index < bin->region_count);
  uint32_t word = static_cast<uint32_t>(index / 32);
  if (word < run->first_free_word) run->first_free_word = word;
  uint32_t mask = uint32_t{1} << (index % 32);
  check(!(run_bitmap(run)[word] & mask));
  run_bitmap(run)[word] |= mask;
  run->free_count += 1;
}

RunHeader* bin_next_run(Arena* arena, Bin* bin) {
  if (PageMapEntry* entry = bin->nonfull_runs.take_first()) {
    bin->stats.reused_runs += 1;
    return run_of_entry(entry);
  }
  RunHeader* run;
  {
    LockGuard guard(&arena->lock);
    run = static_cast<RunHeader*>(run_obtain(arena, bin->run_size, false, false));
  }
  if (run == nullptr) return nullptr;
  run->bin = bin;
  uint32_t* words = run_bitmap(run);
  for (uint32_t w = 0; w + 1 < bin->bitmap_words; ++w) words[w] = UINT32_MAX;
  uint32_t tail = bin->region_count % 32;
  words[bin->bitmap_words - 1] = tail == 0 ? UINT32_MAX : (uint32_t{1} << tail) - 1;
  run->first_free_word = 0;
  run->magic = RUN_MAGIC;
  run->free_count = bin->region_count;
  bin->stats.new_runs += 1;
  bin->stats.current_runs += 1;
  if (bin->stats.max_runs < bin->stats.current_runs) bin->stats.max_runs = bin->stats.current_runs;
  return run;
}

RunHeader* bin_peek_run(Bin* bin) {
  RunHeader* run = bin->current_run;
  if (run != nullptr && run->free_count != 0) return run;
  PageMapEntry* entry = bin->nonfull_runs.first();
  return entry != nullptr ? run_of_entry(entry) : nullptr;
}

void* bin_take(Arena* arena, Bin* bin) {
  RunHeader* run = bin->current_run;
  if (run == nullptr || run->free_count == 0) {
    run = bin_next_run(arena, bin);
    bin->current_run = run;
    if (run == nullptr) return nullptr;
  }
  check(run->magic == RUN_MAGIC && run->free_count != 0);
  void* region = region_take(run, bin);
  bin->stats.requests += 1;
  bin->allocated += bin->region_size;
  return region;
}

void* small_allocate(Arena* arena, size_t size, bool zero) {
  SizeClass size_class = small_class(size);
  Bin* bin = &arena->bins[size_class.bin];
  check(bin->region_size == size_class.size);
  void* region;
  {
    LockGuard guard(&bin->lock);
    region = bin_take(arena, bin);
  }
  if (region != nullptr && zero) memset(region, 0, size_class.size);
  return region;
}

void bin_release_run(Arena* arena, Bin* bin, RunHeader* run) {
  run->magic = 0;
  bin->stats.current_runs -= 1;
  LockGuard guard(&arena->lock);
  run_release(arena, run, true);
}

// The run's bin's lock held by the caller (the run's bin is read from its
// header, which the caller checked).
void small_deallocate(Arena* arena, ArenaChunk* chunk, void* pointer, PageMapEntry* entry) {
  auto* run = run_of_entry(entry);
  check(run->magic == RUN_MAGIC);
  Bin* bin = run->bin;
  size_t size = bin->region_size;
  fill_freed(pointer, size);
  region_return(run, bin, pointer);
  bin->allocated -= size;
  bin->ndalloc += 1;

  if (run->free_count == bin->region_count) {
    if (run == bin->current_run) {
      bin->current_run = nullptr;
    } else {
      PageMapEntry* head = entry_of_run(run);
      check(bin->nonfull_runs.search(head) != nullptr);
      bin->nonfull_runs.remove(head);
    }
    bin_release_run(arena, bin, run);
  } else if (run->free_count == 1 && run != bin->current_run) {
    RunHeader* current = bin->current_run;
    RunHeader* to_tree = nullptr;
    if (current == nullptr) {
      bin->current_run = run;
    } else if (run < current) {
      if (current->free_count != 0) to_tree = current;
      bin->current_run = run;
    } else {
      to_tree = run;
    }
    if (to_tree != nullptr) {
      PageMapEntry* head = entry_of_run(to_tree);
      check(bin->nonfull_runs.insert(head));
    }
  }
}

SmallStats small_stats(Arena* arena) {
  SmallStats s;
  {
    LockGuard guard(&arena->lock);
    s = {arena->stats.small_allocated, arena->stats.small_nmalloc, arena->stats.small_ndalloc};
  }
  for (Bin& bin : arena->bins) {
    LockGuard guard(&bin.lock);
    s.allocated += bin.allocated;
    s.nmalloc += bin.stats.requests;
    s.ndalloc += bin.ndalloc;
  }
  return s;
}

}  // namespace orrery::alloc
