// Every block carries its own description at its start (size, seed and a
// checksum of the rest), and the rest is a stream generated from the seed,
// so any thread, or a forked child, can check a block it did not write.
// Blocks too small for the header are kept by their thread and checked
// against its own record.
#include "stress.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace stress {

namespace {

constexpr uint32_t kMagic = 0x5752a11c;
constexpr size_t kHeaderSize = 16;
constexpr size_t kSmallMax = 512;
constexpr size_t kLargeMax = 0xFF000;  // the largest run an arena chunk holds
constexpr size_t kHugeMax = 3 << 20;
constexpr int kMailboxes = 64;
constexpr int kLiveBlocks = 128;

struct Header {
  uint32_t size;
  uint32_t seed;
  uint32_t checksum;
  uint32_t magic;
};
static_assert(sizeof(Header) == kHeaderSize);

uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The stream of a seed, written or compared 8 bytes at a time.
void fill(unsigned char* p, size_t n, uint32_t seed) {
  uint64_t state = seed;
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t word = splitmix(&state);
    memcpy(p + i, &word, n - i < 8 ? n - i : 8);
  }
}

bool matches(const unsigned char* p, size_t n, uint32_t seed) {
  uint64_t state = seed;
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t word = splitmix(&state);
    if (memcmp(p + i, &word, n - i < 8 ? n - i : 8) != 0) return false;
  }
  return true;
}

// FNV-1a over 8-byte words (the tail zero-padded): cheap enough to run over
// every byte of every block.
uint32_t checksum(const unsigned char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t word = 0;
    memcpy(&word, p + i, n - i < 8 ? n - i : 8);
    h = (h ^ word) * 1099511628211ull;
  }
  return uint32_t(h ^ (h >> 32));
}

void write_block(void* block, size_t size, uint32_t seed) {
  auto* bytes = static_cast<unsigned char*>(block);
  if (size < kHeaderSize) {
    fill(bytes, size, seed);
    return;
  }
  fill(bytes + kHeaderSize, size - kHeaderSize, seed);
  const Header header{uint32_t(size), seed, checksum(bytes + kHeaderSize, size - kHeaderSize), kMagic};
  memcpy(bytes, &header, sizeof header);
}

// A block of `size` bytes written with `seed`, as far as it can be told
// from the block itself and the allocator's idea of its size.
bool block_intact(const void* block, size_t size, uint32_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  if (malloc_usable_size(const_cast<void*>(block)) < size) return false;
  if (size < kHeaderSize) return matches(bytes, size, seed);
  Header header;
  memcpy(&header, bytes, sizeof header);
  return header.magic == kMagic && header.size == size && header.seed == seed &&
         header.checksum == checksum(bytes + kHeaderSize, size - kHeaderSize) &&
         matches(bytes + kHeaderSize, size - kHeaderSize, seed);
}

// A handed-over block describes itself.
bool handed_block_intact(const void* block) {
  Header header;
  memcpy(&header, block, sizeof header);
  return header.magic == kMagic && header.size >= kHeaderSize &&
         block_intact(block, header.size, header.seed);
}

size_t size_for(uint64_t r) {
  const unsigned kind = unsigned(r % 1000);
  const uint64_t v = r >> 16;
  if (kind < 800) return 1 + v % kSmallMax;
  if (kind < 995) {
    const uint64_t span = uint64_t{1} << (10 + (v & 15) % 10);  // 1 KiB .. 512 KiB
    return kSmallMax + 1 + (v >> 4) % (span < kLargeMax - kSmallMax ? span : kLargeMax - kSmallMax);
  }
  return kLargeMax + 1 + v % (kHugeMax - kLargeMax);
}

struct Live {
  void* block = nullptr;
  size_t size = 0;
  uint32_t seed = 0;
};

