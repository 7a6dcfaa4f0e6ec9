// A program in which nothing allocates before main, linked without the C++
// runtime (whose start-up allocates), so the allocator's first-use behaviour
// can be observed. One check per mode; the exit status tells the result.
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "allocator/allocator.h"
#include "allocator/internal.h"
#include "allocator/tcache.h"

using namespace orrery::alloc;

namespace {

int failures;

void expect(bool condition, const char* what) {
  if (condition) return;
  // write(2) only: stdio would allocate its buffer.
  const char prefix[] = "check failed: ";
  ssize_t ignored = write(2, prefix, sizeof(prefix) - 1);
  ignored = write(2, what, strlen(what));
  ignored = write(2, "\n", 1);
  (void)ignored;
  ++failures;
}

// Statistics and queries before the first allocation, then after one.
void check_first_use() {
  int local = 0;
  free(nullptr);
  expect(malloc_usable_size(&local) == 0, "usable size before initialisation");
  expect(!allocator_initialized.load(), "free(NULL) and queries do not initialise");
  MallocStats stats;
  jemalloc_stats(&stats);
  expect(stats.arenas == 0 && stats.mapped == 0 && stats.allocated == 0, "empty totals before any allocation");
  expect(stats.quantum == 16 && stats.small_max == 512 && stats.large_max == LARGE_MAX &&
             stats.chunk_size == CHUNK_SIZE && stats.dirty_max == 1024 && stats.poison_on_free,
         "constants before any allocation");
  jemalloc_free_dirty_pages();
  expect(!allocator_initialized.load(), "purging does not initialise");

  void* block = malloc(100);
  expect(block != nullptr && allocator_initialized.load(), "first malloc initialises");
  jemalloc_stats(&stats);
  MetadataStats metadata = metadata_stats();
  const Bin& bin = arena_table[0]->bins[8];
  expect(stats.arenas == 1, "one arena by default");
  expect(stats.allocated == 112, "allocated after malloc(100)");
  expect(stats.mapped == CHUNK_SIZE + metadata.mapped, "mapped: one arena chunk and the metadata");
  expect(stats.overhead == metadata.committed + bin.first_region_offset + HEADER_PAGES * PAGE_SIZE,
         "overhead: metadata, one run header, one chunk header");
  expect(stats.bin_free_bytes == (bin.region_count - 1) * 112, "free regions of the one run");
  expect(stats.slack == bin.run_size - 112 - stats.bin_free_bytes - bin.first_region_offset, "slack");
  free(block);
}

Arena* arena_of_new_thread() {
  Arena* arena = nullptr;
  pthread_t thread;
  pthread_create(
      &thread, nullptr,
      [](void* out) -> void* {
        void* block = malloc(16);
        *static_cast<Arena**>(out) = chunk_of(block)->arena;
        free(block);
        return nullptr;
      },
      &arena);
  pthread_join(thread, nullptr);
  return arena;
}

void check_round_robin() {
  _malloc_options = "3N";
  void* block = malloc(16);
  expect(arena_count == 8, "the count 3 before N gives 8 arenas");
  expect(chunk_of(block)->arena == arena_table[0], "the initialising thread uses arena 0");
  const size_t expected[] = {0, 1, 2, 3, 4, 5, 6, 7, 0};
  for (size_t index : expected) {
    expect(arena_of_new_thread() == arena_table[index], "threads take arenas round robin");
  }
  free(block);
}

// Keys beyond the C library's first block of 32: setting the allocator's
// own key then allocates the thread's second-level key storage, from inside
// the making of the thread's cache.
void check_many_keys() {
  pthread_key_t keys[40];
  for (pthread_key_t& key : keys) expect(pthread_key_create(&key, nullptr) == 0, "key created");
  pthread_t thread;
  pthread_create(
      &thread, nullptr,
      [](void*) -> void* {
        void* blocks[100];
        for (int i = 0; i < 100; ++i) blocks[i] = malloc(static_cast<size_t>(i) * 10 + 1);
        for (void* block : blocks) free(block);
        return nullptr;
      },
      nullptr);
  pthread_join(thread, nullptr);
  void* block = malloc(24);
  expect(block != nullptr, "allocation after the thread");
  free(block);
}

// More threads at once than can have a cache: the ones beyond allocate and
// free on the locked paths, and each thread frees the next one's block, so
// blocks of threads with and without a cache cross both ways (a free gone
// wrong ends in the consistency stop); once they end, a new thread has a
// cache again.
constexpr size_t kThreads = MAX_CACHES + 4;
pthread_barrier_t all_started;
void* blocks[kThreads];
unsigned without_cache;

void* one_of_many(void* arg) {
  size_t i = reinterpret_cast<size_t>(arg);
  blocks[i] = malloc(100 + i % 300);
  if (thread_cache->tag == NO_TAG) __atomic_add_fetch(&without_cache, 1, __ATOMIC_RELAXED);
  pthread_barrier_wait(&all_started);
  free(blocks[(i + 1) % kThreads]);
  free(malloc(40));
  return nullptr;
}

void check_more_threads_than_caches() {
  free(malloc(1));  // the main thread's cache
  static pthread_t threads[kThreads];
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 << 10);
  pthread_barrier_init(&all_started, nullptr, kThreads);
  for (size_t i = 0; i < kThreads; ++i) {
    expect(pthread_create(&threads[i], &attr, one_of_many, reinterpret_cast<void*>(i)) == 0, "thread started");
  }
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  expect(without_cache == 5, "five threads without a cache");
  pthread_t again;
  pthread_create(
      &again, nullptr,
      [](void*) -> void* {
        free(malloc(24));
        expect(thread_cache->tag != NO_TAG, "a cache again");
        return nullptr;
      },
      nullptr);
  pthread_join(again, nullptr);
}

