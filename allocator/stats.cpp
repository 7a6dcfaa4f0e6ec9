// Reporting and explicit purging: the totals record for the runtime, the
// purge entry points, and the printout at exit with the P option.
//
//   jemalloc_stats, jemalloc_free_dirty_pages, jemalloc_purge_freed_pages,
//   print_statistics
#include <cstring>

#include "allocator/allocator.h"
#include "allocator/internal.h"
#include "allocator/tcache.h"

using namespace orrery::alloc;

namespace {

struct ArenaTotals {
  size_t mapped;
  size_t committed;
  size_t allocated;
  size_t dirty;
  size_t bin_free;
  size_t bin_headers;
};

// The arena's own counts plus those of the thread caches that use it
// (tcache.h): the free regions of the runs the caches own are counted in the
// bins' free bytes, the freed large runs they hold in the dirty bytes, and
// only what the caches handed out as allocated.
ArenaTotals arena_totals(Arena* arena) {
  CacheTotals caches = cache_totals(arena);
  ArenaTotals t{};
  t.allocated = static_cast<size_t>(caches.allocated_delta) - caches.large_cached + small_stats(arena).allocated;
  t.bin_free = caches.free_bytes;
  t.dirty = caches.large_cached;
  {
    LockGuard guard(&arena->lock);
    t.mapped = arena->stats.mapped;
    t.committed = arena->stats.committed_pages * PAGE_SIZE;
    t.allocated += arena->stats.large_allocated;
    t.dirty += arena->dirty_pages * PAGE_SIZE;
  }
  for (Bin& bin : arena->bins) {
    LockGuard guard(&bin.lock);
    size_t free_regions = 0;
    bin.nonfull_runs.for_each([&](PageMapEntry* entry) {
      free_regions += reinterpret_cast<RunHeader*>(upper_bits(entry->bits))->free_count;
    });
    if (bin.current_run != nullptr) free_regions += bin.current_run->free_count;
    t.bin_free += free_regions * bin.region_size;
    t.bin_headers += bin.stats.current_runs * bin.first_region_offset;
  }
  return t;
}

const char* plural(uint64_t count) { return count == 1 ? "" : "s"; }

void print_decimal_line(const char* label, uint64_t value) {
  char buffer[65];
  _malloc_message(label, format_decimal(value, buffer), "\n", "");
}

void print_bin_gap(unsigned first, unsigned last) {
  if (first == last) {
    print_line("[%u]\n", first);
  } else {
    print_line("[%u..%u]\n", first, last);
  }
}

void print_arena(unsigned index, Arena* arena) {
  print_line("\narenas[%u]:\n", index);
  CacheTotals caches = cache_totals(arena);
  SmallStats small = small_stats(arena);
  // Copies taken under the locks, printed without them.
  ArenaStats s;
  size_t dirty_pages;
  {
    LockGuard guard(&arena->lock);
    s = arena->stats;
    dirty_pages = arena->dirty_pages;
  }
  // Each class's counts added over the sets of bins (the most runs too:
  // a thread uses one set, so in one thread the figure is exact).
  BinStats bin_stats[BIN_COUNT] = {};
  for (unsigned n = 0; n < BIN_SHARDS * BIN_COUNT; ++n) {
    Bin& bin = arena->bins[n];
    BinStats& sum = bin_stats[n % BIN_COUNT];
    LockGuard guard(&bin.lock);
    sum.requests += bin.stats.requests;
    sum.new_runs += bin.stats.new_runs;
    sum.reused_runs += bin.stats.reused_runs;
    sum.max_runs += bin.stats.max_runs;
    sum.current_runs += bin.stats.current_runs;
  }
  s.small_allocated = small.allocated + static_cast<size_t>(caches.allocated_delta);
  s.small_nmalloc = small.nmalloc + caches.nmalloc;
  s.small_ndalloc = small.ndalloc + caches.ndalloc;
  s.large_allocated -= caches.large_cached;
  s.large_nmalloc += caches.large_nmalloc;
  s.large_ndalloc += caches.large_ndalloc;
  print_line("dirty: %zu page%s dirty, %llu sweep%s, %llu madvise%s, %llu page%s purged\n", dirty_pages,
             plural(dirty_pages), static_cast<unsigned long long>(s.purge_sweeps), plural(s.purge_sweeps),
             static_cast<unsigned long long>(s.madvise_calls), plural(s.madvise_calls),
             static_cast<unsigned long long>(s.pages_purged), plural(s.pages_purged));
  print_line("            allocated      nmalloc      ndalloc\n");
  print_line("small:   %12zu %12llu %12llu\n", s.small_allocated, static_cast<unsigned long long>(s.small_nmalloc),
             static_cast<unsigned long long>(s.small_ndalloc));
  print_line("large:   %12zu %12llu %12llu\n", s.large_allocated, static_cast<unsigned long long>(s.large_nmalloc),
             static_cast<unsigned long long>(s.large_ndalloc));
  print_line("total:   %12zu %12llu %12llu\n", s.small_allocated + s.large_allocated,
             static_cast<unsigned long long>(s.small_nmalloc + s.large_nmalloc),
             static_cast<unsigned long long>(s.small_ndalloc + s.large_ndalloc));
  print_line("mapped:  %12zu\n", s.mapped);
  print_line("bins:     bin   size regs pgs  requests   newruns    reruns maxruns curruns\n");

  bool in_gap = false;
  unsigned gap_start = 0;
  for (unsigned i = 0; i < BIN_COUNT; ++i) {
    // The geometry never changes; the counts are the copies.
    const Bin& bin = arena->bins[i];
    const BinStats& stats = bin_stats[i];
    uint64_t requests = stats.requests + caches.requests[i];
    if (requests == 0) {
      if (!in_gap) gap_start = i;
      in_gap = true;
      continue;
    }
    if (in_gap) print_bin_gap(gap_start, i - 1);
    in_gap = false;
    const char* kind = i < TINY_BINS ? "T" : i < TINY_BINS + QUANTUM_BINS ? "Q" : "S";
    print_line("%13u %1s %4u %4u %3u %9llu %9llu %9llu %7lu %7lu\n", i, kind, static_cast<unsigned>(bin.region_size),
               bin.region_count, static_cast<unsigned>(bin.run_size / PAGE_SIZE),
               static_cast<unsigned long long>(requests), static_cast<unsigned long long>(stats.new_runs),
               static_cast<unsigned long long>(stats.reused_runs), static_cast<unsigned long>(stats.max_runs),
               static_cast<unsigned long>(stats.current_runs));
  }
  if (in_gap) print_bin_gap(gap_start, BIN_COUNT - 1);
}

}  // namespace