struct Shared {
  const Config* config;
  std::atomic<void*> mailboxes[kMailboxes] = {};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> operations{0}, checked{0}, handed{0}, huge{0}, failures{0};
  std::atomic<int> forks{0};
};

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class Worker {
 public:
  Worker(Shared* shared, int index)
      : shared_(shared), index_(index), rng_(shared->config->seed * 1000003u + uint64_t(index)) {}

  void Run(double start) {
    const Config& config = *shared_->config;
    // Fork k of the run happens at its own point of the run, from thread
    // k modulo the thread count.
    int next_fork = index_;
    while (!shared_->stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 64; ++i) Step();
      if (next_fork < config.forks &&
          now() >= start + config.seconds * (0.05 + 0.9 * next_fork / config.forks)) {
        Fork();
        next_fork += config.threads;
      }
    }
    for (Live& live : live_) Release(&live);
    Flush();
  }

 private:
  uint64_t Next() { return splitmix(&rng_); }

  // Small blocks most of the time, large ones often (their sizes spread
  // evenly over the powers of two up to a chunk), huge ones now and then.
  size_t PickSize() { return size_for(Next()); }

  void* Allocate(size_t size) {
    void* block = nullptr;
    switch (Next() % 4) {
      case 0:
        block = calloc(1, size);
        if (block != nullptr) {
          for (size_t i = 0; i < size; ++i) {
            if (static_cast<unsigned char*>(block)[i] != 0) {
              Fail("calloc returned a block that is not zero");
              break;
            }
          }
        }
        break;
      case 1: {
        const size_t alignment = size_t{16} << (Next() % 9);
        if (posix_memalign(&block, alignment, size) != 0) block = nullptr;
        if (block != nullptr && uintptr_t(block) % alignment != 0) Fail("posix_memalign misaligned");
        break;
      }
      default:
        block = malloc(size);
    }
    if (block == nullptr) Fail("allocation failed");
    return block;
  }

  void Step() {
    Live& live = live_[Next() % kLiveBlocks];
    const unsigned action = unsigned(Next() % 8);
    if (live.block == nullptr) {
      live.size = PickSize();
      live.seed = uint32_t(Next());
      live.block = Allocate(live.size);
      if (live.block == nullptr) return;
      if (live.size > kLargeMax) counts_.huge++;
      write_block(live.block, live.size, live.seed);
      counts_.operations++;
    } else if (action == 0) {
      Reallocate(&live);
    } else if (action == 1 && live.size >= kHeaderSize) {
      HandOver(&live);
    } else {
      Release(&live);
    }
  }

  // The old contents must survive up to the smaller size.
  void Reallocate(Live* live) {
    Check(*live);
    const size_t size = PickSize();
    void* moved = realloc(live->block, size);
    counts_.operations++;
    if (moved == nullptr) {
      Fail("realloc failed");
      return;
    }
    const size_t kept = size < live->size ? size : live->size;
    std::vector<unsigned char> original(live->size);
    write_block(original.data(), live->size, live->seed);
    if (memcmp(moved, original.data(), kept) != 0) Fail("realloc lost contents");
    live->block = moved;
    live->size = size;
    live->seed = uint32_t(Next());
    write_block(live->block, live->size, live->seed);
  }

  // Swaps the block into a random mailbox; whatever was there is checked
  // and freed here, by a thread that most likely did not allocate it.
  void HandOver(Live* live) {
    Check(*live);
    void* previous = shared_->mailboxes[Next() % kMailboxes].exchange(live->block);
    live->block = nullptr;
    if (previous != nullptr) {
      counts_.checked++;
      if (!handed_block_intact(previous)) Fail("a handed-over block was corrupted");
      free(previous);
      counts_.operations++;
      counts_.handed++;
    }
  }

  void Release(Live* live) {
    if (live->block == nullptr) return;
    Check(*live);
    free(live->block);
    live->block = nullptr;
    counts_.operations++;
  }

  void Check(const Live& live) {
    counts_.checked++;
    if (!block_intact(live.block, live.size, live.seed)) Fail("a block was corrupted");
  }

  // The child checks this thread's blocks (the other threads may have been
  // writing theirs when the process was copied), works the allocator over
  // every class, frees what it holds and exits without running the
  // parent's exit handlers.
  void Fork() {
    Flush();
    const pid_t pid = fork();
    if (pid < 0) {
      Fail("fork failed");
      return;
    }
    if (pid == 0) {
      bool ok = true;
      for (const Live& live : live_) {
        if (live.block != nullptr && !block_intact(live.block, live.size, live.seed)) ok = false;
      }
      std::vector<Live> blocks(64);
      uint64_t state = rng_;
      for (int round = 0; round < 1000; ++round) {
        Live& b = blocks[splitmix(&state) % blocks.size()];
        if (b.block != nullptr) {
          if (!block_intact(b.block, b.size, b.seed)) ok = false;
          free(b.block);
          b.block = nullptr;
          continue;
        }
        const uint64_t r = splitmix(&state);
        b.size = size_for(r);
        b.seed = uint32_t(r >> 32);
        b.block = malloc(b.size);
        if (b.block == nullptr) {
          ok = false;
          continue;
        }
        write_block(b.block, b.size, b.seed);
      }
      for (Live& b : blocks) {
        if (b.block != nullptr && !block_intact(b.block, b.size, b.seed)) ok = false;
        free(b.block);
      }
      for (Live& live : live_) free(live.block);
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Fail("a forked child failed");
    }
    shared_->forks.fetch_add(1);
  }

  void Fail(const char* what) {
    shared_->failures.fetch_add(1);
    fprintf(stderr, "allocator stress: thread %d: %s\n", index_, what);
  }

  void Flush() {
    shared_->operations.fetch_add(counts_.operations);
    shared_->checked.fetch_add(counts_.checked);
    shared_->handed.fetch_add(counts_.handed);
    shared_->huge.fetch_add(counts_.huge);
    counts_ = {};
  }

  struct Counts {
    uint64_t operations = 0, checked = 0, handed = 0, huge = 0;
  };

  Shared* shared_;
  int index_;
  uint64_t rng_;
  Live live_[kLiveBlocks];
  Counts counts_;
};

}  // namespace

