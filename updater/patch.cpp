#include "updater/patch.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "support/holders.h"
#include "updatebase/byte_order.h"
#include "updatebase/errors.h"
#include "updatebase/stream_io.h"

namespace {

constexpr size_t kHeaderSize = 32;
constexpr size_t kControlEntrySize = 12;

}  // namespace

int read_patch_header(FILE* patch, PatchHeader* header) {
  unsigned char raw[kHeaderSize];
  if (fread(raw, 1, kHeaderSize, patch) != kHeaderSize) return UERR_READ;

  memcpy(header->tag, raw, sizeof header->tag);
  header->source_length = get_be32(raw + 8);
  header->source_crc = get_be32(raw + 12);
  header->destination_length = get_be32(raw + 16);
  header->control_length = get_be32(raw + 20);
  header->diff_length = get_be32(raw + 24);
  header->extra_length = get_be32(raw + 28);

  struct stat st;
  if (fstat(fileno(patch), &st) != 0) return UERR_READ;

  if (memcmp(header->tag, "OBDIFF10", sizeof header->tag) != 0) return UERR_PATCH_FORMAT;
  // Summed in 64 bits: three 32-bit lengths cannot wrap around there.
  const uint64_t expected = uint64_t{kHeaderSize} + header->control_length +
                            header->diff_length + header->extra_length;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != expected) return UERR_PATCH_FORMAT;
  return 0;
}

int apply_patch(const PatchHeader* header, FILE* patch, const unsigned char* source, FILE* out) {
  const uint64_t blocks =
      uint64_t{header->control_length} + header->diff_length + header->extra_length;
  // On a 32-bit target the blocks may not even be addressable.
  if (blocks > SIZE_MAX) return UERR_PATCH_MEM;
  ScopedMalloc<unsigned char> buffer{static_cast<unsigned char*>(malloc(blocks ? blocks : 1))};
  if (!buffer) return UERR_PATCH_MEM;
  if (!read_exactly(patch, buffer.get(), blocks)) return UERR_READ;

  if (header->control_length == 0 || header->control_length % kControlEntrySize != 0) {
    return UERR_PATCH_FORMAT;
  }

  const unsigned char* control = buffer.get();
  const unsigned char* const control_end = control + header->control_length;
  unsigned char* diff = buffer.get() + header->control_length;
  unsigned char* const diff_end = diff + header->diff_length;
  const unsigned char* extra = diff_end;
  const unsigned char* const extra_end = extra + header->extra_length;
  const size_t source_length = header->source_length;
  size_t source_pos = 0;

  // Every bound is checked as "count > what is left", never as
  // "position + count > end": a count near 2^32 must not wrap past the check.
  for (; control < control_end; control += kControlEntrySize) {
    const uint32_t add = get_be32(control);
    const uint32_t copy = get_be32(control + 4);
    const int32_t seek = static_cast<int32_t>(get_be32(control + 8));

    if (add > source_length - source_pos || add > static_cast<size_t>(diff_end - diff)) {
      return UERR_PATCH_FORMAT;
    }
    const unsigned char* from = source + source_pos;
    for (uint32_t i = 0; i < add; ++i) diff[i] = static_cast<unsigned char>(diff[i] + from[i]);
    if (fwrite(diff, 1, add, out) != add) return UERR_PATCH_WRITE;
    diff += add;
    source_pos += add;

    if (copy > static_cast<size_t>(extra_end - extra)) return UERR_PATCH_FORMAT;
    if (fwrite(extra, 1, copy, out) != copy) return UERR_PATCH_WRITE;
    extra += copy;

    // At most 2^32 + 2^31 in magnitude: exact in 64 bits.
    const int64_t moved = static_cast<int64_t>(source_pos) + seek;
    if (moved < 0 || moved > static_cast<int64_t>(source_length)) return UERR_PATCH_FORMAT;
    source_pos = static_cast<size_t>(moved);
  }

  // The last pieces may still sit in the stream's buffer; a disk that fills
  // up there would otherwise leave a short file reported as patched.
  if (fflush(out) != 0) return UERR_PATCH_WRITE;
  return 0;
}
