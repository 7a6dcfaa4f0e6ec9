// OBDIFF10 writer: header, control entries, diff and extra blocks.
#include "tools/patch_writer.h"

#include <bzlib.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "updatebase/byte_order.h"
#include "updater/crc.h"

// Serialises a PatchContents into the big-endian OBDIFF10 layout, then saves or compresses it.
// patch_build first checks that the lengths fit 32 bits, then fills the 32-byte header and appends
// the control, diff and extra blocks in that order with nothing between them. patch_write_file
// builds in memory before it opens the path, so a refused patch creates no file. patch_compress
// takes finished patch bytes and finds the block borders again from the lengths in the header.
bool patch_build(const uint8_t* source, size_t source_size, const PatchContents& contents,
                 std::vector<uint8_t>* out, std::string* error) {
  // Totals are summed in 64 bits so that an oversized one reaches the check below instead of
  // wrapping. Entries of add 100, copy 20 and add 50, copy 0 give control_size 24 and dest_length
  // 170.
  const uint64_t control_size = uint64_t{contents.control.size()} * kPatchControlSize;
  uint64_t dest_length = 0;
  for (const PatchControl& c : contents.control) {
    dest_length += uint64_t{c.add} + c.copy;
  }
  const uint64_t limits[] = {source_size, dest_length, control_size, contents.diff.size(),
                             contents.extra.size()};
  for (uint64_t v : limits) {
    if (v > UINT32_MAX) {
      *error = "patch too large for 32-bit lengths";
      return false;
    }
  }

  out->assign(kPatchHeaderSize, 0);
  uint8_t* h = out->data();
  memcpy(h, kPatchTag, sizeof kPatchTag);
  put_be32(h + 8, static_cast<uint32_t>(source_size));
  put_be32(h + 12, crc32_bzip2(source, source_size));
  put_be32(h + 16, static_cast<uint32_t>(dest_length));
  put_be32(h + 20, static_cast<uint32_t>(control_size));
  put_be32(h + 24, static_cast<uint32_t>(contents.diff.size()));
  put_be32(h + 28, static_cast<uint32_t>(contents.extra.size()));

  out->reserve(kPatchHeaderSize + control_size + contents.diff.size() + contents.extra.size());
  for (const PatchControl& c : contents.control) {
    uint8_t entry[kPatchControlSize];
    put_be32(entry, c.add);
    put_be32(entry + 4, c.copy);
    // A negative seek is stored as its two's complement: -1 becomes the bytes FF FF FF FF.
    put_be32(entry + 8, static_cast<uint32_t>(c.seek));
    out->insert(out->end(), entry, entry + sizeof entry);
  }
  out->insert(out->end(), contents.diff.begin(), contents.diff.end());
  out->insert(out->end(), contents.extra.begin(), contents.extra.end());
  return true;
}

bool patch_write_file(const char* path, const uint8_t* source, size_t source_size,
                      const PatchContents& contents, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!patch_build(source, source_size, contents, &bytes, error)) {
    return false;
  }
  FILE* fp = fopen(path, "wb");
  if (fp == nullptr) {
    *error = std::string("cannot create: ") + strerror(errno);
    return false;
  }
  const bool written = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  // Saved because fclose may change errno. A failing fclose counts as a write error too, since
  // buffered bytes may reach the file only then.
  const int write_errno = errno;
  if (fclose(fp) != 0 || !written) {
    *error = std::string("write failed: ") + strerror(written ? errno : write_errno);
    return false;
  }
  return true;
}

bool patch_compress(const std::vector<uint8_t>& patch, std::vector<uint8_t>* out) {
  if (patch.size() < kPatchHeaderSize || patch.size() > UINT32_MAX) {
    return false;
  }
  const uint64_t control_end = kPatchHeaderSize + uint64_t{get_be32(&patch[20])};
  const uint64_t diff_end = control_end + get_be32(&patch[24]);
  if (diff_end > patch.size()) {
    return false;
  }
  bz_stream bz;
  memset(&bz, 0, sizeof bz);
  if (BZ2_bzCompressInit(&bz, 9, 0, 0) != BZ_OK) {
    return false;
  }
  // libbz2's bound for one stream, plus a block trailer per flush.
  out->resize(patch.size() + patch.size() / 100 + 600 + 2 * 64);
  bz.next_out = reinterpret_cast<char*>(out->data());
  bz.avail_out = static_cast<unsigned>(out->size());
  // Each pass feeds one range: header with control, then diff, then extra. With 24 control bytes
  // and 10 diff bytes the ends are 56, 66 and the patch size.
  const uint64_t ends[] = {control_end, diff_end, patch.size()};
  uint64_t start = 0;
  bool ok = true;
  for (size_t i = 0; i < 3 && ok; ++i) {
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(patch.data() + start));
    bz.avail_in = static_cast<unsigned>(ends[i] - start);
    const int action = i < 2 ? BZ_FLUSH : BZ_FINISH;
    const int busy = i < 2 ? BZ_FLUSH_OK : BZ_FINISH_OK;
    int rv;
    // A flush or finish may take several calls. If the output buffer fills first, the loop leaves
    // with the busy code, which the next test counts as failure.
    do {
      rv = BZ2_bzCompress(&bz, action);
    } while (rv == busy && bz.avail_out > 0);
    ok = rv == (i < 2 ? BZ_RUN_OK : BZ_STREAM_END);
    start = ends[i];
  }
  out->resize(ok ? out->size() - bz.avail_out : 0);
  BZ2_bzCompressEnd(&bz);
  return ok;
}
