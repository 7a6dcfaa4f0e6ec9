// Runs with the allocator as the process malloc: everything the test
// framework allocates goes through it too.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "allocator/allocator.h"
#include "allocator/internal.h"
#include "allocator/tcache.h"

extern "C" {
extern void* (*__malloc_hook)(size_t);
extern void (*__free_hook)(void*);
}

namespace orrery::alloc {
namespace {

constexpr size_t MiB = size_t{1} << 20;

// Reads the whole usable size, past what was asked for: the compiler must not
// bound the object by the request (the object-size check would object).
bool all_poison(const void* p, size_t from, size_t to) {
  asm volatile("" : "+r"(p));
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != POISON_BYTE) return false;
  }
  return true;
}

TEST(PublicInterface, UsableSizesFollowTheClasses) {
  const struct {
    size_t request;
    size_t usable;
  } cases[] = {{0, 4},          {1, 4},          {3, 4},          {5, 8},
               {9, 16},         {100, 112},      {512, 512},      {513, 1024},
               {2048, 2048},    {2049, 4096},    {8192, 8192},    {LARGE_MAX, LARGE_MAX},
               {LARGE_MAX + 1, round_up(LARGE_MAX + 1, PAGE_SIZE)}, {3 * MiB / 2, 3 * MiB / 2}};
  for (const auto& c : cases) {
    void* p = malloc(c.request);
    ASSERT_NE(p, nullptr) << c.request;
    EXPECT_EQ(malloc_usable_size(p), c.usable) << c.request;
    EXPECT_EQ(malloc_good_size(c.request == 0 ? 1 : c.request), c.usable) << c.request;
    free(p);
  }
  EXPECT_EQ(malloc_good_size(0), 4u);
  EXPECT_EQ(malloc_good_size(600), 1024u);
  EXPECT_EQ(malloc_good_size(5000), 8192u);
}

TEST(PublicInterface, ZeroSizedMallocsAreDistinct) {
  void* a = malloc(0);
  void* b = malloc(0);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  free(a);
  free(b);
  free(nullptr);
}

TEST(PublicInterface, AlignmentOfResults) {
  for (size_t size : {size_t{8}, size_t{16}, size_t{48}, size_t{64}, size_t{1024}, size_t{4096}}) {
    void* p = malloc(size);
    size_t alignment = std::min<size_t>(size & (~size + 1), PAGE_SIZE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << size;
    free(p);
  }
  void* huge = malloc(2 * MiB);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(huge) & CHUNK_MASK, 0u);
  free(huge);
}

TEST(PublicInterface, CallocZeroesAndRefusesOverflow) {
  void* one = calloc(0, 5);
  EXPECT_EQ(malloc_usable_size(one), 4u);
  free(one);
  one = calloc(5, 0);
  EXPECT_EQ(malloc_usable_size(one), 4u);
  free(one);

  // Reused regions hold poison; calloc must clear them.
  for (size_t size : {size_t{100}, size_t{3000}, size_t{70000}}) {
    void* dirty = malloc(size);
    memset(dirty, 0x77, size);
    free(dirty);
    unsigned char* p = static_cast<unsigned char*>(calloc(1, size));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size << " at " << i;
    free(p);
  }

  const size_t half = size_t{1} << (4 * sizeof(size_t));
  const struct {
    size_t count, size;
  } overflowing[] = {{half, half}, {half + 1, half + 1}, {SIZE_MAX, 2}, {3, SIZE_MAX / 2}};
  for (const auto& c : overflowing) {
    errno = 0;
    EXPECT_EQ(calloc(c.count, c.size), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }
}

TEST(PublicInterface, FreedSmallAndLargeMemoryIsPoisoned) {
  char* small = static_cast<char*>(malloc(100));
  char* keep = static_cast<char*>(malloc(100));
  memset(small, 1, 100);
  free(small);
  EXPECT_TRUE(all_poison(small, 0, 112));
  char* large = static_cast<char*>(malloc(3 * PAGE_SIZE));
  char* guard = static_cast<char*>(malloc(PAGE_SIZE));
  memset(large, 1, 3 * PAGE_SIZE);
  free(large);
  EXPECT_TRUE(all_poison(large, 0, 3 * PAGE_SIZE));
  free(keep);
  free(guard);
}

TEST(Realloc, KeepsOrMovesByClass) {
  struct Case {
    size_t from, to;
    bool same;
  };
  const Case cases[] = {
      {3, 0, true}, {8, 0, false}, {100, 110, true}, {100, 120, false}, {100, 50, false},
      {600, 1000, true}, {1500, 3000, false}, {8192, 4097, true}, {3 * MiB / 2, 19 * MiB / 10, true},
      {3 * MiB / 2, 5 * MiB / 2, false}, {3 * MiB / 2, 100, false},
  };
  for (const Case& c : cases) {
    unsigned char* p = static_cast<unsigned char*>(malloc(c.from));
    for (size_t i = 0; i < c.from; ++i) p[i] = static_cast<unsigned char>(i * 7);
    unsigned char* q = static_cast<unsigned char*>(realloc(p, c.to));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q == p, c.same) << c.from << " -> " << c.to;
    size_t kept = std::min(c.from, c.to);
    for (size_t i = 0; i < kept; ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7)) << c.from << " -> " << c.to;
    free(q);
  }
}

TEST(Realloc, LargeShrinkPoisonsTheTailAndFreesWholePages) {
  char* p = static_cast<char*>(malloc(8192));
  memset(p, 1, 8192);
  ASSERT_EQ(realloc(p, 4097), p);
  EXPECT_EQ(malloc_usable_size(p), 8192u);
  EXPECT_EQ(p[4096], 1);
  EXPECT_TRUE(all_poison(p, 4097, 8192));

  Arena* arena = chunk_of(p)->arena;
  size_t dirty = arena->dirty_pages;
  ASSERT_EQ(realloc(p, 4096), p);
  EXPECT_EQ(malloc_usable_size(p), 4096u);
  EXPECT_EQ(arena->dirty_pages, dirty + 1);
  free(p);
}

