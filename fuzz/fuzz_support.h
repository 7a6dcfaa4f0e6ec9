// Small pieces every fuzz target shares: the fuzzed bytes as a file that
// code taking a path can open, and a failed invariant that stops the run
// with a message libFuzzer keeps next to the crashing input.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

// An index or patch header may ask for up to 4 GiB before anything shows
// that the file is short; the readers are entitled to try. Such requests
// fail here, as they would on a 32-bit machine, instead of counting as the
// fuzzer's out-of-memory.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

// Stops the run; libFuzzer saves the input that got here.
#define FUZZ_CHECK(condition)                                                  \
  do {                                                                         \
    if (!(condition)) {                                                        \
      fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                 \
    }                                                                          \
  } while (0)

// One in-memory file for the whole run, rewritten with each input. It has
// a path (under /proc/self/fd) so that fopen, fstat and fseek see a real
// regular file of exactly the input's size, without touching the disk.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(memfd_create(name, 0)) {
    FUZZ_CHECK(fd_ >= 0);
    snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
  }

  // Replaces the contents with `size` bytes of `data`.
  void Fill(const uint8_t* data, size_t size) {
    FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0);
      done += static_cast<size_t>(n);
    }
  }

  const char* path() const { return path_; }

 private:
  int fd_;
  char path_[64];
};