Result Run(const Config& config) {
  Shared shared;
  shared.config = &config;
  const double start = now();
  std::vector<std::thread> threads;
  for (int i = 0; i < config.threads; ++i) {
    threads.emplace_back([&shared, i, start] {
      Worker worker(&shared, i);
      worker.Run(start);
    });
  }
  while (now() - start < config.seconds) usleep(20000);
  shared.stop = true;
  for (std::thread& t : threads) t.join();

  Result result;
  for (auto& mailbox : shared.mailboxes) {
    void* block = mailbox.exchange(nullptr);
    if (block == nullptr) continue;
    result.blocks_checked++;
    if (!handed_block_intact(block)) {
      fprintf(stderr, "allocator stress: a block left in a mailbox was corrupted\n");
      result.failures++;
    }
    free(block);
    result.operations++;
  }
  result.operations += shared.operations;
  result.blocks_checked += shared.checked;
  result.handed_over = shared.handed;
  result.huge_blocks = shared.huge;
  result.forks = shared.forks;
  result.failures += shared.failures;
  return result;
}

void Print(const Config& config, const Result& r, unsigned arenas) {
  fprintf(stderr,
          "allocator stress: threads %d, arenas %u, %.0f s, operations %llu, blocks checked %llu, "
          "handed over %llu, huge %llu, forks %d, failures %llu\n",
          config.threads, arenas, config.seconds, (unsigned long long)r.operations,
          (unsigned long long)r.blocks_checked, (unsigned long long)r.handed_over,
          (unsigned long long)r.huge_blocks, r.forks, (unsigned long long)r.failures);
}

}  // namespace stress