// Whether the pages behind a large block can take it to new_size.
bool room_behind(char* p, size_t old_size, size_t new_size) {
  ArenaChunk* chunk = chunk_of(p);
  size_t next = page_index(chunk, p) + old_size / PAGE_SIZE;
  if (next >= PAGES_PER_CHUNK) return false;
  size_t bits = chunk->page_map[next].bits;
  return !(bits & ALLOCATED) && upper_bits(bits) >= new_size - old_size;
}

TEST(Realloc, LargeGrowsInPlaceOnlyIntoAFreeRunBehindIt) {
  // Where best fit places a block depends on the heap the framework left,
  // so the rule is checked against the page map on both sides.
  int kept = 0;
  int moved = 0;
  std::vector<char*> blocks;
  for (size_t pages = 2; pages < 40; ++pages) {
    char* p = static_cast<char*>(malloc(pages * PAGE_SIZE));
    memset(p, 5, pages * PAGE_SIZE);
    // Every other block gets a neighbour, which usually lands right behind it.
    if (pages % 2 == 1) blocks.push_back(static_cast<char*>(malloc(PAGE_SIZE)));
    bool room = room_behind(p, pages * PAGE_SIZE, (pages + 2) * PAGE_SIZE);
    char* q = static_cast<char*>(realloc(p, (pages + 2) * PAGE_SIZE - 100));
    EXPECT_EQ(q == p, room) << pages;
    EXPECT_EQ(malloc_usable_size(q), (pages + 2) * PAGE_SIZE);
    EXPECT_EQ(q[pages * PAGE_SIZE - 1], 5);
    (q == p ? kept : moved) += 1;
    blocks.push_back(q);
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(moved, 0);
  for (char* p : blocks) free(p);
}

TEST(Realloc, NullPointerAllocatesAndFailureKeepsTheBlock) {
  void* p = realloc(nullptr, 10);
  EXPECT_EQ(malloc_usable_size(p), 16u);
  memset(p, 9, 10);
  errno = 0;
  EXPECT_EQ(realloc(p, SIZE_MAX - PAGE_SIZE), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(static_cast<char*>(p)[9], 9);
  free(p);
}

TEST(AlignedAllocation, PosixMemalignResults) {
  void* result = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(posix_memalign(&result, 2, 10), EINVAL);
  EXPECT_EQ(posix_memalign(&result, 24, 10), EINVAL);
  EXPECT_EQ(result, reinterpret_cast<void*>(0x1234));

  ASSERT_EQ(posix_memalign(&result, 8192, 10), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(result) % 8192, 0u);
  EXPECT_EQ(malloc_usable_size(result), 4096u);
  free(result);

  const size_t alignments[] = {4, 8, 16, 64, 256, 2048, 4096, 16384, 65536, 2 * MiB};
  for (size_t alignment : alignments) {
    for (size_t size : {size_t{1}, size_t{100}, size_t{5000}, size_t{300000}}) {
      ASSERT_EQ(posix_memalign(&result, alignment, size), 0) << alignment << " " << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(result) % alignment, 0u) << alignment << " " << size;
      EXPECT_GE(malloc_usable_size(result), size);
      memset(result, 3, size);
      free(result);
    }
  }
}

TEST(AlignedAllocation, AlignedAllocAndMemalignEdges) {
  EXPECT_EQ(aligned_alloc(16, 20), nullptr);
  void* p = aligned_alloc(16, 32);
  EXPECT_EQ(malloc_usable_size(p), 32u);
  free(p);
  EXPECT_EQ(aligned_alloc(0, 16), nullptr);
  errno = 0;
  EXPECT_EQ(memalign(12288, 100), nullptr);
  EXPECT_EQ(errno, EINVAL);
  p = valloc(10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PAGE_SIZE, 0u);
  free(p);
  EXPECT_EQ(memalign(PAGE_SIZE, SIZE_MAX - 10), nullptr);
}

TEST(PublicInterface, UsableSizeOfForeignPointersIsZero) {
  int on_stack = 0;
  EXPECT_EQ(malloc_usable_size(&on_stack), 0u);
  EXPECT_EQ(malloc_usable_size(nullptr), 0u);
  void* mapped = mmap(nullptr, 2 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_EQ(malloc_usable_size(mapped), 0u);
  munmap(mapped, 2 * MiB);
  char* huge = static_cast<char*>(malloc(2 * MiB + 1));
  EXPECT_EQ(malloc_usable_size(huge), 2 * MiB + PAGE_SIZE);
  EXPECT_EQ(malloc_usable_size(huge + MiB), 0u);
  free(huge);
}

TEST(PublicInterface, StringCopies) {
  char* copy = strndup("hello", 3);
  EXPECT_STREQ(copy, "hel");
  EXPECT_EQ(malloc_usable_size(copy), 4u);
  free(copy);
  copy = strndup("hi", 6);
  EXPECT_EQ(memcmp(copy, "hi\0\0\0\0\0", 7), 0);
  free(copy);
  copy = strdup("allocator");
  EXPECT_STREQ(copy, "allocator");
  free(copy);
  errno = 0;
  EXPECT_EQ(strndup("x", SIZE_MAX), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(Statistics, FreeDirtyPagesEmptiesEveryArena) {
  std::vector<void*> blocks;
  for (int i = 0; i < 50; ++i) blocks.push_back(malloc(3 * PAGE_SIZE));
  for (void* p : blocks) free(p);
  MallocStats stats;
  jemalloc_stats(&stats);
  EXPECT_GT(stats.dirty_bytes, 0u);
  jemalloc_free_dirty_pages();
  jemalloc_purge_freed_pages();
  jemalloc_stats(&stats);
  EXPECT_EQ(stats.dirty_bytes, 0u);
  EXPECT_EQ(stats.arenas, 1u);
  EXPECT_EQ(stats.quantum, 16u);
  EXPECT_EQ(stats.small_max, 512u);
  EXPECT_EQ(stats.large_max, LARGE_MAX);
  EXPECT_EQ(stats.chunk_size, CHUNK_SIZE);
  EXPECT_EQ(stats.dirty_max, 1024u);
  EXPECT_EQ(stats.reserved_limit, 0xFFFFFFFFu);
  EXPECT_TRUE(stats.poison_on_free);
  EXPECT_FALSE(stats.fill_on_alloc);
}

TEST(Statistics, AllocatedCountsClassAndPageRoundedSizes) {
  MallocStats before;
  jemalloc_stats(&before);
  void* huge = malloc(2 * MiB + 1);
  void* small = malloc(100);
  void* large = malloc(5000);
  MallocStats after;
  jemalloc_stats(&after);
  EXPECT_EQ(after.allocated - before.allocated, 2 * MiB + PAGE_SIZE + 112 + 8192);
  EXPECT_GE(after.mapped - before.mapped, 3 * MiB);
  free(small);
  free(large);
  free(huge);
  MallocStats freed;
  jemalloc_stats(&freed);
  EXPECT_EQ(freed.allocated, before.allocated);
}

void* churn(void* stop_flag) {
  auto* stop = static_cast<std::atomic<bool>*>(stop_flag);
  std::vector<void*> blocks(64);
  for (unsigned i = 0; !stop->load(); ++i) {
    void*& slot = blocks[i % blocks.size()];
    free(slot);
    slot = malloc((i * 37) % 5000 + 1);
  }
  for (void* p : blocks) free(p);
  return nullptr;
}

TEST(ForkProtocol, ChildAllocatesWhileParentThreadsChurn) {
  std::atomic<bool> stop{false};
  pthread_t threads[3];
  for (pthread_t& t : threads) pthread_create(&t, nullptr, churn, &stop);
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      void* blocks[100];
      for (int i = 0; i < 100; ++i) blocks[i] = malloc(static_cast<size_t>(i) * 300 + 1);
      for (void* p : blocks) free(p);
      void* big = malloc(3 * MiB);
      free(big);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  stop = true;
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

void* many_sizes(void*) {
  for (int round = 0; round < 200; ++round) {
    std::vector<char*> blocks;
    for (size_t size = 1; size < 70000; size = size * 3 + 1) {
      char* p = static_cast<char*>(malloc(size));
      memset(p, static_cast<int>(size & 0x7F), size);
      blocks.push_back(p);
    }
    for (char* p : blocks) {
      size_t size = malloc_usable_size(p);
      EXPECT_GT(size, 0u);
      free(p);
    }
  }
  return nullptr;
}

TEST(Threads, ConcurrentAllocationAndFreeAcrossThreads) {
  pthread_t threads[4];
  for (pthread_t& t : threads) pthread_create(&t, nullptr, many_sizes, nullptr);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  // Blocks freed by another thread go back to the arena that owns them.
  void* p = malloc(100);
  pthread_t t;
  pthread_create(
      &t, nullptr, [](void* block) -> void* {
        free(block);
        return nullptr;
      },
      p);
  pthread_join(t, nullptr);
  EXPECT_TRUE(all_poison(p, 0, 112));
}

// Each bin has a lock of its own: a thread that allocates, frees and ends
// within one bin finishes while another bin's lock is held, in every set of
// bins. (A lock taken while the process has one thread is no lock, so a
// thread runs first.)
TEST(Threads, AHeldBinLockHoldsUpNoOtherBin) {
  pthread_t first;
  pthread_create(&first, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  pthread_join(first, nullptr);
  Bin* held[BIN_SHARDS];
  for (unsigned set = 0; set < BIN_SHARDS; ++set) {
    held[set] = &arena_table[0]->bins[set * BIN_COUNT + small_bin_index(2000)];
    held[set]->lock.lock();
  }
  pthread_t worker;
  pthread_create(
      &worker, nullptr,
      [](void*) -> void* {
        void* blocks[1000];
        for (void*& p : blocks) p = malloc(16);
        for (void* p : blocks) free(p);
        return nullptr;
      },
      nullptr);
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 60;
  int joined = pthread_timedjoin_np(worker, nullptr, &deadline);
  for (Bin* bin : held) bin->lock.unlock();
  if (joined != 0) pthread_join(worker, nullptr);
  EXPECT_EQ(joined, 0);
}

// The page map entry of the page p lies in.
const PageMapEntry& entry_of(const void* p) {
  ArenaChunk* chunk = chunk_of(p);
  return chunk->page_map[page_index(chunk, p)];
}

RunHeader* run_of(const void* p) { return reinterpret_cast<RunHeader*>(upper_bits(entry_of(p).bits)); }

// Runs f on a new thread and waits for it to end.
template <class F>
void on_new_thread(F f) {
  pthread_t t;
  pthread_create(
      &t, nullptr,
      [](void* arg) -> void* {
        (*static_cast<F*>(arg))();
        return nullptr;
      },
      &f);
  pthread_join(t, nullptr);
}

// A 16-byte block allocated by a new thread, which has ended since.
void* malloc_16_on_new_thread() {
  void* block = nullptr;
  on_new_thread([&block] { block = malloc(16); });
  return block;
}

// Threads take their runs from the arena's sets of bins in turn: the blocks
// of one size of two threads lie in runs of different bins.
TEST(Threads, BlocksOfOneSizeOfTwoThreadsShareNoBin) {
  void* blocks[2];
  for (void*& block : blocks) block = malloc_16_on_new_thread();
  Bin* bins[2];
  for (int i = 0; i < 2; ++i) {
    bins[i] = run_of(blocks[i])->bin;
    EXPECT_EQ(bins[i]->region_size, 16u);
  }
  EXPECT_NE(bins[0], bins[1]);
  for (void* block : blocks) free(block);
}

// However many threads came and went before, a thread alive at the same
// time as this one takes its runs from another set of bins.
TEST(Threads, ThreadsAliveAtOnceShareNoBinHoweverManyCameBefore) {
  void* mine = malloc(16);
  for (unsigned i = 0; i < 2 * BIN_SHARDS; ++i) {
    void* theirs = malloc_16_on_new_thread();
    EXPECT_NE(run_of(theirs)->bin, run_of(mine)->bin) << "thread " << i;
    free(theirs);
  }
  free(mine);
}

void note_handler(size_t size) {
  fprintf(stderr, "handler saw %zu\n", size);
}

TEST(WrappersDeathTest, OutOfMemoryRunsTheHandlerOnceThenReportsTheSize) {
  EXPECT_EXIT(
      {
        orralloc_set_oom_abort_handler(note_handler);
        orralloc_handle_oom(4660);
      },
      ::testing::KilledBySignal(SIGSEGV), "^handler saw 4660\nout of memory: 0x0000000000001234 bytes requested\n");
  EXPECT_EXIT(orr_xcalloc(SIZE_MAX / 8, 4096), ::testing::KilledBySignal(SIGSEGV),
              "out of memory: 0x0000000000001000 bytes requested");
  EXPECT_EXIT(orralloc_handle_oom(SIZE_MAX), ::testing::KilledBySignal(SIGSEGV),
              sizeof(size_t) == 4 ? "0x00000000FFFFFFFF bytes" : "0xFFFFFFFFFFFFFFFF bytes");
}

TEST(WrappersDeathTest, AbortEndsInAFaultWithTheRedirectLine) {
  EXPECT_EXIT(abort(), ::testing::KilledBySignal(SIGSEGV),
              "^Redirecting call to abort\\(\\) to orralloc_abort\n\n");
}

TEST(WrappersDeathTest, DoubleFreeStopsTheProcess) {
  // A neighbour keeps the run live, so the second free finds its bit set.
  void* p = malloc(40);
  void* neighbour = malloc(40);
  ASSERT_NE(neighbour, nullptr);
  // Both frees in the child: the framework would reuse the region between them.
  EXPECT_EXIT(
      {
        free(p);
        free(p);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(Wrappers, SucceedOrPassThroughTheStatedFailures) {
  void* p = orr_xmalloc(0);
  EXPECT_NE(p, nullptr);
  free(p);
  p = orr_xcalloc(0, 16);
  EXPECT_EQ(malloc_usable_size(p), 4u);
  free(p);
  void* result = nullptr;
  EXPECT_EQ(orr_xposix_memalign(&result, 3, 10), EINVAL);
  EXPECT_EQ(orr_posix_memalign(&result, 64, 10), 0);
  EXPECT_EQ(orr_malloc_usable_size(result), 64u);
  EXPECT_EQ(orr_malloc_size_of(result), 64u);
  EXPECT_EQ(orr_malloc_usable_size(nullptr), 0u);
  free(result);
  errno = 0;
  EXPECT_EQ(orr_xmemalign(12288, 10), nullptr);
  char* copy = orr_xstrndup("abcdef", 2);
  EXPECT_STREQ(copy, "ab");
  free(copy);
  copy = orr_xstrdup("x");
  EXPECT_STREQ(copy, "x");
  copy = static_cast<char*>(orr_xrealloc(copy, 5000));
  EXPECT_EQ(copy[0], 'x');
  free(copy);
  p = orr_xvalloc(1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PAGE_SIZE, 0u);
  free(p);
}

TEST(Hooks, HoldTheAllocatorFunctionsFromTheStart) {
  EXPECT_EQ(reinterpret_cast<void*>(__malloc_hook), reinterpret_cast<void*>(&malloc));
  EXPECT_EQ(reinterpret_cast<void*>(__free_hook), reinterpret_cast<void*>(&free));
}

}  // namespace
}  // namespace orrery::alloc

// ---------------------------------------------------------------------------
// Thread caches (allocator/tcache.h): each thread allocates from runs of its
// own and keeps freed large runs; none of that weakens the guarantees.
namespace orrery::alloc {
namespace {

TEST(ThreadCacheDeathTest, DoubleFreesStopWhicheverThreadsFree) {
  // The owner frees twice.
  EXPECT_EXIT(
      {
        void* p = malloc(40);
        free(p);
        free(p);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // Another thread frees first (into the owner's remote bitmap), then the owner.
  EXPECT_EXIT(
      {
        void* p = malloc(40);
        on_new_thread([p] { free(p); });
        free(p);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // The owner frees first, then another thread.
  EXPECT_EXIT(
      {
        void* p = malloc(40);
        free(p);
        on_new_thread([p] { free(p); });
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // Another thread frees twice.
  EXPECT_EXIT(
      {
        void* p = malloc(40);
        on_new_thread([p] {
          free(p);
          free(p);
        });
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // The owner used the run up and moved on to others, still its own: first
  // the owner frees twice, then the owner and another thread.
  EXPECT_EXIT(
      {
        std::vector<void*> blocks;
        for (int i = 0; i < 200; ++i) blocks.push_back(malloc(40));
        free(blocks[0]);
        free(blocks[0]);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        std::vector<void*> blocks;
        for (int i = 0; i < 200; ++i) blocks.push_back(malloc(40));
        free(blocks[1]);
        on_new_thread([&] { free(blocks[1]); });
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // The run went back to its bin in between (the purge entry points return
  // what the cache holds).
  EXPECT_EXIT(
      {
        void* p = malloc(40);
        void* keep = malloc(40);
        free(p);
        jemalloc_purge_freed_pages();
        free(p);
        free(keep);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(ThreadCacheDeathTest, PointersNoBlockStartsAtInAnOwnedRunStop) {
  // 48-byte regions lie in one-page runs from offset 64 on: a pointer into a
  // region and one into the run's header, freed by the owner and by another
  // thread.
  for (uintptr_t (*wrong)(void*) : {+[](void* p) { return reinterpret_cast<uintptr_t>(p) + 8; },
                                    +[](void* p) { return (reinterpret_cast<uintptr_t>(p) & ~PAGE_MASK) + 8; }}) {
    EXPECT_EXIT(free(reinterpret_cast<void*>(wrong(malloc(40)))), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EXIT(
        {
          void* p = reinterpret_cast<void*>(wrong(malloc(40)));
          on_new_thread([p] { free(p); });
        },
        ::testing::KilledBySignal(SIGSEGV), "");
  }
}

TEST(ThreadCacheDeathTest, DoubleFreesOfLargeBlocksKeptInACacheStop) {
  EXPECT_EXIT(
      {
        void* p = malloc(3 * PAGE_SIZE);
        free(p);
        free(p);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        void* p = malloc(3 * PAGE_SIZE);
        free(p);
        on_new_thread([p] { free(p); });
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(ThreadCache, FreedBlocksAreNotHandedOutTwice) {
  // Blocks freed by other threads come back to the owner one at a time.
  constexpr int kBlocks = 300;
  std::vector<void*> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(malloc(48));
  on_new_thread([&] {
    for (void* p : blocks) free(p);
  });
  for (void* p : blocks) EXPECT_TRUE(all_poison(p, 0, 48));
  std::vector<void*> again;
  for (int i = 0; i < 2 * kBlocks; ++i) again.push_back(malloc(48));
  std::sort(again.begin(), again.end());
  EXPECT_EQ(std::adjacent_find(again.begin(), again.end()), again.end());
  for (void* p : again) free(p);
}

TEST(ThreadCache, StatisticsCountWhatTheCachesHandedOut) {
  on_new_thread([] {});
  MallocStats before;
  MallocStats during;
  MallocStats after;
  on_new_thread([&] {
    jemalloc_stats(&before);
    void* small = malloc(100);
    void* large = malloc(5000);
    void* kept = malloc(3 * PAGE_SIZE);
    jemalloc_stats(&during);
    EXPECT_EQ(during.allocated - before.allocated, 112 + 8192 + 3 * PAGE_SIZE);
    // A freed large run held by the cache counts as dirty, not allocated.
    free(kept);
    jemalloc_stats(&after);
    EXPECT_EQ(during.allocated - after.allocated, 3 * PAGE_SIZE);
    EXPECT_EQ(after.dirty_bytes - during.dirty_bytes, 3 * PAGE_SIZE);
    free(small);
    free(large);
  });
  // The ended thread's runs and blocks went back; its counts stayed.
  jemalloc_stats(&after);
  EXPECT_EQ(after.allocated, before.allocated);
  EXPECT_EQ(after.mapped, before.mapped);
}

TEST(ThreadCache, StatisticsCountFreesIntoAnotherThreadsRuns) {
  // The C library allocates the records of two threads alive at once.
  on_new_thread([] { on_new_thread([] {}); });
  MallocStats before;
  MallocStats freed;
  MallocStats ended;
  on_new_thread([&] {
    jemalloc_stats(&before);
    void* blocks[100];
    for (void*& p : blocks) p = malloc(200);
    // Another thread frees them while this one, which owns their runs, lives.
    on_new_thread([&] {
      for (void* p : blocks) free(p);
    });
    jemalloc_stats(&freed);
    EXPECT_EQ(freed.allocated, before.allocated);
  });
  jemalloc_stats(&ended);
  EXPECT_EQ(ended.allocated, before.allocated);
}

TEST(ThreadCache, LargeRunsKeptPerPageCountComeBackEachOnce) {
  on_new_thread([] {
    // Runs of one, two and three pages freed in turn: each count keeps its
    // own number of them (about 3 MiB in all, under the cache's limit), and
    // every one of them comes back once.
    std::vector<void*> freed;
    for (unsigned i = 0; i < large_cache_depth(1); ++i) {
      for (unsigned pages = 1; pages <= 3; ++pages) {
        if (i < large_cache_depth(pages)) freed.push_back(malloc(pages * PAGE_SIZE));
      }
    }
    // The runs these allocations took ahead go back: the stacks start empty.
    cache_flush_current();
    MallocStats before;
    jemalloc_stats(&before);
    for (void* p : freed) free(p);
    MallocStats after;
    jemalloc_stats(&after);
    size_t kept = 0;
    for (unsigned pages = 1; pages <= 3; ++pages) {
      EXPECT_EQ(thread_cache->large[pages - 1].count, large_cache_depth(pages));
      kept += large_cache_depth(pages) * pages * PAGE_SIZE;
    }
    EXPECT_EQ(after.dirty_bytes - before.dirty_bytes, kept);
    for (void* p : freed) EXPECT_TRUE(all_poison(p, 0, PAGE_SIZE));
    std::vector<void*> again;
    for (unsigned pages = 1; pages <= 3; ++pages) {
      for (unsigned i = 0; i < large_cache_depth(pages); ++i) again.push_back(malloc(pages * PAGE_SIZE));
    }
    std::sort(freed.begin(), freed.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, freed);
    for (void* p : again) free(p);
  });
}

TEST(ThreadCache, AFullStackOfRunsGivesItsOlderHalfBackAtOnce) {
  on_new_thread([] {
    // One-page runs, one more than their stack holds, freed oldest first.
    const unsigned depth = large_cache_depth(1);
    std::vector<void*> runs;
    for (unsigned i = 0; i <= depth; ++i) runs.push_back(malloc(PAGE_SIZE));
    cache_flush_current();
    MallocStats before;
    jemalloc_stats(&before);
    for (void* p : runs) free(p);
    MallocStats after;
    jemalloc_stats(&after);
    // The last free found the stack full: its older half went back to the
    // arena, and the run just freed joined the newer half.
    const unsigned older = depth / 2;
    EXPECT_EQ(thread_cache->large[0].count, depth + 1 - older);
    for (unsigned i = 0; i <= depth; ++i) {
      size_t bits = entry_of(runs[i]).bits;
      EXPECT_EQ(bits & ALLOCATED, i < older ? 0u : ALLOCATED) << i;
      EXPECT_EQ(bits & CACHED, i < older ? 0u : CACHED) << i;
      EXPECT_TRUE(all_poison(runs[i], 0, PAGE_SIZE)) << i;
    }
    EXPECT_EQ(before.allocated - after.allocated, (depth + 1) * PAGE_SIZE);
    EXPECT_EQ(after.dirty_bytes - before.dirty_bytes, (depth + 1) * PAGE_SIZE);
    // The newer ones are still there to be taken, each once.
    std::vector<void*> again;
    for (unsigned i = older; i <= depth; ++i) again.push_back(malloc(PAGE_SIZE));
    std::vector<void*> newer(runs.begin() + older, runs.end());
    std::sort(again.begin(), again.end());
    std::sort(newer.begin(), newer.end());
    EXPECT_EQ(again, newer);
    for (void* p : again) free(p);
  });
}

TEST(ThreadCache, RunsOfOnePageCountMadeInARowComeInBatches) {
  on_new_thread([] {
    free(malloc(16));  // the thread's first small allocation makes its cache
    Arena* arena = thread_cache->arena;
    LargeCacheClass& stack = thread_cache->large[1];
    // A first run takes none ahead: a thread that makes one run of a size
    // gets one.
    void* first = malloc(2 * PAGE_SIZE);
    EXPECT_EQ(stack.count, 0u);
    free(first);
    cache_flush_current();

    // (The vectors' own blocks are made before the figures are read.)
    // 200 runs, and more while the stack holds none taken ahead: where the
    // batches end depends on the free runs the arena had, and the last one
    // may have ended exactly at the 200th.
    constexpr unsigned kRuns = 200;
    constexpr unsigned kMostRuns = kRuns + 2 * (LARGE_REFILL_MAX + 1);
    std::vector<void*> runs;
    std::vector<void*> sorted;
    std::vector<void*> held;
    runs.reserve(kMostRuns);
    sorted.reserve(kMostRuns);
    held.reserve(LARGE_REFILL_MAX);
    MallocStats before;
    jemalloc_stats(&before);
    uint64_t arena_before = arena->stats.large_nmalloc;
    uint64_t cache_before = thread_cache->large_nmalloc;
    while (runs.size() < kRuns || (stack.count == 0 && runs.size() < kMostRuns)) {
      runs.push_back(malloc(2 * PAGE_SIZE));
    }
    MallocStats after;
    jemalloc_stats(&after);
    // Runs taken ahead and still held count as allocated nowhere, and each
    // allocation is counted once, by the arena or by the cache.
    EXPECT_EQ(after.allocated - before.allocated, runs.size() * 2 * PAGE_SIZE);
    uint64_t from_arena = arena->stats.large_nmalloc - arena_before;
    EXPECT_EQ(from_arena + thread_cache->large_nmalloc - cache_before, runs.size());
    // The arena's lock was taken once a batch: batches of 1, 2, 4, ... 32
    // make 200 runs in 11, 264 in 13 (a batch ends early where the runs the
    // arena has free end, and the next one starts a new chunk: a few more).
    EXPECT_LE(from_arena, 18u);
    sorted = runs;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (void* p : runs) EXPECT_EQ(entry_of(p).bits, 2 * PAGE_SIZE | LARGE | ALLOCATED);
    ASSERT_GT(stack.count, 0u);
    ASSERT_LE(stack.count, LARGE_REFILL_MAX);
    held.assign(stack.blocks, stack.blocks + stack.count);
    for (void* p : held) {
      EXPECT_EQ(entry_of(p).bits, 2 * PAGE_SIZE | CACHED | LARGE | ALLOCATED);
      EXPECT_FALSE(std::binary_search(sorted.begin(), sorted.end(), p));
    }

    // The purge entry points give the held runs back with the freed ones.
    for (void* p : runs) free(p);
    jemalloc_free_dirty_pages();
    EXPECT_EQ(stack.count, 0u);
    for (void* p : held) EXPECT_EQ(entry_of(p).bits & ALLOCATED, 0u);
    jemalloc_stats(&after);
    EXPECT_EQ(after.allocated, before.allocated);

    // A free into the stack starts the batches over: once the stack is
    // empty again, the next run comes alone.
    void* again = malloc(2 * PAGE_SIZE);
    free(again);
    EXPECT_EQ(malloc(2 * PAGE_SIZE), again);
    void* alone = malloc(2 * PAGE_SIZE);
    EXPECT_EQ(stack.count, 0u);
    free(alone);
    free(again);
  });
}

bool owned_by_this_thread(const void* p) {
  const PageMapEntry& head = entry_of(run_of(p));
  return (head.bits & OWNED) && run_owner_tag(&head) == thread_cache->tag;
}

TEST(ThreadCache, UsedUpRunsStayTheThreadsWhileItHasSlotsForThem) {
  on_new_thread([] {});
  MallocStats before;
  jemalloc_stats(&before);
  on_new_thread([] {
    MallocStats start;
    jemalloc_stats(&start);
    // 2048-byte blocks, 65 to a run: six runs' worth.
    constexpr size_t kBlocks = 6 * 65;
    static void* blocks[kBlocks];
    for (void*& p : blocks) p = malloc(2048);
    // Used-up runs are still the thread's, as many as the bin has slots
    // (fewer than six for runs this long), the last ones among them.
    unsigned slots = cache_slots(thread_cache->arena->bins[small_bin_index(2048)].run_size);
    EXPECT_LT(slots, 6u);
    EXPECT_TRUE(owned_by_this_thread(blocks[kBlocks - 1]));
    size_t owned_runs = 0;
    for (size_t i = 0; i < kBlocks; ++i) {
      if (owned_by_this_thread(blocks[i]) && (i == 0 || run_of(blocks[i]) != run_of(blocks[i - 1]))) ++owned_runs;
    }
    EXPECT_EQ(owned_runs, slots);
    MallocStats during;
    jemalloc_stats(&during);
    EXPECT_EQ(during.allocated - start.allocated, kBlocks * 2048);
    for (void* p : blocks) free(p);
    jemalloc_stats(&during);
    EXPECT_EQ(during.allocated, start.allocated);
  });
  // Whatever the thread still held went back when it ended.
  MallocStats after;
  jemalloc_stats(&after);
  EXPECT_EQ(after.allocated, before.allocated);
  EXPECT_EQ(after.bin_free_bytes, before.bin_free_bytes);
}

TEST(ThreadCache, ARunWithAFewFreeRegionsServesThemWithoutChangingHands) {
  on_new_thread([] {
    // 2048-byte blocks: every slot of the bin holds a used-up run, and the
    // two runs before those went back to the bin. (No vectors: the
    // statistics would count their storage.)
    static void* blocks[(CACHE_SLOTS + 2) * 128];
    blocks[0] = malloc(2048);
    const unsigned index = small_bin_index(2048);
    const unsigned slots = cache_slots(thread_cache->arena->bins[index].run_size);
    const size_t per_run = thread_cache->slots[0][index].shape.region_count;
    const size_t count = (slots + 2) * per_run;
    ASSERT_LE(count, std::size(blocks));
    for (size_t i = 1; i < count; ++i) blocks[i] = malloc(2048);
    ASSERT_FALSE(owned_by_this_thread(blocks[0]));
    MallocStats start;
    jemalloc_stats(&start);
    // Two regions of the first run are freed and asked for again: they come
    // from that run as it stands, and the thread's runs stay its own.
    void* freed[2] = {blocks[3], blocks[7]};
    for (void* p : freed) free(p);
    void* again[2] = {malloc(2048), malloc(2048)};
    std::sort(again, again + 2);
    EXPECT_TRUE(std::equal(again, again + 2, freed));
    EXPECT_FALSE(owned_by_this_thread(again[0]));
    EXPECT_TRUE(owned_by_this_thread(blocks[count - 1]));
    EXPECT_TRUE(owned_by_this_thread(blocks[count - slots * per_run]));
    MallocStats during;
    jemalloc_stats(&during);
    EXPECT_EQ(during.allocated, start.allocated);
    EXPECT_EQ(during.bin_free_bytes, start.bin_free_bytes);
    for (size_t i = 0; i < count; ++i) free(blocks[i]);
    jemalloc_stats(&during);
    EXPECT_EQ(start.allocated - during.allocated, count * 2048);
  });
}

TEST(ThreadCache, RegionsFreedInAnEarlierOwnedRunAreTakenBeforeANewRun) {
  on_new_thread([] {
    // Three runs of 64-byte blocks, all the thread's; the first run's
    // blocks are freed, and come back once the run being allocated from is
    // used up, before any other run is taken.
    void* first = malloc(64);
    const unsigned per_run = thread_cache->slots[0][small_bin_index(64)].shape.region_count;
    std::vector<void*> blocks{first};
    while (blocks.size() < 3 * per_run) blocks.push_back(malloc(64));
    std::vector<void*> in_first_run;
    for (void* p : blocks) {
      if (run_of(p) == run_of(first)) in_first_run.push_back(p);
    }
    ASSERT_TRUE(owned_by_this_thread(first));
    for (void* p : in_first_run) free(p);
    std::vector<void*> again;
    for (size_t i = 0; i < in_first_run.size() + per_run; ++i) again.push_back(malloc(64));
    std::sort(in_first_run.begin(), in_first_run.end());
    std::sort(again.begin(), again.end());
    EXPECT_TRUE(std::includes(again.begin(), again.end(), in_first_run.begin(), in_first_run.end()));
    for (void* p : again) free(p);
    for (void* p : blocks) {
      if (run_of(p) != run_of(first)) free(p);
    }
  });
}

TEST(ThreadCache, RegionsOtherThreadsFreedAreTakenBackInEveryBinAndEveryRound) {
  on_new_thread([] {
    // Runs of two sizes, all the thread's and used up. Another thread frees
    // the blocks of one run of each, twice over; each time both sizes get
    // them back before any other run is taken, the second size although the
    // first one had just found nothing more to take back.
    constexpr size_t kSizes[] = {64, 128};
    std::vector<void*> blocks[2];
    unsigned per_run[2];
    for (int s = 0; s < 2; ++s) {
      blocks[s].push_back(malloc(kSizes[s]));  // sets up the bin's first slot
      per_run[s] = thread_cache->slots[0][small_bin_index(kSizes[s])].shape.region_count;
      while (blocks[s].size() < 4 * per_run[s]) blocks[s].push_back(malloc(kSizes[s]));
    }
    // The runs of the middle blocks: wholly this thread's.
    void* middle[2][2];
    for (int s = 0; s < 2; ++s) {
      for (size_t round = 0; round < 2; ++round) middle[s][round] = blocks[s][(round + 1) * blocks[s].size() / 3];
    }
    for (size_t round = 0; round < 2; ++round) {
      std::vector<void*> freed[2];
      for (int s = 0; s < 2; ++s) {
        ASSERT_TRUE(owned_by_this_thread(middle[s][round]));
        RunHeader* run = run_of(middle[s][round]);
        for (void*& p : blocks[s]) {
          if (p == nullptr || run_of(p) != run) continue;
          freed[s].push_back(p);
          p = nullptr;
        }
      }
      on_new_thread([&] {
        for (auto& list : freed) {
          for (void* p : list) free(p);
        }
      });
      for (int s = 0; s < 2; ++s) {
        std::vector<void*> again;
        for (size_t i = 0; i < freed[s].size() + per_run[s]; ++i) again.push_back(malloc(kSizes[s]));
        std::sort(freed[s].begin(), freed[s].end());
        std::sort(again.begin(), again.end());
        EXPECT_TRUE(std::includes(again.begin(), again.end(), freed[s].begin(), freed[s].end()))
            << kSizes[s] << " bytes, round " << round;
        blocks[s].insert(blocks[s].end(), again.begin(), again.end());
      }
    }
    for (auto& list : blocks) {
      for (void* p : list) free(p);  // null for those freed already
    }
  });
}

TEST(ThreadCache, AThreadsRunsGoBackWhenItEnds) {
  // Starting a thread makes the C library allocate its thread records once.
  on_new_thread([] {});
  MallocStats before;
  jemalloc_stats(&before);
  // A class nobody else uses here: its run is completely free again once
  // the block is freed, and is released when the thread ends.
  on_new_thread([] {
    void* p = malloc(1500);
    free(p);
    EXPECT_NE(thread_cache->slots[0][35].first_region, nullptr);
  });
  MallocStats after;
  jemalloc_stats(&after);
  EXPECT_EQ(after.bin_free_bytes, before.bin_free_bytes);
  EXPECT_EQ(after.allocated, before.allocated);
}

TEST(ThreadCache, AnEndedThreadsRunIsNotTheOwnOfTheThreadThatTakesItsRecord) {
  // A thread ends holding a block on the second page of a two-page run it
  // owned; the next thread gets the same cache record, tag and all, and
  // frees that block as a block of a run it does not own.
  constexpr size_t kSize = 112;  // 72 regions in two pages
  void* kept = nullptr;
  uintptr_t tag = 0;
  on_new_thread([&] {
    void* first = malloc(kSize);
    tag = thread_cache->tag;
    std::vector<void*> others;
    for (int i = 1; i < 72; ++i) {
      void* p = malloc(kSize);
      bool second_page = (reinterpret_cast<uintptr_t>(p) & ~PAGE_MASK) != (reinterpret_cast<uintptr_t>(first) & ~PAGE_MASK);
      if (kept == nullptr && second_page) {
        kept = p;
      } else {
        others.push_back(p);
      }
    }
    free(first);
    for (void* p : others) free(p);
  });
  ASSERT_NE(kept, nullptr);
  on_new_thread([&] {
    free(malloc(24));
    ASSERT_EQ(thread_cache->tag, tag);
    free(kept);
    for (const auto& row : thread_cache->slots) {
      const CacheBin& slot = row[small_bin_index(kSize)];
      EXPECT_EQ(slot.first_region, nullptr);
      EXPECT_EQ(slot.free_regions, 0u);
      EXPECT_EQ(slot.frees, 0u);
    }
    EXPECT_TRUE(all_poison(kept, 0, kSize));
  });
}

TEST(ThreadCache, PurgeEntryPointsReturnWhatEveryCacheHolds) {
  std::atomic<int> step{0};
  pthread_t t;
  auto body = [&] {
    void* p = malloc(4 * PAGE_SIZE);
    void* q = malloc(64);
    free(p);
    free(q);
    step = 1;
    while (step.load() != 2) {
    }
    // The next allocation gives back what the cache held.
    void* r = malloc(64);
    EXPECT_EQ(thread_cache->large[3].count, 0u);
    free(r);
    step = 3;
    while (step.load() != 4) {
    }
  };
  pthread_create(
      &t, nullptr,
      [](void* arg) -> void* {
        (*static_cast<decltype(body)*>(arg))();
        return nullptr;
      },
      &body);
  while (step.load() != 1) {
  }
  void* mine = malloc(3 * PAGE_SIZE);
  free(mine);
  jemalloc_free_dirty_pages();
  EXPECT_EQ(thread_cache->large[2].count, 0u);
  for (const auto& row : thread_cache->slots) EXPECT_EQ(row[5].first_region, nullptr);
  MallocStats stats;
  jemalloc_stats(&stats);
  EXPECT_EQ(stats.dirty_bytes, 4 * PAGE_SIZE);  // the other thread still holds its block
  step = 2;
  while (step.load() != 3) {
  }
  jemalloc_free_dirty_pages();
  jemalloc_stats(&stats);
  EXPECT_EQ(stats.dirty_bytes, 0u);
  step = 4;
  pthread_join(t, nullptr);
}

TEST(ThreadCache, ForkedChildFreesBlocksOfTheParentsOtherThreads) {
  // Blocks of a run another thread owned at the fork: the child frees them
  // (that thread does not exist there) and still sees a double free.
  std::vector<void*> blocks(20);
  std::atomic<bool> done{false};
  std::atomic<bool> go{false};
  pthread_t t;
  auto body = [&] {
    for (void*& p : blocks) p = malloc(200);
    go = true;
    while (!done.load()) {
    }
    for (void* p : blocks) free(p);
  };
  pthread_create(
      &t, nullptr,
      [](void* arg) -> void* {
        (*static_cast<decltype(body)*>(arg))();
        return nullptr;
      },
      &body);
  while (!go.load()) {
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (void* p : blocks) free(p);
    for (int i = 0; i < 1000; ++i) free(malloc(static_cast<size_t>(i % 300) + 1));
    free(blocks[3]);  // a second free: a consistency stop
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  done = true;
  pthread_join(t, nullptr);
}

}  // namespace
}  // namespace orrery::alloc
