// One allocation workload, run a given number of times on one thread: the
// program that instructions.sh counts the instructions of malloc and free
// in. The shapes follow allocator_bench's workloads; the random numbers come
// from a cheap generator, and nothing is timed.
//
//   allocator_op_mix WORKLOAD OPERATIONS
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint64_t g_state = 88172645463325252ull;

uint32_t next_random() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  return static_cast<uint32_t>(g_state);
}

// Sizes of a power of two or up to half (spread 2) or all (spread 1) of it
// more, the power chosen evenly from lowest on: skewed towards small ones.
size_t skewed_size(unsigned lowest, unsigned shifts, unsigned spread) {
  unsigned shift = lowest + next_random() % shifts;
  return (size_t{1} << shift) + next_random() % (size_t{1} << shift) / spread;
}

// A live set of slots; each operation frees a random slot's block and puts
// a new one of size() in its place. The last blocks are left to the end of
// the process: freeing them is not part of the workload.
template <class Size>
void replace_at_random(size_t slots, long operations, Size size) {
  std::vector<void*> live(slots, nullptr);
  for (long i = 0; i < operations; ++i) {
    void*& slot = live[next_random() % slots];
    free(slot);
    slot = malloc(size());
    static_cast<char*>(slot)[0] = 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* workload = argc == 3 ? argv[1] : "";
  long operations = argc == 3 ? strtol(argv[2], nullptr, 10) : 0;
  if (strcmp(workload, "loop") == 0) {
    for (long i = 0; i < operations; ++i) {
      void* volatile p = malloc(16 + static_cast<size_t>(i % 8) * 24);
      free(p);
    }
  } else if (strcmp(workload, "churn") == 0) {
    replace_at_random(20000, operations, [] { return size_t{8} + next_random() % 249; });
  } else if (strcmp(workload, "board") == 0) {
    replace_at_random(8192, operations, [] { return size_t{8} + next_random() % 500; });
  } else if (strcmp(workload, "random") == 0) {
    replace_at_random(50000, operations, [] { return skewed_size(3, 10, 2); });
  } else if (strcmp(workload, "mixed") == 0) {
    replace_at_random(4000, operations, [] { return skewed_size(0, 16, 1); });
  } else {
    fprintf(stderr, "usage: allocator_op_mix loop|churn|board|random|mixed OPERATIONS\n");
    return 2;
  }
  return 0;
}