// A thread that has used one slot of every bin has touched one row of its
// cache's slots: no page lying wholly in the other rows is resident.
void check_unused_slot_rows() {
  void* blocks[BIN_COUNT];
  blocks[0] = malloc(1);  // makes the arena whose bins give the other sizes
  for (unsigned b = 1; b < BIN_COUNT; ++b) blocks[b] = malloc(arena_table[0]->bins[b].region_size);
  for (void* block : blocks) free(block);
  uintptr_t first = round_up(reinterpret_cast<uintptr_t>(thread_cache->slots + 1), PAGE_SIZE);
  uintptr_t end = reinterpret_cast<uintptr_t>(thread_cache->slots + CACHE_SLOTS) & ~PAGE_MASK;
  unsigned char resident[CACHE_SLOTS * sizeof(thread_cache->slots[0]) / PAGE_SIZE];
  expect(end > first && (end - first) / PAGE_SIZE <= sizeof(resident), "rows span pages");
  expect(mincore(reinterpret_cast<void*>(first), end - first, resident) == 0, "mincore");
  for (size_t i = 0; i < (end - first) / PAGE_SIZE; ++i) expect(!(resident[i] & 1), "untouched row resident");
}

void churn_and_exit() {
  void* blocks[40];
  for (int i = 0; i < 40; ++i) blocks[i] = malloc(static_cast<size_t>(i) * 97 + 1);
  for (int i = 0; i < 40; i += 2) free(blocks[i]);
  void* huge = malloc(3 * CHUNK_SIZE);
  free(huge);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "first-use") == 0) {
    check_first_use();
  } else if (strcmp(mode, "round-robin") == 0) {
    check_round_robin();
  } else if (strcmp(mode, "many-keys") == 0) {
    check_many_keys();
  } else if (strcmp(mode, "many-threads") == 0) {
    check_more_threads_than_caches();
  } else if (strcmp(mode, "slot-rows") == 0) {
    check_unused_slot_rows();
  } else if (strcmp(mode, "churn") == 0) {
    churn_and_exit();
  } else if (strcmp(mode, "idle") != 0) {
    expect(false, "unknown mode");
  }
  return failures == 0 ? 0 : 1;
}
