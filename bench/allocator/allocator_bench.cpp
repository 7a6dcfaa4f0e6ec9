// Allocation workloads for comparing process allocators. Each benchmark runs
// in a process of its own (run.sh), so the peak RSS counter is its own.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

void report_peak_rss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

// A live set of blocks of size() bytes each, made before a workload's timed
// loop, which then measures the steady state of many live blocks. Built
// inside the loop, the set's making and its pages' first faults would take
// a share of the run that grows as the allocator slows (a slower one runs
// fewer iterations), so that the ratio of two allocators would depend on
// how long the run was.
template <class Size>
std::vector<void*> live_set(size_t blocks, Size size) {
  std::vector<void*> live(blocks);
  for (void*& p : live) {
    p = malloc(size());
    static_cast<char*>(p)[0] = 1;
  }
  return live;
}

// Small objects replaced at random in a live set, as object-heavy code does.
void BM_SmallChurn(benchmark::State& state) {
  std::mt19937 random(1);
  std::vector<void*> live = live_set(20000, [&] { return 8 + random() % 249; });
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      void*& slot = live[random() % live.size()];
      free(slot);
      slot = malloc(8 + random() % 249);
      static_cast<char*>(slot)[0] = 1;
    }
  }
  for (void* p : live) free(p);
  state.SetItemsProcessed(state.iterations() * 1000);
  report_peak_rss(state);
}
BENCHMARK(BM_SmallChurn);

// A spread of sizes from a few bytes to 64 KiB, skewed towards small ones.
void BM_MixedSizes(benchmark::State& state) {
  std::mt19937 random(2);
  auto next_size = [&] {
    unsigned shift = random() % 16;
    return (size_t{1} << shift) + random() % (size_t{1} << shift);
  };
  std::vector<void*> live = live_set(4000, next_size);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      void*& slot = live[random() % live.size()];
      free(slot);
      size_t size = next_size();
      slot = malloc(size);
      memset(slot, 0, size < 64 ? size : 64);
    }
  }
  for (void* p : live) free(p);
  state.SetItemsProcessed(state.iterations() * 1000);
  report_peak_rss(state);
}
BENCHMARK(BM_MixedSizes);

// Buffers grown step by step, as strings and vectors grow.
void BM_ReallocGrowth(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<char*> buffers(16, nullptr);
    for (size_t size = 16; size < (size_t{1} << 20); size += size / 4 + 16) {
      for (char*& b : buffers) {
        b = static_cast<char*>(realloc(b, size));
        b[size - 1] = 1;
      }
    }
    for (char* b : buffers) free(b);
  }
  report_peak_rss(state);
}
BENCHMARK(BM_ReallocGrowth);

// Large and huge blocks, touched once per page.
void BM_LargeAndHuge(benchmark::State& state) {
  std::mt19937 random(3);
  std::vector<char*> live(32, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      char*& slot = live[random() % live.size()];
      free(slot);
      size_t size = (size_t{16} << 10) << (random() % 9);  // 16 KiB to 4 MiB
      slot = static_cast<char*>(malloc(size));
      for (size_t offset = 0; offset < size; offset += 4096) slot[offset] = 1;
    }
  }
  for (char* p : live) free(p);
  state.SetItemsProcessed(state.iterations() * 64);
  report_peak_rss(state);
}
BENCHMARK(BM_LargeAndHuge);

