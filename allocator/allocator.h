// What the allocator offers beyond the standard malloc family: the statistics
// record, the purge entry points and the infallible wrappers. All of it is
// exported by the launcher for the runtime to bind by name.
#pragma once

#include <stddef.h>

extern "C" {

// Filled by jemalloc_stats; laid out with the platform's natural alignment.
struct MallocStats {
  bool abort_flag;
  bool fill_on_alloc;
  bool poison_on_free;
  bool reserved_a;
  bool reserved_b;
  bool reserved_c;
  bool zero_on_alloc;
  unsigned arenas;
  unsigned reserved_limit;
  size_t quantum;
  size_t small_max;
  size_t large_max;
  size_t chunk_size;
  size_t dirty_max;
  size_t mapped;
  size_t allocated;
  size_t slack;
  size_t dirty_bytes;
  size_t overhead;
  size_t bin_free_bytes;
};

#if defined(__i386__)
static_assert(sizeof(MallocStats) == 60);
static_assert(offsetof(MallocStats, arenas) == 8);
static_assert(offsetof(MallocStats, quantum) == 16);
static_assert(offsetof(MallocStats, mapped) == 36);
static_assert(offsetof(MallocStats, bin_free_bytes) == 56);
#endif

void jemalloc_stats(MallocStats* stats);
void jemalloc_free_dirty_pages(void);
void jemalloc_purge_freed_pages(void);
size_t malloc_good_size(size_t size);

void* orr_xmalloc(size_t size);
void* orr_xcalloc(size_t count, size_t size);
void* orr_xrealloc(void* pointer, size_t size);
char* orr_xstrdup(const char* text);
char* orr_xstrndup(const char* text, size_t n);
int orr_xposix_memalign(void** result, size_t alignment, size_t size);
void* orr_xmemalign(size_t alignment, size_t size);
void* orr_xvalloc(size_t size);
int orr_posix_memalign(void** result, size_t alignment, size_t size);
size_t orr_malloc_usable_size(const void* pointer);
size_t orr_malloc_size_of(const void* pointer);

}  // extern "C"

[[noreturn]] void orralloc_abort(const char* message);
[[noreturn]] void orralloc_handle_oom(size_t size);
void orralloc_set_oom_abort_handler(void (*handler)(size_t size));
