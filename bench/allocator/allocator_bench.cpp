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

// Small objects replaced at random in a live set, as object-heavy code does.
void BM_SmallChurn(benchmark::State& state) {
  std::vector<void*> live(20000, nullptr);
  std::mt19937 random(1);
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
  std::vector<void*> live(4000, nullptr);
  std::mt19937 random(2);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      void*& slot = live[random() % live.size()];
      free(slot);
      unsigned shift = random() % 16;
      size_t size = (size_t{1} << shift) + random() % (size_t{1} << shift);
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

}  // namespace

BENCHMARK_MAIN();
