/*
 * Builds binary patches from lists of entries, spoils some of them, and checks the codes and bytes
 * that read_patch_header and apply_patch give back. A patch is a 32-byte header followed by the
 * control, diff and extra blocks. Each 12-byte control entry holds how many source bytes to add to
 * diff bytes, how many extra bytes to copy, and a signed move of the source position. The
 * application tests hand the patch to patched(), which reads the header and then applies the rest.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/patch_writer.h"
#include "updatebase/byte_order.h"
#include "updatebase/errors.h"
#include "updater/crc.h"
#include "updater/patch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Header field offsets, for patches made wrong on purpose.
constexpr size_t kSourceLengthAt = 8;
constexpr size_t kDestinationLengthAt = 16;
constexpr size_t kControlLengthAt = 20;
constexpr size_t kDiffLengthAt = 24;
constexpr size_t kExtraLengthAt = 28;

Bytes build(const Bytes& source, const PatchContents& contents) {
  Bytes out;
  std::string error;
  // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failure the
  // test goes on.
  EXPECT_TRUE(patch_build(source.data(), source.size(), contents, &out, &error)) << error;
  return out;
}

// An unnamed file holding `bytes`, positioned at its start.
FILE* file_with(const Bytes& bytes) {
  FILE* f = tmpfile();
  if (!f) return nullptr;
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

Bytes read_all(FILE* f) {
  Bytes out;
  // Besides going back to the start, this makes the switch from writing to reading that stdio
  // requires on one stream.
  rewind(f);
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

struct Applied {
  // Kept if a file cannot be opened, so a failed setup is not taken for success, which is 0.
  int rv = -1;
  Bytes output;
};

// Reads the header and applies the patch as the updater does. `change`
// may alter the header between the two steps; the output goes to
// `out_path`, or to a temporary file whose bytes are returned.
Applied patched(const Bytes& patch, const Bytes& source,
                const std::function<void(PatchHeader*)>& change = {},
                const char* out_path = nullptr) {
  Applied result;
  FILE* in = file_with(patch);
  FILE* out = out_path ? fopen(out_path, "wb") : tmpfile();
  if (in && out) {
    PatchHeader header;
    result.rv = read_patch_header(in, &header);
    if (change) change(&header);
    // read_patch_header has left the stream at byte 32, where the blocks start. The source goes in
    // without a length: the bound for reading it comes from source_length in the header.
    if (result.rv == 0) result.rv = apply_patch(&header, in, source.data(), out);
    if (!out_path) result.output = read_all(out);
  }
  if (in) fclose(in);
  if (out) fclose(out);
  return result;
}

const Bytes kAlphabet = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};

// ---------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------

TEST(ReadPatchHeaderTest, ReadsTheFieldsInHostOrder) {
  PatchContents c{{{3, 2, -1}}, {0, 0, 0}, {'x', 'y'}};
  Bytes patch = build(kAlphabet, c);
  // Four different bytes, so a field left in file order would show as 0x04030201 on a
  // little-endian host.
  put_be32(patch.data() + kDestinationLengthAt, 0x01020304u);
  FILE* f = file_with(patch);
  ASSERT_NE(f, nullptr);
  PatchHeader h;
  ASSERT_EQ(read_patch_header(f, &h), 0);
  EXPECT_EQ(std::string(h.tag, 8), "OBDIFF10");
  EXPECT_EQ(h.source_length, 8u);
  EXPECT_EQ(h.source_crc, crc32_bzip2(kAlphabet.data(), kAlphabet.size()));
  EXPECT_EQ(h.destination_length, 0x01020304u);
  EXPECT_EQ(h.control_length, 12u);
  EXPECT_EQ(h.diff_length, 3u);
  EXPECT_EQ(h.extra_length, 2u);
  EXPECT_EQ(ftell(f), 32);
  fclose(f);
}

TEST(ReadPatchHeaderTest, Refusals) {
  const Bytes good = build(kAlphabet, PatchContents{{{8, 0, 0}}, Bytes(8, 0), {}});
  struct Case {
    const char* name;
    Bytes patch;
    int expected;
  };
  auto changed = [&good](size_t at, uint32_t value) {
    Bytes b = good;
    put_be32(b.data() + at, value);
    return b;
  };
  Bytes wrong_tag = good;
  wrong_tag[7] = '1';
  Bytes one_long = good;
  one_long.push_back(0);
  Bytes one_short = good;
  one_short.pop_back();
  // Blocks of 100 bytes announced, 99 present: a file of 131 bytes.
  Bytes hundred(131, 0);
  std::copy(good.begin(), good.begin() + 32, hundred.begin());
  put_be32(hundred.data() + kControlLengthAt, 12);
  put_be32(hundred.data() + kDiffLengthAt, 80);
  put_be32(hundred.data() + kExtraLengthAt, 8);
  // Lengths whose 32-bit sum wraps around to the real block size (20).
  Bytes wrapping = changed(kControlLengthAt, 12u + 0x80000000u);
  // 0x8000000c + 0x80000008 is 0x100000014, which cut to 32 bits is 0x14, the 20 bytes really
  // there; a 32-bit sum would accept this header.
  put_be32(wrapping.data() + kDiffLengthAt, 8u + 0x80000000u);

  const Case cases[] = {
      {"empty file", {}, UERR_READ},
      {"header cut short", Bytes(good.begin(), good.begin() + 31), UERR_READ},
      {"wrong tag", wrong_tag, UERR_PATCH_FORMAT},
      {"lower-case tag", changed(0, 0x6f626469), UERR_PATCH_FORMAT},
      {"one byte more than announced", one_long, UERR_PATCH_FORMAT},
      {"one byte less than announced", one_short, UERR_PATCH_FORMAT},
      {"100 bytes of blocks in 131", hundred, UERR_PATCH_FORMAT},
      {"lengths that wrap around 2^32", wrapping, UERR_PATCH_FORMAT},
      {"extra length near 2^32", changed(kExtraLengthAt, 0xffffffffu), UERR_PATCH_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = file_with(c.patch);
    ASSERT_NE(f, nullptr);
    PatchHeader h;
    EXPECT_EQ(read_patch_header(f, &h), c.expected);
    fclose(f);
  }
}

// ---------------------------------------------------------------------------
// Application
// ---------------------------------------------------------------------------

TEST(ApplyPatchTest, ProducesWhatTheEntriesSay) {
  struct Case {
    const char* name;
    Bytes source;
    PatchContents contents;
    Bytes expected;
  };
  // First case: 4 + 255 is 259, stored as 3. Second: A, B, x, y, then the position moves from 2 to
  // 6 for G and H, and from 8 back to 0 for A, before the final !. Third: 4 - 3 puts the position
  // on B, and adding 1 turns B, C, D into C, D, E. Position 8 is allowed as long as nothing is
  // read there, and unused diff or extra bytes are no error.
  const Case cases[] = {
      {"sums modulo 256", {1, 2, 3, 4}, {{{4, 0, 0}}, {1, 1, 1, 255}, {}}, {2, 3, 4, 3}},
      {"copy, skip ahead, then seek back to the start",
       kAlphabet,
       {{{2, 2, 4}, {2, 0, -8}, {1, 1, 0}}, Bytes(5, 0), {'x', 'y', '!'}},
       {'A', 'B', 'x', 'y', 'G', 'H', 'A', '!'}},
      {"a negative seek into the middle",
       kAlphabet,
       {{{4, 0, -3}, {3, 0, 0}}, {0, 0, 0, 0, 1, 1, 1}, {}},
       {'A', 'B', 'C', 'D', 'C', 'D', 'E'}},
      {"seek to just past the last byte", kAlphabet, {{{0, 0, 8}, {0, 1, -8}}, {}, {'z'}}, {'z'}},
      {"empty counts", kAlphabet, {{{0, 0, 0}, {0, 0, 0}}, {}, {}}, {}},
      {"empty source, extra bytes only", {}, {{{0, 3, 0}}, {}, {'n', 'e', 'w'}}, {'n', 'e', 'w'}},
      {"blocks not used up", kAlphabet, {{{1, 0, 0}}, {0, 9, 9}, {'u'}}, {'A'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Applied a = patched(build(c.source, c.contents), c.source);
    EXPECT_EQ(a.rv, 0);
    EXPECT_EQ(a.output, c.expected);
  }
}

TEST(ApplyPatchTest, DestinationLengthIsOnlyAHint) {
  const PatchContents c{{{8, 1, 0}}, Bytes(8, 1), {'!'}};
  const Bytes expected = {'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', '!'};
  // The output is 9 bytes, so these hints are too small or too large; none may cut the output, pad
  // it or make the patch fail.
  for (uint32_t hint : {0u, 3u, 1000u, 0xffffffffu}) {
    SCOPED_TRACE(hint);
    Bytes patch = build(kAlphabet, c);
    put_be32(patch.data() + kDestinationLengthAt, hint);
    const Applied a = patched(patch, kAlphabet);
    EXPECT_EQ(a.rv, 0);
    EXPECT_EQ(a.output, expected);
  }
}

TEST(ApplyPatchTest, RefusesEntriesOutsideTheirBounds) {
  struct Case {
    const char* name;
    PatchContents contents;
  };
  // The source has 8 bytes. After a move to 5, adding 4 would need 9; 2 - 3 is before the start; 9
  // is one past the last position allowed. An empty control block is refused too, though an entry
  // with counts of 0 is accepted above.
  const Case cases[] = {
      {"add reads past the source", {{{9, 0, 0}}, Bytes(9, 0), {}}},
      {"add reads past the source after a seek", {{{0, 0, 5}, {4, 0, 0}}, Bytes(4, 0), {}}},
      {"add reads past the diff block", {{{4, 0, 0}}, Bytes(3, 0), {}}},
      {"copy reads past the extra block", {{{0, 3, 0}}, {}, {'a', 'b'}}},
      {"seek before the first byte", {{{2, 0, -3}}, Bytes(2, 0), {}}},
      {"seek beyond the end", {{{0, 0, 9}}, {}, {}}},
      {"most negative seek", {{{8, 0, INT32_MIN}}, Bytes(8, 0), {}}},
      {"largest seek", {{{0, 0, INT32_MAX}}, {}, {}}},
      {"empty control block", {{}, {}, {'a'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patched(build(kAlphabet, c.contents), kAlphabet).rv, UERR_PATCH_FORMAT);
  }
}

// Counts whose sum with the position passed wraps around to a small number
// on a 32-bit target. The writer cannot express them (its destination length
// would not fit), so the entry is changed after the patch is built.
TEST(ApplyPatchTest, RefusesCountsThatWrapAround) {
  struct Case {
    const char* name;
    PatchContents contents;
    size_t field;  // offset of the count within the second entry
  };
  const Case cases[] = {
      {"add", {{{1, 0, 0}, {0, 0, 0}}, Bytes(8, 0), {}}, 0},
      {"copy", {{{0, 1, 0}, {0, 0, 0}}, {}, {'a', 'b'}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes patch = build(kAlphabet, c.contents);
    // The second entry starts after the header and one 12-byte entry. The first has already used
    // one byte, so 1 + 0xffffffff is 0 in 32 bits and would pass a check of the sum against the
    // length.
    put_be32(patch.data() + 32 + 12 + c.field, 0xffffffffu);
    EXPECT_EQ(patched(patch, kAlphabet).rv, UERR_PATCH_FORMAT);
  }
}

TEST(ApplyPatchTest, RefusesARaggedControlBlock) {
  // One stray byte after a whole entry, announced as part of the control block.
  Bytes patch = build(kAlphabet, PatchContents{{{1, 0, 0}}, {0}, {}});
  patch.insert(patch.begin() + 32 + 12, 0);
  // The byte is both inserted and announced, so the file size still matches the header; what is
  // left to refuse is a length of 13, no multiple of 12.
  put_be32(patch.data() + kControlLengthAt, 13);
  EXPECT_EQ(patched(patch, kAlphabet).rv, UERR_PATCH_FORMAT);
}

TEST(ApplyPatchTest, BlocksShorterThanAnnounced) {
  const Bytes patch = build(kAlphabet, PatchContents{{{2, 0, 0}}, {0, 0}, {}});
  // Raised after the header was read, because read_patch_header refuses lengths that do not match
  // the file size. The diff block then claims 3 bytes where 2 are left.
  const auto longer_diff = [](PatchHeader* h) { h->diff_length += 1; };
  EXPECT_EQ(patched(patch, kAlphabet, longer_diff).rv, UERR_READ);
}

TEST(ApplyPatchTest, BlocksThatCannotBeAllocated) {
  const Bytes patch = build(kAlphabet, PatchContents{{{2, 0, 0}}, {0, 0}, {}});
  const auto huge = [](PatchHeader* h) {
    h->control_length = h->diff_length = h->extra_length = 0xfffffff0u;
  };
  if (sizeof(size_t) == 4) {
    // Nearly 12 GiB cannot even be addressed here.
    EXPECT_EQ(patched(patch, kAlphabet, huge).rv, UERR_PATCH_MEM);
    return;
  }
  // Here it can: a child process with a 1 GiB address-space limit refuses it.
  const auto limited = [&] {
    rlimit limit;
    // An ordinary process cannot raise its hard limit again, so this belongs in the child that
    // EXPECT_EXIT starts, which hands its result back as the exit code.
    limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
    setrlimit(RLIMIT_AS, &limit);
    return patched(patch, kAlphabet, huge).rv;
  };
  EXPECT_EXIT(exit(limited()), ::testing::ExitedWithCode(UERR_PATCH_MEM), "");
}

TEST(ApplyPatchTest, ReportsAnOutputThatCannotBeWritten) {
  // Small output waits in the stream until the end; large output fails on
  // the way. Both must end in the write error, not in success.
  for (size_t size : {size_t{16}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const Bytes source(size, 7);
    const Bytes patch = build(source, PatchContents{{{static_cast<uint32_t>(size), 0, 0}},
                                                    Bytes(size, 1), {}});
    // /dev/full opens normally and fails on writing. patched() ignores what fclose returns, so
    // apply_patch has to flush the output itself to report the small case.
    EXPECT_EQ(patched(patch, source, {}, "/dev/full").rv, UERR_PATCH_WRITE);
  }
}

}  // namespace
