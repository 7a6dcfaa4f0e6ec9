/*
 * Checks the layer that deals in whole chunks: obtaining and recycling address ranges, the
 * registry of chunk addresses, metadata carving, and huge blocks with the small store of freed
 * ones kept for reuse. A released range is recorded for recycling up to a limit, and later
 * requests draw on those records, so the tests compare recycled_bytes_now before and after a step.
 * mincore tells whether pages are mapped or resident without touching them. The order of releases
 * is often the point of a test.
 */
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "tests/allocator/fixture.h"

namespace orrery::alloc {
namespace {

constexpr size_t MiB = size_t{1} << 20;

class Chunks : public ::testing::Test {
 protected:
  void SetUp() override { testing::build_allocator(); }
  static char* obtain(size_t size, bool zero = false) {
    return static_cast<char*>(chunk_obtain(size, CHUNK_SIZE, false, zero));
  }
  // mincore writes one byte per page, with residency in the lowest bit. A failed call gives
  // SIZE_MAX, which cannot be mistaken for a real page count.
  static size_t resident_pages(const char* address, size_t size) {
    std::vector<unsigned char> residency(size / PAGE_SIZE);
    if (mincore(const_cast<char*>(address), size, residency.data()) != 0) return SIZE_MAX;
    size_t count = 0;
    for (unsigned char r : residency) count += r & 1;
    return count;
  }
  // mincore fails for an address range that is not mapped, so its success is the answer and the
  // residency byte is ignored.
  static bool mapped(const void* address) {
    unsigned char residency;
    return mincore(const_cast<void*>(address), PAGE_SIZE, &residency) == 0;
  }
};

TEST_F(Chunks, ObtainedChunksAreAlignedAndRegistered) {
  char* chunk = obtain(2 * MiB);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk) & CHUNK_MASK, 0u);
  EXPECT_EQ(registry_lookup(reinterpret_cast<uintptr_t>(chunk)), chunk);
  // Only the first chunk of a range is registered.
  EXPECT_EQ(registry_lookup(reinterpret_cast<uintptr_t>(chunk + MiB)), nullptr);
  chunk_release(chunk, 2 * MiB);
  EXPECT_EQ(registry_lookup(reinterpret_cast<uintptr_t>(chunk)), nullptr);

  char* wide = static_cast<char*>(chunk_obtain(MiB, 8 * MiB, false, false));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) & (8 * MiB - 1), 0u);

  // An ordinary address that never came from the allocator must be answered with null.
  int on_stack = 0;
  EXPECT_EQ(registry_lookup(reinterpret_cast<uintptr_t>(&on_stack)), nullptr);
  if constexpr (sizeof(void*) == 8) {
    // An address far above what a process is normally given must also yield null instead of a
    // fault.
    EXPECT_EQ(registry_lookup(uintptr_t{1} << 50), nullptr);
    EXPECT_TRUE(registry_set(uintptr_t{1} << 50, wide));
  }
}

TEST_F(Chunks, ThreeAdjacentReleasesMergeIntoOneRange) {
  char* base = obtain(3 * MiB);
  ASSERT_NE(base, nullptr);
  chunk_release(base, MiB);
  // The outer chunks go first and the middle one last, so the final release has to join a
  // neighbour on both sides.
  chunk_release(base + 2 * MiB, MiB);
  chunk_release(base + MiB, MiB);
  EXPECT_EQ(recycled_bytes_now(), 3 * MiB);
  // Only a single merged range can serve three chunks at once.
  EXPECT_EQ(obtain(3 * MiB), base);
  EXPECT_EQ(recycled_bytes_now(), 0u);
}

TEST_F(Chunks, SmallestFittingRangeIsSplitFromItsLowEnd) {
  char* base = obtain(6 * MiB);
  ASSERT_NE(base, nullptr);
  // 2 MiB and 3 MiB recorded, kept apart by a chunk still in use.
  chunk_release(base + 3 * MiB, 3 * MiB);
  // The chunk at base + 2 MiB stays in use, which keeps the two ranges from merging.
  chunk_release(base, 2 * MiB);
  ASSERT_EQ(recycled_bytes_now(), 5 * MiB);
  // One MiB is cut from the 2 MiB range although the 3 MiB range would fit too. Its remainder
  // serves the next request, and the 2 MiB request then leaves 1 MiB of the larger range.
  EXPECT_EQ(obtain(MiB), base);
  EXPECT_EQ(recycled_bytes_now(), 4 * MiB);
  EXPECT_EQ(obtain(MiB), base + MiB);
  EXPECT_EQ(obtain(2 * MiB), base + 3 * MiB);
  EXPECT_EQ(recycled_bytes_now(), MiB);
}