extern "C" {

void jemalloc_stats(MallocStats* stats) {
  memset(stats, 0, sizeof(*stats));
  stats->abort_flag = options.abort_on_error;
  stats->poison_on_free = true;
  stats->reserved_limit = 0xFFFFFFFF;
  stats->quantum = QUANTUM;
  stats->small_max = SMALL_MAX;
  stats->large_max = LARGE_MAX;
  stats->chunk_size = CHUNK_SIZE;
  stats->dirty_max = options.dirty_page_limit;
  // Before initialisation there are no locks to take and nothing to count.
  if (!allocator_initialized.load(std::memory_order_acquire)) return;
  stats->arenas = static_cast<unsigned>(arena_count);

  HugeStats huge = huge_stats();
  size_t other_mapped = huge.mapped;
  stats->allocated += huge.allocated;
  MetadataStats metadata = metadata_stats();
  other_mapped += metadata.mapped;
  stats->overhead += metadata.committed;

  for (size_t i = 0; i < arena_count; ++i) {
    Arena* arena = arena_table[i];
    if (arena == nullptr) continue;
    ArenaTotals t = arena_totals(arena);
    stats->mapped += t.mapped;
    stats->allocated += t.allocated;
    stats->dirty_bytes += t.dirty;
    stats->bin_free_bytes += t.bin_free;
    stats->overhead += t.bin_headers;
    stats->slack += t.committed - t.allocated - t.dirty - t.bin_free - t.bin_headers;
  }
  size_t chunk_headers = stats->mapped / CHUNK_SIZE * (HEADER_PAGES * PAGE_SIZE);
  stats->mapped += other_mapped;
  stats->overhead += chunk_headers;
  stats->slack -= chunk_headers;
}

// The calling thread's cache gives its runs back at once, every other
// thread's at its next allocation; the chunks kept from freed huge
// allocations go back; then every arena is purged.
void jemalloc_free_dirty_pages(void) {
  if (!allocator_initialized.load(std::memory_order_acquire)) return;
  cache_flush_current();
  cache_request_flush();
  huge_release_kept();
  for (size_t i = 0; i < arena_count; ++i) {
    Arena* arena = arena_table[i];
    if (arena == nullptr) continue;
    LockGuard guard(&arena->lock);
    purge_arena(arena, true);
  }
}

// Gives back what the thread caches and the kept huge chunks hold, as
// jemalloc_free_dirty_pages does first; the arenas' dirty pages stay.
void jemalloc_purge_freed_pages(void) {
  if (!allocator_initialized.load(std::memory_order_acquire)) return;
  cache_flush_current();
  cache_request_flush();
  huge_release_kept();
}

}  // extern "C"

