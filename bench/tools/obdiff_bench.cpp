// obdiff and bsdiff on the same old/new pair of binaries, each run as its own
// process: wall time per run, peak memory, and the patch size after bzip2
// (obdiff writes its patch uncompressed and make-update compresses it into
// the archive; bsdiff compresses its blocks itself).
//
// The pair comes from ORR_BENCH_OLD and ORR_BENCH_NEW.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "tools/patch_writer.h"

extern char** environ;

namespace {

std::vector<char> read_all(const std::string& path) {
  std::vector<char> bytes;
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    return bytes;
  }
  char chunk[1 << 16];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, fp)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  fclose(fp);
  return bytes;
}

// The size make-update stores for this patch.
size_t archived_size(const std::vector<char>& data) {
  std::vector<uint8_t> packed;
  return patch_compress(std::vector<uint8_t>(data.begin(), data.end()), &packed) ? packed.size() : 0;
}

// Runs the program to completion; false if it could not run or failed.
bool run(std::vector<std::string> args, long* max_rss_kb) {
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    return false;
  }
  *max_rss_kb = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void obdiff_bench(benchmark::State& state, const char* tool) {
  const char* old_path = getenv("ORR_BENCH_OLD");
  const char* new_path = getenv("ORR_BENCH_NEW");
  if (old_path == nullptr || new_path == nullptr) {
    state.SkipWithError("set ORR_BENCH_OLD and ORR_BENCH_NEW");
    return;
  }
  const BenchDir dir("obdiff-bench");
  const std::string patch = dir / "patch";
  const bool ours = std::string(tool) == "obdiff";
  long rss = 0;
  size_t size = 0;
  for (auto _ : state) {
    unlink(patch.c_str());
    if (!run({ours ? ORR_OBDIFF : "bsdiff", old_path, new_path, patch}, &rss)) {
      state.SkipWithError(ours ? "obdiff failed" : "bsdiff failed or is not installed");
      break;
    }
  }
  const std::vector<char> bytes = read_all(patch);
  size = ours ? archived_size(bytes) : bytes.size();
  state.counters["patch_bz2_bytes"] = static_cast<double>(size);
  state.counters["max_rss_kb"] = static_cast<double>(rss);
}

BENCHMARK_CAPTURE(obdiff_bench, obdiff, "obdiff")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(obdiff_bench, bsdiff, "bsdiff")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
