// OBDIFF10 patches against a source of the length the header asks for. The
// oracle walks the control entries by the format's rules: a patch is applied
// exactly when every entry stays inside the source, diff and extra blocks,
// and the output is then the entries' adds and copies, byte for byte. A
// refused patch leaves at most the output of the entries before the bad one.
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "updatebase/byte_order.h"
#include "updatebase/errors.h"
#include "updater/patch.h"

namespace {

// Sources are synthetic: only their length changes which path is taken.
constexpr uint32_t kMaxSource = 1 << 20;

struct Expected {
  bool valid = false;
  std::string output;  // complete when valid, else what precedes the bad entry
};

Expected expected_output(const PatchHeader& h, const uint8_t* blocks, const uint8_t* source) {
  Expected e;
  if (h.control_length == 0 || h.control_length % 12 != 0) return e;
  const uint8_t* diff = blocks + h.control_length;
  const uint8_t* extra = diff + h.diff_length;
  uint64_t diff_pos = 0, extra_pos = 0, source_pos = 0;
  for (uint32_t at = 0; at < h.control_length; at += 12) {
    const uint64_t add = get_be32(blocks + at);
    const uint64_t copy = get_be32(blocks + at + 4);
    const int64_t seek = static_cast<int32_t>(get_be32(blocks + at + 8));
    if (source_pos + add > h.source_length || diff_pos + add > h.diff_length) return e;
    for (uint64_t i = 0; i < add; ++i) {
      e.output.push_back(static_cast<char>(diff[diff_pos + i] + source[source_pos + i]));
    }
    diff_pos += add;
    source_pos += add;
    if (extra_pos + copy > h.extra_length) return e;
    e.output.append(reinterpret_cast<const char*>(extra + extra_pos), copy);
    extra_pos += copy;
    const int64_t moved = static_cast<int64_t>(source_pos) + seek;
    if (moved < 0 || moved > static_cast<int64_t>(h.source_length)) return e;
    source_pos = static_cast<uint64_t>(moved);
  }
  e.valid = true;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file("patch");
  file.Fill(data, size);
  FILE* patch = fopen(file.path(), "rb");
  FUZZ_CHECK(patch != nullptr);

  PatchHeader header;
  const int header_rv = read_patch_header(patch, &header);
  if (header_rv != 0) {
    FUZZ_CHECK(header_rv == UERR_READ || header_rv == UERR_PATCH_FORMAT);
    FUZZ_CHECK(size < 32 || memcmp(data, "OBDIFF10", 8) != 0 ||
               size != 32 + uint64_t{get_be32(data + 20)} + get_be32(data + 24) + get_be32(data + 28));
    fclose(patch);
    return 0;
  }
  // An accepted header describes the file exactly.
  FUZZ_CHECK(size == 32 + uint64_t{header.control_length} + header.diff_length + header.extra_length);
  if (header.source_length > kMaxSource) {
    fclose(patch);
    return 0;
  }

  std::vector<uint8_t> source(header.source_length);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 ^ (i >> 8));
  const std::vector<uint8_t> source_before = source;

  char* out_bytes = nullptr;
  size_t out_size = 0;
  FILE* out = open_memstream(&out_bytes, &out_size);
  FUZZ_CHECK(out != nullptr);
  const int rv = apply_patch(&header, patch, source.data(), out);
  fclose(out);
  fclose(patch);

  const Expected expected = expected_output(header, data + 32, source.data());
  const std::string written(out_bytes, out_size);
  free(out_bytes);

  FUZZ_CHECK(source == source_before);
  if (expected.valid) {
    FUZZ_CHECK(rv == 0);
    FUZZ_CHECK(written == expected.output);
  } else {
    FUZZ_CHECK(rv == UERR_PATCH_FORMAT);
    FUZZ_CHECK(written.size() <= expected.output.size());
    FUZZ_CHECK(expected.output.compare(0, written.size(), written) == 0);
  }
  return 0;
}
