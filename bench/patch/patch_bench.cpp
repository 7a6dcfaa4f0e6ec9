// Applying one large patch as the updater does it (read the old file whole,
// check its CRC, read the header, write the new file), and the bspatch
// command turning the same old file into the same new one.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "support/holders.h"
#include "tools/patch_writer.h"
#include "updatebase/errors.h"
#include "updater/crc.h"
#include "updater/patch.h"

namespace {

// Synthetic old bytes are turned into new bytes and, in the same pass, into the add, copy and seek
// entries that describe the change, so no diff has to be searched for. The workspace writes both
// versions and the patch to disk, and has bsdiff make its own patch from the same pair. One
// benchmark then runs the patch code in process and the other starts bspatch for each iteration.
// Both produce the same amount of new data, which is the size their rates are based on.
constexpr size_t kOldSize = 16u << 20;
constexpr size_t kPage = 4096;

// Bytes shaped like machine code: one-byte opcodes, about half of them
// followed by a 32-bit little-endian address, the rest by one operand byte.
std::vector<uint8_t> old_contents() {
  static const uint8_t kOpcodes[] = {0x55, 0x89, 0x8b, 0xe8, 0xc3, 0x83, 0x48, 0x0f};
  std::vector<uint8_t> out;
  // The last instruction can start at kOldSize - 1 and take 5 bytes, ending at most 4 past the
  // target. The reserve covers that without a reallocation, and the resize below cuts it off.
  out.reserve(kOldSize + 5);
  uint64_t state = 0x9e3779b97f4a7c15u;
  while (out.size() < kOldSize) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The low bits of this kind of generator repeat after short periods, so only the top 31 are
    // used: bits 0 to 2 choose the opcode, bit 3 the operand's form, and higher bits its value.
    const uint32_t r = static_cast<uint32_t>(state >> 33);
    out.push_back(kOpcodes[r & 7]);
    if (r & 8) {
      // Addresses are multiples of 4 from 0x08048000 to 0x08087ffc, a narrow range whose upper
      // bytes repeat often.
      const uint32_t address = 0x08048000u + ((r >> 12) & 0xffff) * 4;
      for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(address >> shift));
    } else {
      out.push_back(static_cast<uint8_t>(r >> 16));
    }
  }
  out.resize(kOldSize);
  return out;
}

// A new version the way a rebuilt program differs from the old one: every
// page keeps its bytes but a few shifted addresses, some pages gain new
// bytes, some old bytes are dropped. Returns the entries that say so.
PatchContents make_new(const std::vector<uint8_t>& old_data, std::vector<uint8_t>* new_data) {
  PatchContents c;
  size_t pos = 0;
  for (size_t page = 0; pos < old_data.size(); ++page) {
    // The last page is cut to what is left of the old data. pos never passes the end, because a
    // seek is made only when it stays inside, so this subtraction cannot wrap.
    const size_t add = std::min(kPage, old_data.size() - pos);
    for (size_t i = 0; i < add; ++i) {
      // A full page gets nine changed bytes, at 0, 509 and so on up to 4072. The sum wraps at 256,
      // so an old byte 0xfe becomes 0x02, and the diff stores just the 4.
      const uint8_t delta = (i % 509 == 0) ? 4 : 0;
      c.diff.push_back(delta);
      new_data->push_back(static_cast<uint8_t>(old_data[pos + i] + delta));
    }
    pos += add;
    const uint32_t copy = page % 16 == 0 ? 96 : 0;
    for (uint32_t i = 0; i < copy; ++i) {
      const uint8_t b = static_cast<uint8_t>('A' + (page + i) % 26);
      c.extra.push_back(b);
      new_data->push_back(b);
    }
    // A seek skips old bytes that the new file does not get. After page 7, pos goes from 32768 to
    // 32968, and page 8 is read from there.
    const int32_t seek = (page % 32 == 7 && pos + 200 < old_data.size()) ? 200 : 0;
    pos += seek;
    // One entry per page: add counts its bytes in diff, copy its bytes in extra. Page 0 gives
    // {4096, 96, 0} and page 7 gives {4096, 0, 200}. The entries must stay in page order, since
    // diff and extra are plain concatenations.
    c.control.push_back({static_cast<uint32_t>(add), copy, seek});
  }
  return c;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed after a short write too. Its result counts
  // because buffered bytes may reach the disk only then.
  return fclose(f) == 0 && ok;
}

