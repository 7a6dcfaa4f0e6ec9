// Initialisation through its own interface, with the C library's malloc
// still in charge of the test process.
#include <pthread.h>

#include <atomic>
#include <vector>

#include "tests/allocator/fixture.h"

namespace orrery::alloc {
namespace {

struct Start {
  pthread_barrier_t barrier;
  std::atomic<int> failures{0};
};

void* first_call(void* argument) {
  auto* start = static_cast<Start*>(argument);
  pthread_barrier_wait(&start->barrier);
  if (allocator_init()) start->failures += 1;
  return arena_table;
}

TEST(Initialisation, ThreadsCallingAtOnceInitialiseOnce) {
  ASSERT_FALSE(allocator_initialized.load());
  constexpr int kThreads = 8;
  Start start;
  pthread_barrier_init(&start.barrier, nullptr, kThreads);
  pthread_t threads[kThreads];
  for (pthread_t& t : threads) pthread_create(&t, nullptr, first_call, &start);
  std::vector<void*> tables;
  for (pthread_t t : threads) {
    void* table = nullptr;
    pthread_join(t, &table);
    tables.push_back(table);
  }
  EXPECT_EQ(start.failures.load(), 0);
  EXPECT_TRUE(allocator_initialized.load());
  for (void* table : tables) EXPECT_EQ(table, arena_table);
  // One set of structures: the arena table, arena 0 and the registry share
  // a single metadata chunk.
  EXPECT_EQ(metadata_stats().mapped, CHUNK_SIZE);
  EXPECT_EQ(arena_count, 1u);
  EXPECT_NE(registry_lock(), nullptr);
}

TEST(Initialisation, OptionSourcesApplyInOrder) {
  setenv("MALLOC_OPTIONS", "ffN", 1);
  _malloc_options = "FA";
  ASSERT_FALSE(allocator_init());
  EXPECT_EQ(options.dirty_page_limit, 512u);
  EXPECT_EQ(arena_count, 2u);
  EXPECT_TRUE(options.abort_on_error);
  _malloc_options = "";
}

}  // namespace
}  // namespace orrery::alloc