// One thread allocates, another frees: every block crosses threads.
void BM_ProducerConsumer(benchmark::State& state) {
  constexpr size_t kRing = 4096;
  constexpr int kBlocks = 20000;
  for (auto _ : state) {
    std::vector<std::atomic<void*>> ring(kRing);
    for (auto& slot : ring) slot.store(nullptr);
    std::thread consumer([&] {
      size_t read = 0;
      for (int n = 0; n < kBlocks; ++n) {
        void* p;
        while ((p = ring[read % kRing].exchange(nullptr, std::memory_order_acquire)) == nullptr) {
        }
        free(p);
        ++read;
      }
    });
    size_t write = 0;
    std::mt19937 random(4);
    for (int n = 0; n < kBlocks; ++n) {
      void* p = malloc(16 + random() % 497);
      static_cast<char*>(p)[0] = 1;
      while (ring[write % kRing].load(std::memory_order_relaxed) != nullptr) {
      }
      ring[write % kRing].store(p, std::memory_order_release);
      ++write;
    }
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
  report_peak_rss(state);
}
BENCHMARK(BM_ProducerConsumer)->UseRealTime();


// The workloads below run on one thread and on two (each thread its own
// copy, real time per iteration): two threads on two cores should take no
// longer per iteration than one.

// A malloc/free loop over a few small sizes: the fast path alone.
void BM_MallocFreeLoop(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    for (int n = 0; n < 1000; ++n) {
      void* p = malloc(16 + (i++ % 8) * 24);
      benchmark::DoNotOptimize(p);
      free(p);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  if (state.thread_index() == 0) report_peak_rss(state);
}
BENCHMARK(BM_MallocFreeLoop)->Threads(1)->Threads(2)->UseRealTime();

// Many small short-lived objects: lists of nodes built and torn down, as
// interpreters and compilers do.
void BM_ShortLivedObjects(benchmark::State& state) {
  struct Node {
    Node* next;
    size_t payload[1];
  };
  std::mt19937 random(10 + state.thread_index());
  for (auto _ : state) {
    Node* head = nullptr;
    for (int n = 0; n < 1000; ++n) {
      size_t size = 16 + (random() % 7) * 16;
      auto* node = static_cast<Node*>(malloc(size));
      node->next = head;
      node->payload[0] = size;
      head = node;
    }
    while (head != nullptr) {
      Node* next = head->next;
      free(head);
      head = next;
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  if (state.thread_index() == 0) report_peak_rss(state);
}
BENCHMARK(BM_ShortLivedObjects)->Threads(1)->Threads(2)->UseRealTime();

// Random sizes from 8 bytes to 6 KiB, skewed small.
size_t random_live_size(std::mt19937& random) {
  unsigned shift = 3 + random() % 10;
  return (size_t{1} << shift) + random() % (size_t{1} << shift) / 2;
}

// Many live blocks of random sizes per thread: most frees land in runs the
// thread is not allocating from.
void BM_RandomLive(benchmark::State& state) {
  std::mt19937 random(20 + state.thread_index());
  auto next_size = [&] { return random_live_size(random); };
  std::vector<void*> live = live_set(50000, next_size);
  for (auto _ : state) {
    for (int n = 0; n < 1000; ++n) {
      void*& slot = live[random() % live.size()];
      free(slot);
      slot = malloc(next_size());
      static_cast<char*>(slot)[0] = 1;
    }
  }
  for (void* p : live) free(p);
  state.SetItemsProcessed(state.iterations() * 1000);
  if (state.thread_index() == 0) report_peak_rss(state);
}
BENCHMARK(BM_RandomLive)->Threads(1)->Threads(2)->UseRealTime();

// A live set like RandomLive's made and freed whole, as a worker thread
// builds a large structure and drops it: the first faults of the set's
// pages and what the allocator does with them once freed.
void BM_LiveSetLifetime(benchmark::State& state) {
  std::mt19937 random(25 + state.thread_index());
  auto next_size = [&] { return random_live_size(random); };
  for (auto _ : state) {
    std::vector<void*> live = live_set(50000, next_size);
    for (void* p : live) free(p);
  }
  state.SetItemsProcessed(state.iterations() * 50000);
  if (state.thread_index() == 0) report_peak_rss(state);
}
BENCHMARK(BM_LiveSetLifetime)->Threads(1)->Threads(2)->UseRealTime();

// Blocks swapped through a shared board: each thread frees whatever block it
// takes out, which with two threads was often allocated by the other one.
std::atomic<void*> g_board[8192];

void BM_CrossThreadFree(benchmark::State& state) {
  std::mt19937 random(30 + state.thread_index());
  for (auto _ : state) {
    for (int n = 0; n < 1000; ++n) {
      void* p = malloc(8 + random() % 500);
      static_cast<char*>(p)[0] = 1;
      free(g_board[random() % 8192].exchange(p, std::memory_order_acq_rel));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  if (state.thread_index() == 0) {
    report_peak_rss(state);
  }
}
BENCHMARK(BM_CrossThreadFree)->Threads(1)->Threads(2)->UseRealTime();

// Blocks handed to another thread in batches, as a work queue hands them
// over: each thread fills a batch with new blocks, swaps it for the batch
// on a shared shelf and frees the blocks of the one it got, which with two
// threads the other one mostly allocated. The shelf is touched once per
// batch, so the cost is the allocator's: frees of blocks another thread
// owns, and the lines of those blocks coming over from the other core.
struct Batch {
  void* blocks[64];
};
std::atomic<Batch*> g_shelf;

void BM_CrossThreadBatches(benchmark::State& state) {
  std::mt19937 random(35 + state.thread_index());
  Batch* batch = new Batch;
  for (auto _ : state) {
    for (int n = 0; n < 16; ++n) {
      for (void*& p : batch->blocks) {
        p = malloc(8 + random() % 500);
        static_cast<char*>(p)[0] = 1;
      }
      batch = g_shelf.exchange(batch, std::memory_order_acq_rel);
      if (batch == nullptr) {
        batch = new Batch;
        continue;
      }
      for (void* p : batch->blocks) free(p);
    }
  }
  // The batch held is empty; the one on the shelf is left to the next run.
  delete batch;
  state.SetItemsProcessed(state.iterations() * 16 * 64);
  if (state.thread_index() == 0) report_peak_rss(state);
}
BENCHMARK(BM_CrossThreadBatches)->Threads(1)->Threads(2)->UseRealTime();

// A server: each request allocates a few buffers of mixed sizes, keeps them
// while a window of later requests is served, and the buffers are freed from
// the shared window by whichever thread takes the slot.
struct Request {
  void* parts[4];
};
std::atomic<Request*> g_window[1024];

void BM_Server(benchmark::State& state) {
  std::mt19937 random(40 + state.thread_index());
  for (auto _ : state) {
    for (int n = 0; n < 250; ++n) {
      auto* request = static_cast<Request*>(malloc(sizeof(Request)));
      for (void*& part : request->parts) {
        size_t size = random() % 8 == 0 ? 2048 + random() % 14000 : 32 + random() % 480;
        part = malloc(size);
        memset(part, 0, size < 256 ? size : 256);
      }
      Request* old = g_window[random() % 1024].exchange(request, std::memory_order_acq_rel);
      if (old != nullptr) {
        for (void* part : old->parts) free(part);
        free(old);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 250);
  if (state.thread_index() == 0) report_peak_rss(state);
}
BENCHMARK(BM_Server)->Threads(1)->Threads(2)->UseRealTime();

// Large blocks only (8 KiB to 512 KiB), written in full once: the run
// machinery, the free fill and purging.
void BM_LargeBlocks(benchmark::State& state) {
  std::mt19937 random(50 + state.thread_index());
  std::vector<char*> live(16, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      char*& slot = live[random() % live.size()];
      free(slot);
      size_t size = (size_t{8} << 10) << (random() % 7);
      slot = static_cast<char*>(malloc(size));
      memset(slot, 1, size);
    }
  }
  for (char* p : live) free(p);
  state.SetItemsProcessed(state.iterations() * 64);
  if (state.thread_index() == 0) report_peak_rss(state);
}
BENCHMARK(BM_LargeBlocks)->Threads(1)->Threads(2)->UseRealTime();

// Start-up footprint: a handful of small allocations and nothing else, so
// peak RSS shows what the allocator itself touches.
void BM_StartupFootprint(benchmark::State& state) {
  for (auto _ : state) {
    void* blocks[64];
    for (int i = 0; i < 64; ++i) blocks[i] = malloc(16 + i * 8);
    for (void* p : blocks) free(p);
  }
  report_peak_rss(state);
}
BENCHMARK(BM_StartupFootprint);

}  // namespace

BENCHMARK_MAIN();
