/*
 * Compares the bytes that the patch and archive writers put out with layouts written by hand, or
 * unpacks them again with libbz2. The patch tests take the patch built in memory as the reference
 * for its file form and its packed form. The archive tests take a writer through Open, the Add
 * calls and Finish, in that order, and read the finished file back from a scratch directory.
 * Refusals are tested for both writers, in several cases with a look at the error text.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "tests/archive/archive_fixture.h"
#include "tools/patch_writer.h"
#include "tools/upk_writer.h"

namespace {

TEST(PatchBuild, LaysOutHeaderAndBlocksBigEndian) {
  const Bytes source = {1, 2, 3, 4};
  PatchContents contents;
  // The entries must agree with the blocks: the first numbers add up to the diff size, 4 + 1 = 5,
  // and the second ones to the extra size, 0 + 2 = 2. Together they give the destination length,
  // 7.
  contents.control = {{4, 0, 0}, {1, 2, -3}};
  contents.diff = {1, 1, 1, 255, 9};
  contents.extra = {0xaa, 0xbb};
  Bytes patch;
  std::string error;
  ASSERT_TRUE(patch_build(source.data(), source.size(), contents, &patch, &error)) << error;
  // After the destination length come the byte sizes of the control, diff and extra blocks, in the
  // order in which the blocks follow. Two entries of three 32-bit numbers make 24 bytes, and the
  // -3 is stored as two's complement, 0xfffffffd.
  const Bytes expected = cat({
      text("OBDIFF10"), be32(4), be32(0x86c8c832u),
      be32(7),  // destination length: 4 + 1 + 2
      be32(24), be32(5), be32(2),
      be32(4), be32(0), be32(0),
      be32(1), be32(2), be32(0xfffffffdu),
      Bytes{1, 1, 1, 255, 9}, Bytes{0xaa, 0xbb},
  });
  EXPECT_EQ(patch, expected);
}

TEST(PatchBuild, WritesTheSameBytesToAFile) {
  ScratchDir dir;
  const Bytes source = text("old contents");
  PatchContents contents;
  // This entry takes nothing from the diff block and three bytes from the extra block, so the diff
  // block stays empty.
  contents.control = {{0, 3, 0}};
  contents.extra = text("new");
  Bytes in_memory;
  std::string error;
  ASSERT_TRUE(patch_build(source.data(), source.size(), contents, &in_memory, &error));
  ASSERT_TRUE(patch_write_file((dir / "p").c_str(), source.data(), source.size(), contents, &error))
      << error;
  EXPECT_EQ(read_file(dir / "p"), in_memory);
  // The parent directory does not exist, so the file cannot be created; the failure has to come
  // with a text.
  EXPECT_FALSE(patch_write_file((dir / "missing/p").c_str(), source.data(), source.size(),
                                contents, &error));
  EXPECT_NE(error, "");
}

TEST(PatchCompress, GivesOneBzip2StreamOfThePatch) {
  const Bytes source = pattern_bytes(50000, 3, 2);
  // As above, the blocks match their entries: 40000 + 100 diff bytes and 2 extra bytes in the
  // first case. The others leave one or both of the data blocks empty.
  const struct {
    const char* what;
    PatchContents contents;
  } cases[] = {
      {"all blocks", {{{40000, 2, -100}, {100, 0, 0}}, pattern_bytes(40100, 4, 8), {1, 2}}},
      {"empty diff block", {{{0, 3, 0}}, {}, {7, 8, 9}}},
      {"only control", {{{0, 0, 0}}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes patch, packed;
    std::string error;
    ASSERT_TRUE(patch_build(source.data(), source.size(), c.contents, &patch, &error));
    ASSERT_TRUE(patch_compress(patch, &packed));
    // The spare byte exposes output that is too long: one byte more changes out_len, and more than
    // that makes the call fail for lack of room.
    Bytes out(patch.size() + 1);
    unsigned out_len = static_cast<unsigned>(out.size());
    // This call stops at the end of the first stream, so a patch spread over several streams would
    // come back short and fail the comparison.
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &out_len,
                                         reinterpret_cast<char*>(packed.data()),
                                         static_cast<unsigned>(packed.size()), 0, 0),
              BZ_OK);
    out.resize(out_len);
    EXPECT_EQ(out, patch);
  }
  Bytes packed;
  // Nine bytes cannot hold the 32-byte header, which is an 8-byte tag and six 32-bit numbers.
  EXPECT_FALSE(patch_compress(text("too short"), &packed));
}

TEST(UpkWriter, StoredItemsAndIndexHaveTheDocumentedLayout) {
  ScratchDir dir;
  UpkWriter w;
  ASSERT_TRUE(w.Open((dir / "a.upk").c_str()));
  ASSERT_TRUE(w.AddStored("ab", "xyz", 3, 0755));
  ASSERT_TRUE(w.AddStored("c/d", "", 0, 0600));
  ASSERT_TRUE(w.Finish()) << w.error();
  // The number after the tag is the offset of the index, 4 + 4 + 3 = 11. The index starts with its
  // own size, then has 12 bytes of numbers per item (offset, length, mode) and the name with a
  // closing zero. The empty second item gets offset 8 + 3 = 11, the same as the index, and length
  // 0.
  const Bytes expected = cat({
      text("UPK1"), be32(11), text("xyz"),
      be32(12 + 3 + 12 + 4),
      be32(8), be32(3), be32(0755), text("ab"), Bytes{0},
      be32(11), be32(0), be32(0600), text("c/d"), Bytes{0},
  });
  EXPECT_EQ(read_file(dir / "a.upk"), expected);
}

TEST(UpkWriter, CompressedItemsAreSingleStandardBzip2Streams) {
  ScratchDir dir;
  const Bytes data = pattern_bytes(300000, 11, 4);
  ASSERT_TRUE(write_file(dir / "src", data));
  UpkWriter w;
  ASSERT_TRUE(w.Open((dir / "a.upk").c_str()));
  ASSERT_TRUE(w.AddItem("mem", data.data(), data.size(), 0644));
  ASSERT_TRUE(w.AddFile("file", (dir / "src").c_str(), 0644));
  ASSERT_TRUE(w.Finish()) << w.error();
  const Bytes archive = read_file(dir / "a.upk");
  // The index offset stands right after the 4-byte tag. In the index, the first item's length
  // comes after the 4-byte index size and the 4-byte item offset, hence + 4 + 4 below.
  const uint32_t index = get_be32(&archive[4]);
  // Both items were compressed the same way, so their bytes are identical.
  const uint32_t first_len = get_be32(&archive[index + 4 + 4]);
  // The two items fill the space between the 8-byte header and the index without a gap.
  ASSERT_EQ(8 + 2 * first_len, index);
  EXPECT_TRUE(std::equal(archive.begin() + 8, archive.begin() + 8 + first_len,
                         archive.begin() + 8 + first_len));
  Bytes out(data.size() + 1);
  unsigned out_len = static_cast<unsigned>(out.size());
  // Unpacking the first item is enough, since the second was just shown to have the same bytes.
  Bytes packed(archive.begin() + 8, archive.begin() + 8 + first_len);
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &out_len,
                                       reinterpret_cast<char*>(packed.data()), first_len, 0, 0),
            BZ_OK);
  out.resize(out_len);
  EXPECT_EQ(out, data);
}

TEST(UpkWriter, RefusesWhatTheReaderCouldNotRead) {
  ScratchDir dir;
  {
    UpkWriter w;
    ASSERT_TRUE(w.Open((dir / "empty.upk").c_str()));
    // An archive without items is an error, even though it was opened without trouble.
    EXPECT_FALSE(w.Finish());
    EXPECT_NE(w.error(), "");
  }
  {
    UpkWriter w;
    ASSERT_TRUE(w.Open((dir / "noname.upk").c_str()));
    EXPECT_FALSE(w.AddItem("", "x", 1, 0644));
    // The first failure sticks: the archive cannot be finished after it.
    EXPECT_FALSE(w.AddItem("x", "x", 1, 0644));
    EXPECT_FALSE(w.Finish());
  }
  {
    UpkWriter w;
    ASSERT_TRUE(w.Open((dir / "nofile.upk").c_str()));
    EXPECT_FALSE(w.AddFile("x", (dir / "absent").c_str(), 0644));
    // The error has to name the file on disk that could not be read, not just the item.
    EXPECT_NE(w.error().find(dir / "absent"), std::string::npos);
  }
  UpkWriter w;
  EXPECT_FALSE(w.Open((dir / "no/such/dir.upk").c_str()));
  // A writer whose Open failed takes no items.
  EXPECT_FALSE(w.AddItem("x", "x", 1, 0644));
}

}  // namespace
