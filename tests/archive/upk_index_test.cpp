/*
 * Checks how an archive index is parsed, how names are looked up and how item bytes are read,
 * using upk_open, upk_find, upk_read_item and upk_hash directly. Most tests assemble an archive
 * byte by byte with the fixture helpers and pass it to UpkIndex::Open, which writes it to a
 * scratch file and keeps the handle in archive_ for TearDown to close. Tables of cases cover
 * malformed indexes and the limits of a read. Items found by upk_find are used only while the
 * archive is open.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "archive/upk.h"
#include "tests/archive/archive_fixture.h"
#include "tools/upk_writer.h"

namespace {

class UpkIndex : public ::testing::Test {
 protected:
  // Overwrites archive_ without closing it, so a test that calls this more than once must close
  // the earlier archive first. Returns null when the archive is refused.
  UpkArchive* Open(const Bytes& bytes) {
    path_ = dir_ / "a.upk";
    // An ASSERT would not compile here, because it returns without a value and this method has a
    // result.
    EXPECT_TRUE(write_file(path_, bytes));
    archive_ = upk_open(path_.c_str());
    return archive_;
  }
  // Also runs with a null archive_, after tests whose open was refused.
  void TearDown() override { upk_close(archive_); }

  ScratchDir dir_;
  std::string path_;
  UpkArchive* archive_ = nullptr;
};

struct MalformedCase {
  const char* what;
  Bytes bytes;
};

TEST_F(UpkIndex, EveryMalformationIsRejectedWithoutAMessage) {
  // 12 bytes of numbers, one of name and the NUL make 14, the shortest entry that is accepted. The
  // same entry with an empty name has 13 and is refused below.
  const Bytes one = index_entry(0, 0, 0644, "f");
  const MalformedCase cases[] = {
      {"empty file", {}},
      {"short magic", text("UP")},
      {"wrong magic", cat({text("UPK2"), be32(8), be32(one.size()), one})},
      {"lower-case magic", cat({text("upk1"), be32(8), be32(one.size()), one})},
      {"no index offset", text("UPK1")},
      {"index offset past the file", cat({text("UPK1"), be32(1000)})},
      {"index offset at 2^31", cat({text("UPK1"), be32(0x80000000u), be32(one.size()), one})},
      {"index offset near 2^32", cat({text("UPK1"), be32(0xfffffff8u), be32(one.size()), one})},
      {"index size missing", cat({text("UPK1"), be32(8)})},
      {"index size 0", archive_with_index({})},
      {"index shorter than its size",
       cat({text("UPK1"), be32(8), be32(one.size() + 1), one})},
      {"index size near 2^32", cat({text("UPK1"), be32(8), be32(0xffffffffu), one})},
      {"one byte after the last entry", archive_with_index(cat({one, Bytes{'x'}}))},
      {"13 bytes after the last entry",
       archive_with_index(cat({one, Bytes(13, 'x')}))},
      {"an entry shorter than 14 bytes", archive_with_index(index_entry(0, 0, 0, ""))},
      {"name without its NUL", archive_with_index(cat({be32(0), be32(0), be32(0), text("name")}))},
      {"second name runs off the index",
       archive_with_index(cat({one, be32(0), be32(0), be32(0), text("abc")}))},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    UpkArchive* archive = Open(c.bytes);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(archive, nullptr);
    EXPECT_EQ(err, "");
    upk_close(archive);
    // The archive was closed just above, so TearDown must not see the pointer again if a malformed
    // file was opened after all.
    archive_ = nullptr;
  }
}

TEST_F(UpkIndex, MissingFileIsTheOneFailureThatIsReported) {
  const std::string path = dir_ / "missing.upk";
  testing::internal::CaptureStderr();
  // Calls upk_open directly, as the Open helper would create the file first.
  EXPECT_EQ(upk_open(path.c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: could not open file in upk_open()\n" + path + ": " + strerror(ENOENT) + "\n");
}

TEST_F(UpkIndex, EntriesEndingExactlyAtTheIndexEndAreAllRead) {
  // Item data is never checked at open time, even when it lies past the file.
  ASSERT_NE(Open(archive_with_index(cat({index_entry(100, 7, 0755, "bin/tool"),
                                          index_entry(0xffffff00u, 0xffffffffu, 0, "far")}))),
            nullptr);
  const UpkItem* tool = upk_find(archive_, "bin/tool");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->offset, 100u);
  EXPECT_EQ(tool->length, 7u);
  EXPECT_EQ(tool->mode, 0755u);
  const UpkItem* far = upk_find(archive_, "far");
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->length, 0xffffffffu);
}

TEST_F(UpkIndex, IndexMayLieBeforeTheItemsAndBytesOutsideItemsAreIgnored) {
  // The index size field ends at 12 and the 14-byte entry at 26. Filling up to 30 leaves four
  // bytes that belong to nothing, and the item's three bytes follow at the offset given here.
  const Bytes index = index_entry(30, 3, 0600, "x");
  Bytes file = cat({text("UPK1"), be32(8), be32(index.size()), index});
  file.resize(30, 0xee);
  file.insert(file.end(), {'a', 'b', 'c'});
  ASSERT_NE(Open(file), nullptr);
  uint8_t buf[8];
  // The buffer has room for 8, but the count stops at the item's length.
  EXPECT_EQ(upk_read_item(archive_, upk_find(archive_, "x"), 0, buf, sizeof buf), 3);
  EXPECT_EQ(memcmp(buf, "abc", 3), 0);
}

TEST_F(UpkIndex, DuplicateNameFindsTheFirstListed) {
  // The offsets differ only to tell the entries apart: 1 means the first "dup" was found, 3 the
  // last.
  ASSERT_NE(Open(archive_with_index(cat({index_entry(1, 1, 0, "dup"), index_entry(2, 2, 0, "other"),
                                          index_entry(3, 3, 0, "dup")}))),
            nullptr);
  const UpkItem* item = upk_find(archive_, "dup");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->offset, 1u);
}

TEST_F(UpkIndex, NamesMatchExactly) {
  // The near misses are listed before the exact name, so a lookup that ignored case, a leading
  // "./" or a suffix would return offset 1, 2 or 3 instead of 4.
  ASSERT_NE(Open(archive_with_index(cat({index_entry(1, 0, 0, "Updatev3.manifest"),
                                          index_entry(2, 0, 0, "./updatev3.manifest"),
                                          index_entry(3, 0, 0, "updatev3.manifest.bak"),
                                          index_entry(4, 0, 0, "updatev3.manifest")}))),
            nullptr);
  const UpkItem* item = upk_find(archive_, "updatev3.manifest");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->offset, 4u);
  EXPECT_EQ(upk_find(archive_, "updatev3.manifes"), nullptr);
  EXPECT_EQ(upk_find(archive_, "UPDATEV3.MANIFEST"), nullptr);
  EXPECT_EQ(upk_find(archive_, ""), nullptr);
}

TEST_F(UpkIndex, NamesSharingABucketAreAllFoundInIndexOrder) {
  // Collect names of one bucket, and names of another bucket between them.
  std::vector<std::string> same;
  Bytes entries;
  // Runs until five names share the bucket of "file0", which is itself the first of them. Other
  // names are added only among the first 40, which is enough to mix the buckets without making the
  // index long.
  for (int i = 0; same.size() < 5; ++i) {
    const std::string name = "file" + std::to_string(i);
    const bool in_bucket = upk_hash(name.c_str()) == upk_hash("file0");
    if (in_bucket) {
      same.push_back(name);
    }
    if (in_bucket || i < 40) {
      entries = cat({entries, index_entry(static_cast<uint32_t>(i), 0, 0, name)});
    }
  }
  ASSERT_NE(Open(archive_with_index(entries)), nullptr);
  // Follows the chain itself, since upk_find alone would not show the order.
  const UpkItem* walk = archive_->buckets[upk_hash("file0")];
  for (const std::string& name : same) {
    ASSERT_NE(walk, nullptr);
    EXPECT_EQ(walk->name, name);
    EXPECT_EQ(upk_find(archive_, name.c_str()), walk);
    walk = walk->next;
  }
  // Every name that hashes to this bucket was recorded, so the chain must end after the fifth.
  EXPECT_EQ(walk, nullptr);
}

TEST(UpkHash, MultipliesBy37OverUnsignedBytesModulo256) {
  EXPECT_EQ(upk_hash(""), 0);
  EXPECT_EQ(upk_hash("a"), 97);
  // 97 * 37 + 98 = 3687, which leaves 103.
  EXPECT_EQ(upk_hash("ab"), (97 * 37 + 98) % 256);
  // Reducing at each step or only at the end gives the same value: 103 * 37 + 99 = 3910 and 3687 *
  // 37 + 99 = 136518 both leave 70.
  EXPECT_EQ(upk_hash("abc"), ((97 * 37 + 98) * 37 + 99) % 256);
  // Bytes above 0x7f count as 128..255, not as negative chars.
  EXPECT_EQ(upk_hash("\xff"), 255);
  EXPECT_EQ(upk_hash("\xc3\xa9"), (0xc3 * 37 + 0xa9) % 256);
}

struct ReadCase {
  const char* what;
  const char* item;
  int32_t position;
  int32_t capacity;
  // The number of bytes read, which may be less than the capacity; 0 when nothing is left, and -1
  // when the request is refused.
  int32_t result;
  const char* bytes;
};

TEST_F(UpkIndex, ReadItemStaysWithinTheItem) {
  // The index comes first so that the last item's data ends the file.
  auto make_index = [](uint32_t base) {
    // Offsets take four bytes whatever their value, so the index built with base 0 has its final
    // size. That is 16 + 18 + 31 + 24 = 89 bytes, which puts the data at 101 and the end of the
    // file at 111.
    return cat({index_entry(base, 10, 0, "ten"), index_entry(base + 10, 0, 0, "empty"),
                index_entry(base + 6, 100, 0, "runs past the file"),
                index_entry(0x7ffffff0u, 0x20, 0, "beyond 2^31")});
  };
  const uint32_t base = 12 + static_cast<uint32_t>(make_index(0).size());
  const Bytes index = make_index(base);
  const Bytes file = cat({text("UPK1"), be32(8), be32(index.size()), index, text("0123456789")});
  ASSERT_NE(Open(file), nullptr);

  // "runs past the file" starts at 107, so four bytes remain at position 0, and position 50 is
  // beyond the end. For "beyond 2^31", position 0x10 is inside the item, but 0x7ffffff0 + 0x10 =
  // 0x80000000 no longer fits a signed 32-bit offset.
  const ReadCase cases[] = {
      {"whole item", "ten", 0, 64, 10, "0123456789"},
      {"capacity limits the count", "ten", 2, 3, 3, "234"},
      {"only what remains", "ten", 7, 64, 3, "789"},
      {"at the end", "ten", 10, 64, 0, ""},
      {"past the end", "ten", 11, 64, -1, ""},
      {"negative position", "ten", -1, 64, -1, ""},
      {"negative capacity", "ten", 0, -5, -1, ""},
      {"zero capacity", "ten", 0, 0, 0, ""},
      {"empty item at 0", "empty", 0, 64, 0, ""},
      {"empty item at 1", "empty", 1, 64, -1, ""},
      {"short read where the file ends", "runs past the file", 0, 64, 4, "6789"},
      {"nothing left in the file", "runs past the file", 50, 64, 0, ""},
      {"position past 2^31", "beyond 2^31", 0x10, 64, -1, ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const UpkItem* item = upk_find(archive_, c.item);
    ASSERT_NE(item, nullptr);
    // Must be at least as large as the largest capacity in the table, 64.
    char buf[64] = {};
    ASSERT_EQ(upk_read_item(archive_, item, c.position, buf, c.capacity), c.result);
    // A result of -1 would turn into a huge length when converted to size_t, so refused reads
    // compare as empty.
    EXPECT_EQ(std::string(buf, c.result > 0 ? c.result : 0), c.bytes);
  }
}

TEST_F(UpkIndex, InterleavedReadsOfTwoItemsSeekAfresh) {
  UpkWriter writer;
  const std::string path = dir_ / "w.upk";
  ASSERT_TRUE(writer.Open(path.c_str()));
  ASSERT_TRUE(writer.AddStored("a", "AAAAAAAA", 8, 0644));
  ASSERT_TRUE(writer.AddStored("b", "BBBBBBBB", 8, 0600));
  ASSERT_TRUE(writer.Finish()) << writer.error();
  // Kept in archive_ so that TearDown closes it, although the writer made this file and not the
  // Open helper.
  archive_ = upk_open(path.c_str());
  ASSERT_NE(archive_, nullptr);
  const UpkItem* a = upk_find(archive_, "a");
  const UpkItem* b = upk_find(archive_, "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->mode, 0600u);
  std::string got;
  // Each item is read in two halves with the other item in between. A read that went on from the
  // last file position, rather than from the item's offset plus pos, would pick up the wrong
  // bytes.
  for (int32_t pos = 0; pos < 8; pos += 4) {
    char buf[4];
    ASSERT_EQ(upk_read_item(archive_, a, pos, buf, 4), 4);
    got.append(buf, 4);
    ASSERT_EQ(upk_read_item(archive_, b, pos, buf, 4), 4);
    got.append(buf, 4);
  }
  EXPECT_EQ(got, "AAAABBBBAAAABBBB");
}

}  // namespace
