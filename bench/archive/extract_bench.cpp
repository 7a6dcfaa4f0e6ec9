// Extraction of one large item through ArchiveReader, and the bzip2 command
// decompressing the very same stream to a file, for comparison.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "bench/bench_dir.h"
#include "tools/upk_writer.h"

namespace {

// A generated item is packed into an archive once, and its stored bytes are then copied unchanged
// into a plain .bz2 file, so both benchmarks decode the same stream. These fixtures belong to one
// static object, built at the first request for it and before any timed loop. Both benchmarks
// write to the same output path and report their rate in decompressed bytes.
constexpr size_t kItemSize = 48u << 20;

// Bytes that compress about as well as program files: short repeated runs
// mixed with noise and text.
std::vector<uint8_t> item_contents() {
  std::vector<uint8_t> out(kItemSize);
  uint32_t x = 2463534242u;
  size_t i = 0;
  while (i < out.size()) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The top four bits give a run of 1 to 16 bytes. One draw in four (low two bits zero) repeats
    // a noise byte; the others repeat one of the ten characters, so % 10 never picks the string's
    // terminator.
    const size_t run = 1 + (x >> 28);
    const uint8_t byte = (x & 3) == 0 ? static_cast<uint8_t>(x >> 8) : "abcdefgh \n"[(x >> 8) % 10];
    for (size_t k = 0; k < run && i < out.size(); ++k) {
      out[i++] = byte;
    }
  }
  return out;
}

struct Workspace {
  BenchDir dir{"extract-bench"};
  std::string archive, stream, out;

  Workspace() {
    archive = dir / "update.upk";
    stream = dir / "item.bz2";
    out = dir / "out";
    const std::vector<uint8_t> data = item_contents();
    UpkWriter w;
    if (!w.Open(archive.c_str()) || !w.AddItem("big", data.data(), data.size(), 0644) ||
        !w.Finish()) {
      fprintf(stderr, "cannot write %s: %s\n", archive.c_str(), w.error().c_str());
      exit(1);
    }
    // The same compressed bytes, as a plain .bz2 file.
    UpkArchive* a = upk_open(archive.c_str());
    const UpkItem* item = upk_find(a, "big");
    std::vector<uint8_t> packed(item->length);
    upk_read_item(a, item, 0, packed.data(), static_cast<int32_t>(packed.size()));
    upk_close(a);
    FILE* fp = fopen(stream.c_str(), "wb");
    fwrite(packed.data(), 1, packed.size(), fp);
    fclose(fp);
  }
};

Workspace& workspace() {
  // Built once and destroyed at normal program exit, which also removes the directory with the
  // fixtures and the output.
  static Workspace w;
  return w;
}

void BM_ExtractItem(benchmark::State& state) {
  Workspace& w = workspace();
  ArchiveReader reader;
  for (auto _ : state) {
    if (reader.Open(w.archive.c_str()) != 0 || reader.ExtractItem("big", w.out.c_str()) != 0) {
      state.SkipWithError("extraction failed");
      break;
    }
    reader.Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kItemSize));
}

void BM_Bzip2Command(benchmark::State& state) {
  Workspace& w = workspace();
  // With -c bzip2 leaves its input in place, so the next iteration finds it again.
  const std::string command = "bzip2 -dc '" + w.stream + "' > '" + w.out + "'";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) {
      state.SkipWithError("bzip2 -dc failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kItemSize));
}

// The bzip2 work happens in a child process, so wall time is what can be compared.
BENCHMARK(BM_ExtractItem)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Bzip2Command)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
