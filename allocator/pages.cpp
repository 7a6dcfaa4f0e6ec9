// Address space from the kernel: direct system calls, so that nothing here
// goes through a C library wrapper that might itself allocate or be hooked.
//
//   map_pages, unmap_pages, release_pages, purge_pages, purge_ranges
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "allocator/internal.h"

namespace orrery::alloc {

void* map_pages(size_t size) {
#if defined(SYS_mmap2)
  long result = syscall(SYS_mmap2, nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#else
  long result = syscall(SYS_mmap, nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
  if (result == -1) return nullptr;
  return reinterpret_cast<void*>(result);
}

void unmap_pages(void* address, size_t size) {
  if (syscall(SYS_munmap, address, size) == 0) return;
  char text[64];
  // The GNU strerror_r may return a static string instead of filling text.
  const char* message = strerror_r(errno, text, sizeof(text));
  char copy[64];
  strncpy(copy, message, sizeof(copy) - 1);
  copy[sizeof(copy) - 1] = '\0';
  _malloc_message("<jemalloc>", ": (malloc) Error in munmap(): ", copy, "\n");
  if (options.abort_on_error) fatal_stop();
}

bool release_pages(void* address, size_t size) { return madvise(address, size, MADV_DONTNEED) != 0; }

namespace {
std::atomic<bool> lazy_free_refused;
std::atomic<bool> batch_refused;

// The calling thread, for process_madvise without a file descriptor
// (Linux 6.14 on; older kernels answer EBADF).
constexpr int PIDFD_SELF_THREAD = -10000;

// One process_madvise for all the ranges: the kernel flushes the TLB once
// for them instead of once per range, which with other threads running
// means one round of interrupts to their processors instead of hundreds.
// True when every byte was advised.
bool advise_together(const iovec* ranges, size_t count, int advice) {
#if defined(SYS_process_madvise)
  if (batch_refused.load(std::memory_order_relaxed)) return false;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += ranges[i].iov_len;
  long advised = syscall(SYS_process_madvise, PIDFD_SELF_THREAD, ranges, count, advice, 0);
  if (advised >= 0) return static_cast<size_t>(advised) == total;
  // A kernel without the call, without the descriptor-less form or without
  // this advice for it.
  if (errno == ENOSYS || errno == EBADF || errno == EINVAL || errno == EPERM) {
    batch_refused.store(true, std::memory_order_relaxed);
  }
#else
  (void)ranges, (void)count, (void)advice;
#endif
  return false;
}
}  // namespace

// MADV_FREE lets the kernel take the pages when it needs memory and costs
// no page fault when they are written again before that; MADV_DONTNEED
// drops them at once, and the next write faults in a fresh zero page. Purged
// pages are never taken to read as zero (they lose ZEROED when they become
// dirty), so either is right for them. A kernel without MADV_FREE answers
// EINVAL once, and MADV_DONTNEED is used from then on.
void purge_pages(void* address, size_t size, bool lazy) {
  if (lazy && !lazy_free_refused.load(std::memory_order_relaxed)) {
    if (madvise(address, size, MADV_FREE) == 0) return;
    if (errno != EINVAL) return;
    lazy_free_refused.store(true, std::memory_order_relaxed);
  }
  madvise(address, size, MADV_DONTNEED);
}

// Ranges the batch left out, or all of them, go one by one: advising a
// range twice changes nothing.
void purge_ranges(const iovec* ranges, size_t count, bool lazy) {
  if (count == 0) return;
  bool free_lazily = lazy && !lazy_free_refused.load(std::memory_order_relaxed);
  if (advise_together(ranges, count, free_lazily ? MADV_FREE : MADV_DONTNEED)) return;
  for (size_t i = 0; i < count; ++i) purge_pages(ranges[i].iov_base, ranges[i].iov_len, lazy);
}

}  // namespace orrery::alloc
