// Speed of the support library's digests and of its LZ4 entry points.
#include <benchmark/benchmark.h>
#define LZ4_DISABLE_DEPRECATE_WARNINGS  // the exact-length decoder, compared as is
#include <lz4.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/compression_lz4.h"
#include "support/hash_bytes.h"
#include "support/sha1.h"

namespace {

// Inputs come from generators with fixed seeds, so every run measures the same bytes. The large
// ones sit in function-local statics, built at first use outside the timed loops and shared: one
// buffer for both SHA-1 benchmarks, one set of source, packed and output buffers for LZ4. The LZ4
// benchmarks overwrite only the output buffer, so source and packed stay valid whatever the order
// of the runs. LZ4 rates count uncompressed bytes in both directions.
constexpr size_t kDigestBytes = 64 << 20;
constexpr size_t kLz4Bytes = 16 << 20;

std::vector<char> PseudoRandom(size_t size) {
  std::vector<char> data(size);
  // The seed must not be zero: shifts and xors would then yield zero forever.
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return data;
}

// Text-like data LZ4 can compress: words from a small vocabulary.
std::vector<char> Compressible(size_t size) {
  static const char* const kWords[] = {"orrery ", "launcher ", "update ", "archive ", "runtime ",
                                       "patch ",  "manifest ", "window ", "\n"};
  std::vector<char> data;
  data.reserve(size);
  uint32_t x = 12345;
  while (data.size() < size) {
    // The word is chosen from the upper bits, as the low bits of this generator have short
    // periods. The last word may run past size and is cut by the resize.
    x = x * 1103515245 + 12345;
    for (const char* w = kWords[(x >> 16) % 9]; *w; ++w) data.push_back(*w);
  }
  data.resize(size);
  return data;
}

const std::vector<char>& DigestInput() {
  static const std::vector<char> data = PseudoRandom(kDigestBytes);
  return data;
}

void BM_SHA1Sum(benchmark::State& state) {
  const std::vector<char>& data = DigestInput();
  unsigned char digest[20];
  for (auto _ : state) {
    // A new object for each pass, so that each digest covers the data exactly once.
    orrery::SHA1Sum sum;
    sum.update(data.data(), unsigned(data.size()));
    sum.finish(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

// coreutils sha1sum on the same bytes, read from a file in the page cache.
void BM_Sha1sumCommand(benchmark::State& state) {
  const std::vector<char>& data = DigestInput();
  // A writable array, because mkstemp puts the chosen name in place of the six X characters.
  char path[] = "/tmp/orr-sha1-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size())) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  close(fd);
  const std::string command = std::string("sha1sum '") + path + "' > /dev/null";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) {
      state.SkipWithError("sha1sum failed");
      break;
    }
  }
  // Reached after a failed command as well, since the loop is left with break.
  unlink(path);
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

// run.sh turns bytes per CPU second into bytes per cycle at the nominal clock.
void BM_HashBytes(benchmark::State& state) {
  const std::vector<char> data = PseudoRandom(size_t(state.range(0)));
  for (auto _ : state) {
    uint32_t hash = orrery::HashBytes(data.data(), unsigned(data.size()));
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}

struct Lz4Data {
  std::vector<char> source = Compressible(kLz4Bytes);
  std::vector<char> packed;
  // The most LZ4 can need for incompressible input: 16777216 + 65793 + 16 = 16843025 bytes. It
  // equals LZ4_compressBound of the source size, the capacity named in the direct call below.
  std::vector<char> out = std::vector<char>(kLz4Bytes + kLz4Bytes / 255 + 16);
  Lz4Data() {
    // Packed first gets the worst-case size as room for the compressor, then shrinks to the length
    // returned. That length later serves as the decoder's input size and as the limit for limited
    // output.
    packed.resize(out.size());
    packed.resize(size_t(
        LZ4_compress_default(source.data(), packed.data(), int(source.size()), int(packed.size()))));
  }
};

Lz4Data& Lz4() {
  static Lz4Data data;
  return data;
}

// range(0): 0 = through the entry point, 1 = liblz4 called directly.
void BM_LZ4Compress(benchmark::State& state) {
  Lz4Data& d = Lz4();
  for (auto _ : state) {
    // The entry point is given no capacity, so it depends on out having the worst-case size.
    size_t n = state.range(0) == 0
                   ? orrery::Compression::LZ4::compress(d.source.data(), d.source.size(), d.out.data())
                   : size_t(LZ4_compress_default(d.source.data(), d.out.data(), int(d.source.size()),
                                                 LZ4_compressBound(int(d.source.size()))));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.source.size()));
}

void BM_LZ4CompressLimitedOutput(benchmark::State& state) {
  Lz4Data& d = Lz4();
  for (auto _ : state) {
    // The limit is the length packed took in the constructor. It is below the worst case, so the
    // compressor has to check its output space as it writes.
    size_t n = state.range(0) == 0
                   ? orrery::Compression::LZ4::compressLimitedOutput(
                         d.source.data(), d.source.size(), d.out.data(), d.packed.size())
                   : size_t(LZ4_compress_default(d.source.data(), d.out.data(), int(d.source.size()),
                                                 int(d.packed.size())));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.source.size()));
}

void BM_LZ4DecompressSafe(benchmark::State& state) {
  Lz4Data& d = Lz4();
  for (auto _ : state) {
    // The entry point reports the decoded size through this pointer, whereas liblz4 returns it.
    size_t n = 0;
    if (state.range(0) == 0) {
      orrery::Compression::LZ4::decompress(d.packed.data(), d.packed.size(), d.out.data(),
                                           d.out.size(), &n);
    } else {
      n = size_t(LZ4_decompress_safe(d.packed.data(), d.out.data(), int(d.packed.size()),
                                     int(d.out.size())));
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.source.size()));
}

void BM_LZ4DecompressFast(benchmark::State& state) {
  Lz4Data& d = Lz4();
  for (auto _ : state) {
    // This decoder is told the decoded length instead of the packed one and stops once it has
    // written that much. It therefore needs a complete, valid stream and the exact source size.
    // liblz4 returns the number of bytes read, or a negative value on an error.
    bool ok = state.range(0) == 0
                  ? orrery::Compression::LZ4::decompress(d.packed.data(), d.out.data(),
                                                         d.source.size())
                  : LZ4_decompress_fast(d.packed.data(), d.out.data(), int(d.source.size())) >= 0;
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.source.size()));
}

// Wall time for both SHA-1 rows, since sha1sum works in a child process. The rows below run in
// process and keep the default CPU time.
BENCHMARK(BM_SHA1Sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Sha1sumCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_HashBytes)->Arg(16)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_LZ4Compress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_LZ4CompressLimitedOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_LZ4DecompressSafe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_LZ4DecompressFast)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
