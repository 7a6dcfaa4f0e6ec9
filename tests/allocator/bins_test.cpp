/*
 * Checks the small-block side of an arena: how runs are laid out for each size class, which region
 * a request gets, and when a run is created, reused or given back. The tests allocate and free
 * through the arena directly and then read the Bin and RunHeader fields the allocator keeps.
 * Expected addresses and run counts assume the state SetUp has just built. Sizes and region counts
 * mostly come from the bins themselves, because the layout depends on the pointer width.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "allocator/tcache.h"
#include "tests/allocator/fixture.h"

namespace orrery::alloc {
namespace {

using testing::entry_at;

class Bins : public ::testing::Test {
 protected:
  void SetUp() override { testing::build_allocator(); }
  Arena* arena() { return arena_table[0]; }
  char* allocate(size_t size) { return static_cast<char*>(arena_allocate(arena(), size, false)); }
  static void release(void* p) { arena_deallocate(p, reinterpret_cast<uintptr_t>(p) & CHUNK_MASK); }
  // For a page of a small run the upper bits of its entry hold the address of the run header, not
  // a size as for large blocks.
  static RunHeader* run_of(const void* p) { return reinterpret_cast<RunHeader*>(upper_bits(entry_at(p).bits)); }
};

// The columns of a row are tied together: offset plus regions times region size equals the run's
// bytes. For the 4-byte class, 140 + 989 * 4 = 4096.
struct GeometryRow {
  size_t region_size;
  size_t pages;
  uint32_t regions;
  uint32_t words;
  size_t offset;
};

// Run pages, regions, bitmap words and first region offset of bins 0 to 35
// with one header page and the 32-bit run header.
const GeometryRow kGeometry32[BIN_COUNT] = {
    {4, 1, 989, 31, 140},    {8, 1, 502, 16, 80},     {16, 1, 253, 8, 48},     {32, 1, 127, 4, 32},
    {48, 1, 84, 3, 64},      {64, 1, 63, 2, 64},      {80, 1, 50, 2, 96},      {96, 1, 42, 2, 64},
    {112, 2, 72, 3, 128},    {128, 2, 63, 2, 128},    {144, 2, 56, 2, 128},    {160, 2, 51, 2, 32},
    {176, 2, 46, 2, 96},     {192, 3, 63, 2, 192},    {208, 3, 58, 2, 224},    {224, 3, 54, 2, 192},
    {240, 3, 51, 2, 48},     {256, 4, 63, 2, 256},    {272, 4, 60, 2, 64},     {288, 4, 56, 2, 256},
    {304, 4, 53, 2, 272},    {320, 5, 63, 2, 320},    {336, 5, 60, 2, 320},    {352, 5, 58, 2, 64},
    {368, 5, 55, 2, 240},    {384, 6, 63, 2, 384},    {400, 6, 61, 2, 176},    {416, 6, 59, 2, 32},
    {432, 6, 56, 2, 384},    {448, 7, 63, 2, 448},    {464, 7, 61, 2, 368},    {480, 7, 59, 2, 352},
    {496, 7, 57, 2, 400},    {512, 8, 63, 2, 512},    {1024, 16, 63, 2, 1024}, {2048, 33, 65, 3, 2048},
};

TEST_F(Bins, GeometryFollowsTheRunSizingRules) {
  size_t previous_run = PAGE_SIZE;
  for (unsigned i = 0; i < BIN_COUNT; ++i) {
    const Bin& bin = arena()->bins[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(bin.region_size, kGeometry32[i].region_size);
    EXPECT_EQ(bin.run_size % PAGE_SIZE, 0u);
    EXPECT_GE(bin.run_size, previous_run);
    EXPECT_LE(bin.run_size, LARGE_MAX);
    // Regions end exactly at the end of the run, so spare bytes lie between the header and the
    // first region. In the 48-byte row, 64 + 84 * 48 = 4096.
    EXPECT_EQ(bin.first_region_offset + bin.region_count * bin.region_size, bin.run_size);
    // One bit per region, rounded up to whole 32-bit words: 989 regions need 31 words.
    EXPECT_EQ(bin.bitmap_words, (bin.region_count + 31) / 32);
    EXPECT_LE(RUN_HEADER_FIXED + 4 * bin.bitmap_words, bin.first_region_offset);
    // One region more would not leave room for the header.
    uint32_t more = bin.region_count + 1;
    EXPECT_GT(RUN_HEADER_FIXED + 4 * ((more + 31) / 32) + more * bin.region_size, bin.run_size);
    // Regions are aligned to the largest power of two dividing their size.
    size_t alignment = std::min<size_t>(bin.region_size & (~bin.region_size + 1), PAGE_SIZE);
    EXPECT_EQ(bin.first_region_offset % alignment, 0u);
    previous_run = bin.run_size;
  }
}

TEST_F(Bins, GeometryOf32BitBuildIsTheStatedTable) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "the 64-bit build computes its own table";
  for (unsigned i = 0; i < BIN_COUNT; ++i) {
    const Bin& bin = arena()->bins[i];
    const GeometryRow& row = kGeometry32[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(bin.run_size, row.pages * PAGE_SIZE);
    EXPECT_EQ(bin.region_count, row.regions);
    EXPECT_EQ(bin.bitmap_words, row.words);
    EXPECT_EQ(bin.first_region_offset, row.offset);
  }
}

// The bitmaps of a thread cache's slots lie within their area, each slot's
// words its own, and the first slots of all bins come first, together.
TEST_F(Bins, CacheSlotBitmapsDoNotOverlapAndFirstSlotsComeFirst) {
  // Offsets and lengths are counted in bitmap words, the unit of SLOT_WORDS.
  struct Place {
    size_t offset;
    size_t words;
    unsigned slot;
  };
  std::vector<Place> places;
  size_t first_slots = 0;
  for (unsigned b = 0; b < BIN_COUNT; ++b) {
    const Bin& bin = arena()->bins[b];
    // The sum over all bins is the border the first slots must stay below and later slots must not
    // cross.
    first_slots += bin.bitmap_words;
    for (unsigned s = 0; s < cache_slots(bin.run_size); ++s) {
      places.push_back({slot_bitmap_offset(b, s), bin.bitmap_words, s});
    }
  }
  // Once sorted by offset, comparing a bitmap with the end of the one before it is enough to find
  // an overlap between any two.
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.offset < b.offset; });
  size_t end = 0;
  for (const Place& p : places) {
    EXPECT_GE(p.offset, end);
    EXPECT_EQ(p.slot == 0, p.offset < first_slots) << "at word " << p.offset;
    end = p.offset + p.words;
  }
  EXPECT_LE(end, SLOT_WORDS);
}

TEST_F(Bins, RequestSizesMapToTheirClasses) {
  // The sizes sit on both sides of class borders, such as 512 and 513. A request of zero bytes
  // still gets a real region of the smallest class.
  const struct {
    size_t request;
    size_t size;
  } cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {100, 112}, {512, 512}, {513, 1024}, {1025, 2048},
               {2048, 2048}};
  for (const auto& c : cases) {
    char* p = allocate(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(region_size_of(p), c.size) << c.request;
    EXPECT_EQ(small_class(c.request).size, c.size);
  }
}

TEST_F(Bins, RegionsComeLowestFirstAndAFreedOneIsReusedNext) {
  std::vector<char*> regions;
  for (int i = 0; i < 10; ++i) regions.push_back(allocate(48));
  for (int i = 1; i < 10; ++i) EXPECT_EQ(regions[i] - regions[i - 1], 48);
  // The freed region lies below the ones never used, so a lowest-first search returns it before
  // moving on to the region after the tenth.
  release(regions[4]);
  EXPECT_EQ(allocate(48), regions[4]);
  EXPECT_EQ(allocate(48), regions[9] + 48);
}

TEST_F(Bins, AFullRunIsFollowedByANewRun) {
  const Bin& bin = arena()->bins[0];
  std::vector<char*> regions;
  // This takes exactly as many regions as the run holds, so the next request cannot be served from
  // it.
  for (uint32_t i = 0; i < bin.region_count; ++i) regions.push_back(allocate(4));
  EXPECT_EQ(run_of(regions.front()), run_of(regions.back()));
  EXPECT_EQ(bin.stats.new_runs, 1u);
  char* next = allocate(4);
  EXPECT_NE(run_of(next), run_of(regions.front()));
  EXPECT_EQ(bin.stats.new_runs, 2u);
  EXPECT_EQ(bin.stats.current_runs, 2u);
  EXPECT_EQ(bin.stats.requests, bin.region_count + 1u);
}

TEST_F(Bins, FreedRegionIsPoisonedOverItsWholeClass) {
  char* p = allocate(100);
  // A request of 100 bytes gets a 112-byte region. All 112 are written so that the check below
  // also covers the 12 bytes beyond the request.
  memset(p, 0x42, 112);
  // Keeps the run in use after the release and shows that the poison stops at the region's end.
  // Its 112 bytes are what remains allocated.
  char* neighbour = allocate(100);
  release(p);
  for (int i = 0; i < 112; ++i) ASSERT_EQ(static_cast<unsigned char>(p[i]), POISON_BYTE) << i;
  EXPECT_NE(static_cast<unsigned char>(neighbour[0]), POISON_BYTE);
  EXPECT_EQ(small_stats(arena()).allocated, 112u);
  EXPECT_EQ(small_stats(arena()).ndalloc, 1u);
}

TEST_F(Bins, EveryClassReturnsAllRegionsOfARunInAnyOrder) {
  // Exercises the shift, reciprocal and plain division of every class.
  std::mt19937 random(5);
  for (unsigned i = 0; i < BIN_COUNT; ++i) {
    Bin& bin = arena()->bins[i];
    std::vector<char*> regions;
    for (uint32_t n = 0; n < bin.region_count; ++n) regions.push_back(allocate(bin.region_size));
    RunHeader* run = run_of(regions[0]);
    EXPECT_EQ(run_of(regions.back()), run) << i;
    EXPECT_EQ(run->free_count, 0u);
    // The generator has a fixed seed, so a failing order comes up again on the next run.
    std::shuffle(regions.begin(), regions.end(), random);
    // Read after the regions were allocated, because the new run may itself have taken over pages
    // that an earlier class left dirty.
    size_t dirty_before = arena()->dirty_pages;
    for (char* p : regions) release(p);
    EXPECT_EQ(bin.stats.current_runs, 0u) << i;
    EXPECT_EQ(bin.current_run, nullptr);
    // The whole run went back as dirty pages, with its magic cleared.
    EXPECT_EQ(run->magic, 0u);
    EXPECT_EQ(arena()->dirty_pages, dirty_before + bin.run_size / PAGE_SIZE) << i;
  }
  EXPECT_EQ(small_stats(arena()).allocated, 0u);
}

TEST_F(Bins, AllocationMovesBackToTheLowestRunWithSpace) {
  const Bin& bin = arena()->bins[33];  // 512-byte class
  std::vector<char*> regions;
  // Fills two runs and puts one region in a third. With n regions per run, indices 0 to n - 1 are
  // in the lowest, n to 2n - 1 in the middle one, and 2n in the highest.
  for (uint32_t i = 0; i < 2 * bin.region_count + 1; ++i) regions.push_back(allocate(512));
  RunHeader* low = run_of(regions[0]);
  RunHeader* middle = run_of(regions[bin.region_count]);
  RunHeader* high = run_of(regions.back());
  ASSERT_LT(low, middle);
  ASSERT_LT(middle, high);
  ASSERT_EQ(bin.current_run, high);

  release(regions[bin.region_count + 3]);  // below the current run: takes over
  EXPECT_EQ(bin.current_run, middle);
  release(regions[5]);  // the lowest run regains space and takes over
  EXPECT_EQ(bin.current_run, low);
  // The lowest run has this single free region, so the request fills it up again.
  EXPECT_EQ(allocate(512), regions[5]);
  // With the lowest run full again, the lowest run of the tree is next.
  EXPECT_EQ(allocate(512), regions[bin.region_count + 3]);
  EXPECT_EQ(bin.current_run, middle);
  // Just the run fetched from the tree is counted; the two runs that became current through a
  // release are not.
  EXPECT_EQ(bin.stats.reused_runs, 1u);
  // The middle run is full again as well, so allocation continues in the highest run, right after
  // its first region.
  EXPECT_EQ(allocate(512), regions.back() + 512);
}

using BinsDeathTest = Bins;

TEST_F(BinsDeathTest, DoubleFreeAndMisalignedPointersStopTheProcess) {
  char* p = allocate(64);
  // Still allocated when p is freed twice, so the run stays live and the second free is judged by
  // the region's own state.
  char* q = allocate(64);
  ASSERT_NE(q, nullptr);
  release(p);
  EXPECT_EXIT(release(p), ::testing::KilledBySignal(SIGSEGV), "");
  // Eight bytes into a 64-byte region is not the start of any region.
  EXPECT_EXIT(release(q + 8), ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace orrery::alloc
