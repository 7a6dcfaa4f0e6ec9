// One-time initialisation on the first allocating call, the fork protocol,
// and the C library hook variables.
//
//   allocator_init_slow, allocator_is_initialized,
//   __malloc_hook, __realloc_hook, __memalign_hook, __free_hook (exported)
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include "allocator/internal.h"
#include "allocator/tcache.h"

// Initialised data, so that they hold the allocator's functions before any
// code runs. Hook callers pass the caller's address as one more argument,
// which these functions ignore.
extern "C" {
__attribute__((used)) void* (*__malloc_hook)(size_t) = malloc;
__attribute__((used)) void* (*__realloc_hook)(void*, size_t) = realloc;
__attribute__((used)) void* (*__memalign_hook)(size_t, size_t) = memalign;
__attribute__((used)) void (*__free_hook)(void*) = free;
}

namespace orrery::alloc {

std::atomic<bool> allocator_initialized;

namespace {

Mutex init_lock;

// Every lock that another thread may hold at the moment of a fork, in the
// order the allocator nests them, so a child never inherits one taken.
// recycle_lock and the registry lock are included: a child forked while a
// chunk was being obtained or released would otherwise block on first use.
// The forking thread's cache gives its runs back first, so that parent and
// child both start it afresh; the caches of the other threads are left as
// they are (tcache.cpp). The caches' remote locks and then the cache list
// lock come last: no other lock is taken while one of them is held.
void fork_prepare() {
  cache_flush_current();
  arena_table_lock.lock();
  for (size_t i = 0; i < arena_count; ++i) {
    Arena* arena = arena_table[i];
    if (arena == nullptr) continue;
    for (Bin& bin : arena->bins) bin.lock.lock();
    arena->lock.lock();
  }
  recycle_lock.lock();
  registry_lock()->lock();
  metadata_lock.lock();
  huge_lock.lock();
  cache_fork_prepare();
}

void fork_resume() {
  cache_fork_parent();
  huge_lock.unlock();
  metadata_lock.unlock();
  registry_lock()->unlock();
  recycle_lock.unlock();
  for (size_t i = 0; i < arena_count; ++i) {
    Arena* arena = arena_table[i];
    if (arena == nullptr) continue;
    arena->lock.unlock();
    for (Bin& bin : arena->bins) bin.lock.unlock();
  }
  arena_table_lock.unlock();
}

// In the child the forking thread is the only one, and it holds every lock.
void fork_child() {
  cache_fork_child();
  huge_lock.reset();
  metadata_lock.reset();
  registry_lock()->reset();
  recycle_lock.reset();
  for (size_t i = 0; i < arena_count; ++i) {
    Arena* arena = arena_table[i];
    if (arena == nullptr) continue;
    arena->lock.reset();
    for (Bin& bin : arena->bins) bin.lock.reset();
  }
  arena_table_lock.reset();
}

void read_option_sources() {
  char link_target[4096 + 1];
  ssize_t length = readlink("/etc/malloc.conf", link_target, sizeof(link_target) - 1);
  link_target[length > 0 ? length : 0] = '\0';
  apply_option_string(link_target);
  const char* environment = getenv("MALLOC_OPTIONS");
  apply_option_string(environment != nullptr ? environment : "");
  apply_option_string(_malloc_options != nullptr ? _malloc_options : "");
}

class InitLockGuard {
 public:
  InitLockGuard() { init_lock.lock(); }
  ~InitLockGuard() { init_lock.unlock(); }
};

}  // namespace

bool allocator_init_slow() {
  InitLockGuard guard;
  if (allocator_initialized.load(std::memory_order_relaxed)) return false;

  long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0 || PAGE_SIZE % static_cast<size_t>(page_size) != 0) {
    _malloc_message("<jemalloc>", "Compile-time page size does not divide the runtime one.\n", "", "");
    fatal_stop();
  }
  // A retry after a failed attempt reads the sources from the defaults
  // again, so that doubling and halving letters are not applied twice.
  reset_options();
  read_option_sources();
  static bool printout_registered;
  if (options.print_stats_at_exit && !printout_registered) {
    atexit(print_statistics);
    printout_registered = true;
  }

  cache_init();
  recycle_init();
  huge_init();
  metadata_init();
  if (arenas_init(options.arena_count_shift)) return true;
  if (registry_create()) return true;

  // Everything a reader without the lock needs is in place before this.
  allocator_initialized.store(true, std::memory_order_release);
  pthread_atfork(fork_prepare, fork_resume, fork_child);
  return false;
}

}  // namespace orrery::alloc
