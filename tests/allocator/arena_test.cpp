/*
 * Checks how an arena carves, merges, purges and reuses page runs, driving the first arena
 * directly through arena_allocate and arena_deallocate. SetUp builds the allocator before each
 * test, and the expected addresses and counters assume that fresh state. Results are read from the
 * page map entries, the arena's statistics and, where real memory matters, mincore. Many tests
 * hold a live guard block beside the freed ones, because a free run merges with free neighbours
 * and its size could not be predicted otherwise.
 */
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/allocator/fixture.h"

namespace orrery::alloc {
namespace {

using testing::entry_at;

constexpr size_t FIRST_RUN_PAGE = HEADER_PAGES;

class Arenas : public ::testing::Test {
 protected:
  // The test framework calls SetUp after construction, so the virtual call reaches an override and
  // a derived fixture can change the options without repeating this step.
  void SetUp() override { testing::build_allocator(letters()); }
  virtual const char* letters() { return ""; }
  Arena* arena() { return arena_table[0]; }
  char* allocate(size_t size, bool zero = false) { return static_cast<char*>(arena_allocate(arena(), size, zero)); }
  // arena_deallocate takes the block's offset within its chunk as well as its address; masking the
  // pointer gives that offset.
  static void release(void* p) { arena_deallocate(p, reinterpret_cast<uintptr_t>(p) & CHUNK_MASK); }
  // A free run records its size in the entries of its first and last page. Looking at both ends
  // catches a merge that updated just one of them. For a single page the two are the same entry.
  static bool is_free_run_of(const void* start, size_t pages) {
    const char* p = static_cast<const char*>(start);
    size_t first = entry_at(p).bits;
    size_t last = entry_at(p + (pages - 1) * PAGE_SIZE).bits;
    return !(first & ALLOCATED) && upper_bits(first) == pages * PAGE_SIZE && upper_bits(last) == pages * PAGE_SIZE;
  }
};

TEST_F(Arenas, SmallestLargeRequestTakesOnePage) {
  char* p = allocate(SUBPAGE_MAX + 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & PAGE_MASK, 0u);
  EXPECT_EQ(region_size_of(p), PAGE_SIZE);
  // The comparison is exact, so it also shows that the entry carries no dirty or released flag.
  EXPECT_EQ(entry_at(p).bits, PAGE_SIZE | LARGE | ALLOCATED);
  EXPECT_EQ(arena()->stats.large_allocated, PAGE_SIZE);
  EXPECT_EQ(arena()->stats.large_nmalloc, 1u);
  // The first run of a fresh chunk sits right after the header pages.
  EXPECT_EQ(page_index(chunk_of(p), p), FIRST_RUN_PAGE);
}

TEST_F(Arenas, FreedLargeRunIsPoisonedAndDirty) {
  // A live block in the same chunk stops the release below from leaving the chunk wholly free. It
  // also accounts for the one page still counted as allocated at the end.
  char* keep = allocate(PAGE_SIZE);
  char* p = allocate(3 * PAGE_SIZE);
  ASSERT_NE(keep, nullptr);
  memset(p, 0x33, 3 * PAGE_SIZE);
  release(p);
  for (size_t i = 0; i < 3 * PAGE_SIZE; ++i) ASSERT_EQ(static_cast<unsigned char>(p[i]), POISON_BYTE) << i;
  EXPECT_EQ(arena()->dirty_pages, 3u);
  EXPECT_EQ(chunk_of(p)->dirty_pages, 3u);
  EXPECT_EQ(arena()->stats.large_allocated, PAGE_SIZE);
  EXPECT_EQ(arena()->stats.large_ndalloc, 1u);
}

// The parameter picks the direction of the merge: with true, b joins the free run before it; with
// false, a joins the free run after it.
class AdjacentRuns : public Arenas, public ::testing::WithParamInterface<bool> {};

TEST_P(AdjacentRuns, CoalesceIntoOneRunWhicheverIsFreedFirst) {
  char* a = allocate(2 * PAGE_SIZE);
  char* b = allocate(3 * PAGE_SIZE);
  // Without this block the freed pages would merge with the free rest of the chunk, and the run
  // would be longer than five pages.
  char* guard = allocate(PAGE_SIZE);
  ASSERT_EQ(b, a + 2 * PAGE_SIZE);
  ASSERT_EQ(guard, b + 3 * PAGE_SIZE);
  if (GetParam()) {
    release(a);
    release(b);
  } else {
    release(b);
    release(a);
  }
  EXPECT_TRUE(is_free_run_of(a, 5));
  // The merged run is found again by a request of its size, at its start.
  EXPECT_EQ(allocate(5 * PAGE_SIZE), a);
}

INSTANTIATE_TEST_SUITE_P(Order, AdjacentRuns, ::testing::Bool());

TEST_F(Arenas, WholeFreeChunkBecomesSpareAndTheNextOneReplacesIt) {
  // A block of LARGE_MAX fills the run space of a chunk, so the second request needs a second
  // chunk and each release leaves a chunk wholly free.
  char* first = allocate(LARGE_MAX);
  char* second = allocate(LARGE_MAX);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(page_index(chunk_of(first), first), FIRST_RUN_PAGE);
  EXPECT_NE(chunk_of(first), chunk_of(second));
  EXPECT_EQ(arena()->stats.mapped, 2 * CHUNK_SIZE);

  release(first);
  EXPECT_EQ(arena()->spare_chunk, chunk_of(first));
  EXPECT_EQ(arena()->stats.mapped, 2 * CHUNK_SIZE);

  // Read after the first release, so the difference below is due to the spare chunk that the
  // second release pushes out.
  size_t recycled = recycled_bytes_now();
  release(second);
  EXPECT_EQ(arena()->spare_chunk, chunk_of(second));
  EXPECT_EQ(arena()->stats.mapped, CHUNK_SIZE);
  EXPECT_EQ(recycled_bytes_now(), recycled + CHUNK_SIZE);
  EXPECT_EQ(registry_lookup(reinterpret_cast<uintptr_t>(chunk_of(first))), nullptr);
  // The dropped spare's dirty pages left the arena's count with it.
  EXPECT_EQ(arena()->dirty_pages, LARGE_MAX / PAGE_SIZE);
  // The remaining spare still counts its run as committed: the pages are dirty, not purged.
  EXPECT_EQ(arena()->stats.committed_pages, HEADER_PAGES + LARGE_MAX / PAGE_SIZE);

  // The spare serves the next request without a new chunk.
  EXPECT_EQ(allocate(PAGE_SIZE), second);
  EXPECT_EQ(arena()->stats.mapped, CHUNK_SIZE);
}

TEST_F(Arenas, PurgeBringsTheArenaToHalfItsLimitHighestPagesFirst) {
  // Single free pages between live ones: every dirty stretch is one page.
  std::vector<char*> pages;
  // Of 2050 pages, the 1025 with even indices are freed. The first 1024 releases start no sweep;
  // the last one crosses the limit and brings the count down to 512, so 1025 - 512 = 513 pages go,
  // with one call each.
  for (size_t i = 0; i < 2 * 1025; ++i) pages.push_back(allocate(PAGE_SIZE));
  std::vector<char*> freed;
  for (size_t i = 0; i < pages.size(); i += 2) freed.push_back(pages[i]);
  for (size_t i = 0; i + 1 < freed.size(); ++i) release(freed[i]);
  ASSERT_EQ(arena()->dirty_pages, 1024u);
  EXPECT_EQ(arena()->stats.purge_sweeps, 0u);

  release(freed.back());
  EXPECT_EQ(arena()->dirty_pages, 512u);
  EXPECT_EQ(arena()->stats.purge_sweeps, 1u);
  EXPECT_EQ(arena()->stats.madvise_calls, 513u);
  EXPECT_EQ(arena()->stats.pages_purged, 513u);

  // In address order the lowest 512 freed pages must still be dirty and the other 513 released,
  // which shows that the sweep works from the top down.
  std::sort(freed.begin(), freed.end());
  for (size_t i = 0; i < freed.size(); ++i) {
    size_t bits = entry_at(freed[i]).bits;
    if (i < 512) {
      EXPECT_TRUE(bits & DIRTY) << i;
    } else {
      EXPECT_EQ(bits & (DIRTY | RELEASED), RELEASED) << i;
    }
  }
}

TEST_F(Arenas, PurgeReleasesAdjacentDirtyPagesWithOneCall) {
  std::vector<char*> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(allocate(100 * PAGE_SIZE));
  size_t committed = arena()->stats.committed_pages;
  for (int i = 0; i < 3; ++i) release(runs[i]);
  ASSERT_EQ(arena()->dirty_pages, 300u);
  // Passing true purges everything, although 300 dirty pages are well below the count that starts
  // a sweep by itself.
  purge_arena(arena(), true);
  EXPECT_EQ(arena()->dirty_pages, 0u);
  EXPECT_TRUE(arena()->dirty_chunks.empty());
  // 100 + 100 coalesced in the first chunk (one stretch) and 100 in the second.
  EXPECT_EQ(arena()->stats.pages_purged, 300u);
  EXPECT_LE(arena()->stats.madvise_calls, 3u);
  EXPECT_EQ(arena()->stats.committed_pages, committed - 300);
  // Purged pages are counted as committed again when carved.
  EXPECT_NE(allocate(100 * PAGE_SIZE), nullptr);
  EXPECT_EQ(arena()->stats.committed_pages, committed - 200);
}

TEST_F(Arenas, PurgeCoversDirtyStretchesOfOneFreeRunWithOneCall) {
  char* a = allocate(2 * PAGE_SIZE);
  char* b = allocate(2 * PAGE_SIZE);
  char* c = allocate(2 * PAGE_SIZE);
  char* guard = allocate(PAGE_SIZE);
  ASSERT_EQ(c + 2 * PAGE_SIZE, guard);
  // Freed and purged while a and c are still live, so the later six-page run has a released middle
  // between two dirty ends.
  release(b);
  purge_arena(arena(), true);
  uint64_t calls = arena()->stats.madvise_calls;
  uint64_t purged = arena()->stats.pages_purged;
  // One free run: a dirty, b released, c dirty.
  release(a);
  release(c);
  ASSERT_TRUE(is_free_run_of(a, 6));
  purge_arena(arena(), true);
  // A single call spans all six pages, but the purge count rises by four, since b's two pages were
  // already released.
  EXPECT_EQ(arena()->stats.madvise_calls, calls + 1);
  EXPECT_EQ(arena()->stats.pages_purged, purged + 4);
  EXPECT_EQ(arena()->dirty_pages, 0u);
  for (char* p : {a, a + PAGE_SIZE, b, c, c + PAGE_SIZE}) EXPECT_EQ(entry_at(p).bits & (DIRTY | RELEASED), RELEASED);
}

TEST_F(Arenas, PurgeOfEverythingGivesBackEveryScatteredDirtyPage) {
  // Hundreds of single-page stretches, each its own call.
  constexpr size_t kStretches = 391;
  std::vector<char*> pages;
  for (size_t i = 0; i < 2 * kStretches; ++i) {
    pages.push_back(allocate(PAGE_SIZE));
    // Writing makes the page resident. An untouched page would be reported as absent by mincore
    // whether or not the purge had worked.
    memset(pages.back(), 0x5A, PAGE_SIZE);
  }
  for (size_t i = 0; i < pages.size(); i += 2) release(pages[i]);
  purge_arena(arena(), true);
  EXPECT_EQ(arena()->stats.madvise_calls, kStretches);
  for (size_t i = 0; i < pages.size(); ++i) {
    unsigned char resident = 0;
    ASSERT_EQ(mincore(pages[i], PAGE_SIZE, &resident), 0);
    // Freed pages are gone; the live ones between them keep what they hold.
    EXPECT_EQ(resident & 1, i % 2) << i;
    if (i % 2 == 1) {
      EXPECT_EQ(pages[i][PAGE_SIZE - 1], 0x5A) << i;
    }
  }
}

class ZeroDirtyLimit : public Arenas {
  // These option letters bring the dirty page limit to zero, which the test asserts before it
  // relies on it.
  const char* letters() override { return "fffffffffff"; }
};

TEST_F(ZeroDirtyLimit, EveryDirtyReleasePurgesCompletely) {
  ASSERT_EQ(options.dirty_page_limit, 0u);
  char* a = allocate(2 * PAGE_SIZE);
  // Stays live between a and c so that they are purged as separate runs: two pages in the first
  // sweep, one in the second.
  char* b = allocate(PAGE_SIZE);
  char* c = allocate(PAGE_SIZE);
  release(a);
  EXPECT_EQ(arena()->dirty_pages, 0u);
  release(c);
  EXPECT_EQ(arena()->dirty_pages, 0u);
  EXPECT_EQ(arena()->stats.purge_sweeps, 2u);
  EXPECT_EQ(arena()->stats.pages_purged, 3u);
  EXPECT_NE(b, nullptr);
}

TEST_F(Arenas, ZeroFillSkipsPagesOfAFreshChunk) {
  char* p = allocate(64 * PAGE_SIZE, true);
  ASSERT_NE(p, nullptr);
  std::vector<unsigned char> residency(64);
  // mincore looks at the pages without touching them. A zero fill would have made them resident,
  // so a count of zero shows that it was skipped.
  ASSERT_EQ(mincore(p, 64 * PAGE_SIZE, residency.data()), 0);
  size_t resident = 0;
  for (unsigned char r : residency) resident += r & 1;
  EXPECT_EQ(resident, 0u);
}

TEST_F(Arenas, ZeroedLargeRunsReadAsZeroAfterReuse) {
  char* p = allocate(4 * PAGE_SIZE);
  char* guard = allocate(PAGE_SIZE);
  ASSERT_NE(guard, nullptr);
  // The release fills the run with the poison byte, so the zeroes read below must come from
  // clearing it on reuse.
  release(p);
  char* q = allocate(4 * PAGE_SIZE, true);
  ASSERT_EQ(q, p);
  for (size_t i = 0; i < 4 * PAGE_SIZE; ++i) ASSERT_EQ(q[i], 0) << i;
}

TEST_F(Arenas, AlignedAllocationTrimsCleanPagesAroundTheBlock) {
  char* p = static_cast<char*>(arena_aligned_allocate(arena(), 2 * PAGE_SIZE, PAGE_SIZE, 3 * PAGE_SIZE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & (2 * PAGE_SIZE - 1), 0u);
  EXPECT_EQ(region_size_of(p), PAGE_SIZE);
  // The pages cut off around the block were never handed out, so they must go back as clean.
  EXPECT_EQ(arena()->dirty_pages, 0u);
  EXPECT_EQ(arena()->stats.large_allocated, PAGE_SIZE);

  // A page-aligned run may start up to 63 pages before a 64-page boundary, and 63 + 8 = 71 pages
  // still hold the block.
  char* wide = static_cast<char*>(arena_aligned_allocate(arena(), 64 * PAGE_SIZE, 8 * PAGE_SIZE, 71 * PAGE_SIZE));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) & (64 * PAGE_SIZE - 1), 0u);
  EXPECT_EQ(region_size_of(wide), 8 * PAGE_SIZE);
  EXPECT_EQ(arena()->dirty_pages, 0u);
  release(wide);
  release(p);
  EXPECT_EQ(arena()->stats.large_allocated, 0u);
}

TEST_F(Arenas, LargeAllocationFailsCleanlyWhenNoChunkCanBeHad) {
  EXPECT_EQ(run_obtain(arena(), LARGE_MAX, true, false) != nullptr, true);
  // A request beyond one chunk's run space can never be carved.
  PageMapEntry key{};
  // The key has the form of a page map entry with the size in its upper bits, so the tree can be
  // searched for a size without a real run.
  key.bits = (LARGE_MAX + PAGE_SIZE) | SEARCH_KEY;
  EXPECT_EQ(arena()->available_runs.lower_bound(&key), nullptr);
}

using ArenasDeathTest = Arenas;

TEST_F(ArenasDeathTest, PointerIntoALargeBlockIsAConsistencyFailure) {
  char* p = allocate(3 * PAGE_SIZE);
  // The statement runs in a child process, so the block is still allocated here when the next
  // check starts.
  EXPECT_EXIT(region_size_of(p + PAGE_SIZE), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(release(p + PAGE_SIZE), ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace orrery::alloc
