// Allocator stress shared by the stand-alone program and the library that
// runs it inside the launcher: threads allocate, check and free blocks of
// every size class, hand blocks to each other, and fork in the middle.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace stress {

struct Config {
  int threads = 8;
  double seconds = 3;
  int forks = 8;  // spread over the run and over the threads
  uint64_t seed = 1;
};

struct Result {
  uint64_t operations = 0;  // allocations, reallocations and frees
  uint64_t blocks_checked = 0;
  uint64_t handed_over = 0;  // blocks freed by a thread other than their allocator
  uint64_t huge_blocks = 0;
  int forks = 0;
  uint64_t failures = 0;  // corrupted contents, bad pointers, failed children
};

Result Run(const Config& config);

// One line: "allocator stress: threads 8, operations ..., failures 0".
void Print(const Config& config, const Result& result, unsigned arenas);

}  // namespace stress