namespace orrery::alloc {

void print_statistics() {
  _malloc_message("___ Begin malloc statistics ___\n", "", "", "");
  _malloc_message("Assertions ", "disabled", "\n", "");
  _malloc_message("Boolean MALLOC_OPTIONS: ", options.abort_on_error ? "A" : "a", "", "");
  _malloc_message("C", "j", "P", "z");
  _malloc_message("\n", "", "", "");
  print_decimal_line("Max arenas: ", arena_count);
  print_decimal_line("Pointer size: ", sizeof(void*));
  print_decimal_line("Quantum size: ", QUANTUM);
  print_decimal_line("Max small size: ", SMALL_MAX);
  print_decimal_line("Max dirty pages per arena: ", options.dirty_page_limit);
  char buffer[65];
  _malloc_message("Chunk size: ", format_decimal(CHUNK_SIZE, buffer), "", "");
  _malloc_message(" (2^", format_decimal(CHUNK_SHIFT, buffer), ")\n", "");

  size_t allocated = 0;
  size_t mapped = 0;
  for (size_t i = 0; i < arena_count; ++i) {
    Arena* arena = arena_table[i];
    if (arena == nullptr) continue;
    CacheTotals caches = cache_totals(arena);
    allocated += static_cast<size_t>(caches.allocated_delta) - caches.large_cached + small_stats(arena).allocated;
    LockGuard guard(&arena->lock);
    allocated += arena->stats.large_allocated;
    mapped += arena->stats.mapped;
  }
  HugeStats huge = huge_stats();
  allocated += huge.allocated;
  mapped += huge.mapped + metadata_stats().mapped;
  print_line("Allocated: %zu, mapped: %zu\n", allocated, mapped);
  print_line("huge: nmalloc      ndalloc    allocated\n");
  print_line(" %12llu %12llu %12zu\n", static_cast<unsigned long long>(huge.nmalloc),
             static_cast<unsigned long long>(huge.ndalloc), huge.allocated);

  for (size_t i = 0; i < arena_count; ++i) {
    if (arena_table[i] != nullptr) print_arena(static_cast<unsigned>(i), arena_table[i]);
  }
  _malloc_message("--- End malloc statistics ---\n", "", "", "");
}

}  // namespace orrery::alloc