TEST_F(Chunks, AlignedRequestKeepsTheLeadAndTrailRecorded) {
  char* base = obtain(8 * MiB);
  ASSERT_NE(base, nullptr);
  chunk_release(base, 8 * MiB);
  // An 8 MiB range holds an aligned spot wherever it starts. If base is 1 MiB past a 4 MiB
  // boundary, 3 MiB before the block and 4 MiB after it stay recorded, 7 MiB in all.
  char* aligned = static_cast<char*>(chunk_obtain(MiB, 4 * MiB, false, false));
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) & (4 * MiB - 1), 0u);
  EXPECT_GE(aligned, base);
  EXPECT_LT(aligned, base + 8 * MiB);
  EXPECT_EQ(recycled_bytes_now(), 7 * MiB);
}

TEST_F(Chunks, RecycledSpaceReadsAsZeroWhenZeroIsAsked) {
  char* chunk = obtain(MiB);
  ASSERT_NE(chunk, nullptr);
  // Leaves contents behind, so the zeroes read later cannot simply be those of untouched memory.
  memset(chunk, 0x5A, MiB);
  chunk_release(chunk, MiB);
  char* again = obtain(MiB, true);
  ASSERT_EQ(again, chunk);
  // The step is odd, so the samples fall at varying offsets within the pages.
  for (size_t i = 0; i < MiB; i += 509) ASSERT_EQ(again[i], 0) << i;
}

TEST_F(Chunks, RecycledReleasedRangeIsNotFilledAgain) {
  char* chunk = obtain(MiB);
  ASSERT_NE(chunk, nullptr);
  memset(chunk, 0x5A, MiB);
  chunk_release(chunk, MiB);
  // Known to read as zero after its pages were released: a fill would
  // fault every page back in.
  ASSERT_EQ(obtain(MiB, true), chunk);
  // Residency is checked before the read on the next line, which would itself bring a page in.
  EXPECT_EQ(resident_pages(chunk, MiB), 0u);
  EXPECT_EQ(chunk[MiB / 2], 0);
}

TEST_F(Chunks, PastTheRecyclingLimitReleasedChunksAreUnmapped) {
  char* kept = obtain(MiB);
  char* big = obtain(RECYCLE_LIMIT);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(big, nullptr);
  // This release uses up the whole limit, so the single chunk released next has no room left in
  // the records.
  chunk_release(big, RECYCLE_LIMIT);
  ASSERT_EQ(recycled_bytes_now(), RECYCLE_LIMIT);
  EXPECT_TRUE(mapped(kept));
  chunk_release(kept, MiB);
  EXPECT_EQ(recycled_bytes_now(), RECYCLE_LIMIT);
  EXPECT_FALSE(mapped(kept));
  EXPECT_TRUE(mapped(big));
}

TEST_F(Chunks, MetadataIsCarvedIn64ByteStepsAndNodesAreReused) {
  char* a = static_cast<char*>(metadata_alloc(1));
  // 65 bytes take two steps of 64, which puts c 128 bytes after b.
  char* b = static_cast<char*>(metadata_alloc(65));
  char* c = static_cast<char*>(metadata_alloc(8));
  EXPECT_EQ(b - a, 64);
  EXPECT_EQ(c - b, 128);
  ExtentNode* node = extent_node_get();
  extent_node_put(node);
  EXPECT_EQ(extent_node_get(), node);
  MetadataStats before = metadata_stats();
  // A request larger than what is left takes a chunk of its own.
  ASSERT_NE(metadata_alloc(3 * MiB / 2), nullptr);
  MetadataStats after = metadata_stats();
  // The address space grows by whole chunks, two here, while the committed count grows by the 1.5
  // MiB asked for.
  EXPECT_EQ(after.mapped - before.mapped, 2 * MiB);
  EXPECT_EQ(after.committed - before.committed, 3 * MiB / 2);
}