struct Workspace {
  BenchDir dir{"patch-bench"};
  std::string old_path, new_path, patch, bsdiff_patch, out;
  size_t new_size = 0;
  bool have_bspatch = false;

  Workspace() {
    old_path = dir / "old";
    new_path = dir / "new";
    patch = dir / "patch";
    bsdiff_patch = dir / "patch.bsdiff";
    out = dir / "out";
    const std::vector<uint8_t> old_data = old_contents();
    std::vector<uint8_t> new_data;
    const PatchContents contents = make_new(old_data, &new_data);
    new_size = new_data.size();
    std::string error;
    if (!write_file(old_path, old_data) || !write_file(new_path, new_data) ||
        !patch_write_file(patch.c_str(), old_data.data(), old_data.size(), contents, &error)) {
      fprintf(stderr, "cannot write the fixtures in %s: %s\n", dir.path().c_str(), error.c_str());
      exit(1);
    }
    const std::string make = "bsdiff '" + old_path + "' '" + new_path + "' '" + bsdiff_patch + "'";
    // True only if bspatch is on the PATH and bsdiff made its patch. Otherwise just the command
    // benchmark is skipped, while the in-process one still runs.
    have_bspatch = system("command -v bspatch >/dev/null") == 0 && system(make.c_str()) == 0;
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// Returns 0 or the error code of the first step that failed. The caller owns source and passes the
// same vector each time, so after the first run the resize needs no new memory.
int patch_once(const Workspace& w, std::vector<unsigned char>* source) {
  ScopedFile old_file{fopen(w.old_path.c_str(), "rb")};
  struct stat st;
  if (!old_file || fstat(fileno(old_file.get()), &st) != 0) return UERR_READ;
  source->resize(static_cast<size_t>(st.st_size));
  if (fread(source->data(), 1, source->size(), old_file.get()) != source->size()) return UERR_READ;

  ScopedFile patch{fopen(w.patch.c_str(), "rb")};
  PatchHeader header;
  if (!patch) return UERR_READ;
  if (int rv = read_patch_header(patch.get(), &header)) return rv;
  // The length is compared first, which spares the CRC on a mismatch. Both checks come before the
  // output is opened, because "wb" would already empty the existing file.
  if (header.source_length != source->size() ||
      header.source_crc != crc32_bzip2(source->data(), source->size())) {
    return UERR_SOURCE_CRC;
  }
  ScopedFile out{fopen(w.out.c_str(), "wb")};
  if (!out) return UERR_PATCH_CREATE;
  return apply_patch(&header, patch.get(), source->data(), out.get());
}

void BM_ApplyPatch(benchmark::State& state) {
  Workspace& w = workspace();
  std::vector<unsigned char> source;
  for (auto _ : state) {
    if (patch_once(w, &source) != 0) {
      state.SkipWithError("patch application failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.new_size));
}

void BM_BspatchCommand(benchmark::State& state) {
  Workspace& w = workspace();
  if (!w.have_bspatch) {
    state.SkipWithError("bsdiff/bspatch not installed");
    return;
  }
  const std::string command =
      "bspatch '" + w.old_path + "' '" + w.out + "' '" + w.bsdiff_patch + "'";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) {
      state.SkipWithError("bspatch failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.new_size));
}

// Wall time, because bspatch runs in a child process whose CPU time is not counted for this one.
BENCHMARK(BM_ApplyPatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BspatchCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
