/*
 * Makes patches with patch_diff and patch_build and tests them in two ways. Applied with the
 * updater's own code, a patch must give back exactly the new bytes; for near matches its size
 * after bzip2 must also stay under a limit. make_patch joins the generator and the writer, and
 * both tests go through it.
 */
#include <gtest/gtest.h>

#include "tests/tools/patch_fixture.h"
#include "tools/patch_diff.h"
#include "tools/patch_writer.h"
#include "updatebase/errors.h"

namespace {

// The patch of old into new, through the generator and the writer.
Bytes make_patch(const Bytes& old_data, const Bytes& new_data) {
  PatchContents contents;
  std::string error;
  EXPECT_TRUE(patch_diff(old_data.data(), old_data.size(), new_data.data(), new_data.size(),
                         &contents, &error))
      << error;
  Bytes patch;
  EXPECT_TRUE(patch_build(old_data.data(), old_data.size(), contents, &patch, &error)) << error;
  return patch;
}

// The half-open range from..to, so slice(b, 0, 50000) holds 50000 bytes; to must not pass the end.
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

struct DiffCase {
  const char* what;
  Bytes old_data;
  Bytes new_data;
};

TEST(PatchDiff, PatchesReproduceTheNewFile) {
  const Bytes base = pattern_bytes(120000, 5, 3);
  Bytes one_byte = base;
  one_byte[60000] ^= 0x40;
  Bytes inserted = slice(base, 0, 50000);
  const Bytes middle = pattern_bytes(3000, 9);
  inserted.insert(inserted.end(), middle.begin(), middle.end());
  inserted.insert(inserted.end(), base.begin() + 50000, base.end());
  // The new file starts with old bytes 70000 to 119999 and then goes back to 0, so matches do not
  // run forward through the old file.
  Bytes rotated = slice(base, 70000, base.size());
  rotated.insert(rotated.end(), base.begin(), base.begin() + 70000);
  const DiffCase cases[] = {
      {"both empty", {}, {}},
      {"empty old", {}, base},
      {"empty new", base, {}},
      {"identical", base, base},
      {"old shorter", slice(base, 0, 80000), base},
      {"old longer", base, slice(base, 0, 80000)},
      {"one byte changed", base, one_byte},
      {"bytes inserted", base, inserted},
      {"halves swapped", base, rotated},
      {"unrelated", base, pattern_bytes(90000, 77)},
      {"single bytes", {7}, {8}},
  };
  ScratchDir dir;
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.what);
    int rv = -1;
    const Bytes result = apply(dir, c.old_data, make_patch(c.old_data, c.new_data), &rv);
    // Checked before the contents: where the new file is empty, a failed apply could return the
    // same empty bytes.
    ASSERT_EQ(rv, UERR_OK);
    EXPECT_EQ(result, c.new_data);
  }
}

TEST(PatchDiff, NearMatchesBecomeSmallPatches) {
  // Program files change like this: the same code with shifted addresses.
  const Bytes old_data = pattern_bytes(400000, 21, 2);
  Bytes shifted = old_data;
  // Changes bytes 0, 97, 194 and so on up to 399931, which is 4124 of 400000, so no unchanged run
  // is longer than 96 bytes. The cast wraps 255 to 0.
  for (size_t i = 0; i < shifted.size(); i += 97) {
    shifted[i] = static_cast<uint8_t>(shifted[i] + 1);
  }
  Bytes one_byte = old_data;
  one_byte[123456] ^= 1;
  const struct {
    const char* what;
    const Bytes& new_data;
    size_t limit;
  } cases[] = {
      {"one byte changed", one_byte, 1000},
      {"every 97th byte changed", shifted, bzip2(shifted).size() / 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The patch is compressed before it is measured, so that the second limit, a quarter of the
    // compressed new file, compares like with like.
    EXPECT_LT(bzip2(make_patch(old_data, c.new_data)).size(), c.limit);
  }
}

}  // namespace