// A huge block has two sizes: recorded is the request rounded up to pages, and chunks is the
// address space it occupies. One byte over a chunk records one extra page but occupies two chunks.
struct HugeCase {
  size_t size;
  size_t recorded;
  size_t chunks;
};

TEST_F(Chunks, HugeSizesRoundToPagesAndChunks) {
  const HugeCase cases[] = {
      {LARGE_MAX + 1, round_up(LARGE_MAX + 1, PAGE_SIZE), 1},
      {CHUNK_SIZE, CHUNK_SIZE, 1},
      {CHUNK_SIZE + 1, CHUNK_SIZE + PAGE_SIZE, 2},
      {5 * MiB / 2, 5 * MiB / 2, 3},
  };
  for (const HugeCase& c : cases) {
    HugeStats before = huge_stats();
    void* p = huge_allocate(c.size, CHUNK_SIZE, false);
    ASSERT_NE(p, nullptr);
    HugeStats after = huge_stats();
    EXPECT_EQ(huge_size_of(p), c.recorded) << c.size;
    EXPECT_EQ(after.allocated - before.allocated, c.recorded) << c.size;
    EXPECT_EQ(after.mapped - before.mapped, c.chunks * CHUNK_SIZE) << c.size;
    EXPECT_EQ(after.nmalloc, before.nmalloc + 1);
    huge_deallocate(p);
    HugeStats freed = huge_stats();
    EXPECT_EQ(freed.allocated, before.allocated);
    EXPECT_EQ(freed.mapped, before.mapped);
    EXPECT_EQ(freed.ndalloc, before.ndalloc + 1);
  }
}

TEST_F(Chunks, HugeRequestWhoseRoundingOverflowsFailsWithoutTouchingState) {
  HugeStats before = huge_stats();
  size_t recycled = recycled_bytes_now();
  // The smallest size whose rounding up to whole chunks wraps around. A wrapped size would look
  // tiny and pass for a request that can be met.
  EXPECT_EQ(huge_allocate(SIZE_MAX - CHUNK_SIZE + 2, CHUNK_SIZE, false), nullptr);
  EXPECT_EQ(huge_allocate(SIZE_MAX, CHUNK_SIZE, false), nullptr);
  HugeStats after = huge_stats();
  EXPECT_EQ(after.nmalloc, before.nmalloc);
  EXPECT_EQ(after.mapped, before.mapped);
  EXPECT_EQ(recycled_bytes_now(), recycled);
}

TEST_F(Chunks, HugeLookupIsExactAndAlignmentIsHonoured) {
  char* p = static_cast<char*>(huge_allocate(2 * MiB, 4 * MiB, true));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & (4 * MiB - 1), 0u);
  EXPECT_NE(huge_lookup(p), nullptr);
  // An address inside the block does not find it; the lookup goes by the block's start.
  EXPECT_EQ(huge_lookup(p + PAGE_SIZE), nullptr);
  EXPECT_EQ(p[2 * MiB - 1], 0);
}

TEST_F(Chunks, HugeResizeStaysInPlaceOnlyWithinTheSameChunkCount) {
  const size_t old_size = 3 * MiB / 2;
  char* p = static_cast<char*>(huge_allocate(old_size, CHUNK_SIZE, false));
  ASSERT_NE(p, nullptr);
  memset(p, 0x11, old_size);

  // Shrinking poisons the cut tail and leaves the record alone.
  HugeStats before = huge_stats();
  // Cutting 100 bytes leaves the page-rounded size as it was, so the recorded size stays correct.
  ASSERT_TRUE(huge_resize_in_place(p, old_size, old_size - 100));
  EXPECT_EQ(static_cast<unsigned char>(p[old_size - 101]), 0x11);
  for (size_t i = old_size - 100; i < old_size; ++i) ASSERT_EQ(static_cast<unsigned char>(p[i]), POISON_BYTE);
  EXPECT_EQ(huge_size_of(p), old_size);
  EXPECT_EQ(huge_stats().allocated, before.allocated);

  // Growing within the two chunks records the page-rounded size.
  ASSERT_TRUE(huge_resize_in_place(p, old_size, 19 * MiB / 10));
  // 1.9 MiB rounds up to 487 pages. The block had 384, so the allocated count grows by 103 pages.
  EXPECT_EQ(huge_size_of(p), round_up(19 * MiB / 10, PAGE_SIZE));
  EXPECT_EQ(huge_stats().allocated, before.allocated + round_up(19 * MiB / 10, PAGE_SIZE) - old_size);

  // 2.5 MiB needs a third chunk, so the caller has to move the block.
  EXPECT_FALSE(huge_resize_in_place(p, huge_size_of(p), 5 * MiB / 2));
  // Rounding this size up would wrap, and it must be refused, not taken for a small one.
  EXPECT_FALSE(huge_resize_in_place(p, huge_size_of(p), SIZE_MAX));
}

TEST_F(Chunks, FreedHugeChunksAreKeptForTheNextHugeRequest) {
  char* p = static_cast<char*>(huge_allocate(2 * MiB, CHUNK_SIZE, false));
  ASSERT_NE(p, nullptr);
  // Makes all the pages resident, so the later count of 512 shows that they survived the free.
  memset(p, 7, 2 * MiB);
  size_t recycled = recycled_bytes_now();
  HugeStats before = huge_stats();
  huge_deallocate(p);
  // Neither allocated nor mapped any more, but not given back either.
  EXPECT_EQ(huge_stats().allocated, before.allocated - 2 * MiB);
  EXPECT_EQ(huge_stats().mapped, before.mapped - 2 * MiB);
  EXPECT_EQ(huge_lookup(p), nullptr);
  EXPECT_EQ(recycled_bytes_now(), recycled);
  // The same chunk count gets them back with their pages in place; a
  // zeroed request is cleared.
  char* q = static_cast<char*>(huge_allocate(2 * MiB - PAGE_SIZE, CHUNK_SIZE, true));
  EXPECT_EQ(q, p);
  EXPECT_EQ(resident_pages(q, 2 * MiB), 2 * MiB / PAGE_SIZE);
  for (size_t i = 0; i < 2 * MiB - PAGE_SIZE; i += 4093) ASSERT_EQ(q[i], 0) << i;
  EXPECT_NE(huge_lookup(q), nullptr);
  huge_deallocate(q);
  // A second free of a kept chunk is still a consistency failure (below);
  // releasing the kept chunks records them for recycling.
  huge_release_kept();
  EXPECT_EQ(recycled_bytes_now(), recycled + 2 * MiB);
  EXPECT_EQ(registry_lookup(reinterpret_cast<uintptr_t>(p)), nullptr);
}

TEST_F(Chunks, AtMostSixteenHugeRangesOfThirtyTwoMebibytesAreKept) {
  std::vector<void*> blocks;
  for (int i = 0; i < 13; ++i) blocks.push_back(huge_allocate(3 * MiB, CHUNK_SIZE, false));
  // Read after the allocations, which may themselves draw on recorded ranges.
  size_t recycled = recycled_bytes_now();
  for (void* p : blocks) huge_deallocate(p);
  // 3 MiB each: ten fit in 32 MiB, the oldest three went back.
  EXPECT_EQ(recycled_bytes_now(), recycled + 3 * 3 * MiB);
  huge_release_kept();
  EXPECT_EQ(recycled_bytes_now(), recycled + 13 * 3 * MiB);

  blocks.clear();
  for (int i = 0; i < 17; ++i) blocks.push_back(huge_allocate(MiB, CHUNK_SIZE, false));
  // The baseline is read again because the second round of blocks can come from the ranges
  // recorded by the first.
  recycled = recycled_bytes_now();
  for (void* p : blocks) huge_deallocate(p);
  // Sixteen ranges at most.
  EXPECT_EQ(recycled_bytes_now(), recycled + MiB);
  huge_release_kept();
  // All 17 ranges are recorded once the kept ones are released, so none was lost on the way.
  EXPECT_EQ(recycled_bytes_now(), recycled + 17 * MiB);
}

using ChunksDeathTest = Chunks;

TEST_F(ChunksDeathTest, FreeingAnUnknownHugePointerIsAConsistencyFailure) {
  char* p = static_cast<char*>(huge_allocate(2 * MiB, CHUNK_SIZE, false));
  ASSERT_NE(p, nullptr);
  // The chunks stay mapped after this free, so the second one does not fail through a missing
  // page; it fails because the block's record is gone.
  huge_deallocate(p);
  EXPECT_EXIT(huge_deallocate(p), ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace orrery::alloc
