/*
 * Runs ArchiveReader against an archive that the fixture writes afresh for each test, and compares
 * the extracted bytes, file modes and result codes. Extract::SetUp fills it with items that the
 * writer compresses itself (AddItem) and with raw bytes stored as given (AddStored), which is how
 * cut and corrupted streams get in. ExtractLowMemory adds a second reader whose allocations go
 * through flaky_malloc, steered by globals that a test sets before it calls Open. The last test
 * damages copies of a small archive and accepts only a fixed set of codes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/archive_reader.h"
#include "tests/archive/archive_fixture.h"
#include "tools/upk_writer.h"
#include "updatebase/errors.h"

namespace {

// n must not exceed b.size(), because the end iterator is formed without a check.
Bytes first(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

// Keeps the permission bits and drops the file type that st_mode also carries. A failed stat gives
// 0, which matches no mode expected here, so a missing file shows up as a mismatch.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Contents of the fixture archive, by item name.
const Bytes kManifest = text("type \"partial\"\nadd \"bin/tool\"\n");
// Several times the 256 KiB output buffer, so extraction takes many steps.
const Bytes kLarge = pattern_bytes(1500000, 7, 5);
// Incompressible: the compressed form is larger than the input buffer too.
const Bytes kNoise = pattern_bytes(400000, 3);

class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The creation mask is fixed so that the expected modes do not depend on the environment:
    // 0644, 0755 and 0600 all pass through 022 unchanged.
    old_umask_ = umask(022);
    archive_ = dir_ / "update.upk";
    UpkWriter w;
    const Bytes packed = bzip2(kManifest);
    ASSERT_FALSE(packed.empty());
    Bytes trailing = packed;
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
    ASSERT_TRUE(w.Open(archive_.c_str()));
    ASSERT_TRUE(w.AddItem("updatev3.manifest", kManifest.data(), kManifest.size(), 0644));
    ASSERT_TRUE(w.AddItem("bin/tool", kLarge.data(), kLarge.size(), 0755));
    ASSERT_TRUE(w.AddItem("noise", kNoise.data(), kNoise.size(), 0600));
    // Compressing no data still gives a valid bzip2 stream, so this item extracts to an empty
    // file. The stored "zero-length" item below has no stream at all and is an error.
    ASSERT_TRUE(w.AddItem("empty-file", "", 0, 0644));
    ASSERT_TRUE(w.AddStored("zero-length", "", 0, 0644));
    ASSERT_TRUE(w.AddStored("not-bzip2", "plain text, not compressed", 26, 0644));
    ASSERT_TRUE(w.AddStored("cut-at-2", packed.data(), 2, 0644));
    // 14 bytes cover the 4-byte stream header, the 6-byte block mark and the block's 4-byte
    // checksum, so the input stops just before the block's contents.
    ASSERT_TRUE(w.AddStored("cut-at-header", packed.data(), 14, 0644));
    ASSERT_TRUE(w.AddStored("cut-in-half", packed.data(), packed.size() / 2, 0644));
    ASSERT_TRUE(w.AddStored("cut-by-1", packed.data(), packed.size() - 1, 0644));
    ASSERT_TRUE(w.AddStored("corrupt", corrupt(packed).data(), packed.size(), 0644));
    ASSERT_TRUE(w.AddStored("trailing-bytes", trailing.data(), trailing.size(), 0644));
    // At level 9 a bzip2 block holds at most 900,000 bytes, so these 1,500,000 need more than one.
    // Dropping the last 100 bytes makes the stream fail late, after an earlier block could already
    // be written out.
    const Bytes large_packed = bzip2(kLarge);
    ASSERT_TRUE(w.AddStored("large-cut", large_packed.data(), large_packed.size() - 100, 0644));
    ASSERT_TRUE(w.Finish()) << w.error();
  }
  // The mask belongs to the whole process, so it is put back even for tests that change it again.
  void TearDown() override { umask(old_umask_); }

  static Bytes corrupt(Bytes b) {
    b[b.size() / 2] ^= 0x55;
    return b;
  }

  // Declared first and therefore destroyed last, so the directory object outlives the reader that
  // has a file in it open.
  ScratchDir dir_;
  std::string archive_;
  mode_t old_umask_ = 0;
  ArchiveReader reader_;
};

TEST_F(Extract, ItemsComeOutWithTheirContentsAndModes) {
  ASSERT_EQ(reader_.Open(archive_.c_str()), UERR_OK);
  const struct {
    const char* name;
    // The Bytes() given for "empty-file" is a temporary. Brace initialization of an aggregate
    // extends its life to that of the array; a constructor taking the reference would leave it
    // dangling.
    const Bytes& contents;
    mode_t mode;
  } cases[] = {
      {"updatev3.manifest", kManifest, 0644},
      {"bin/tool", kLarge, 0755},
      {"noise", kNoise, 0600},
      {"empty-file", Bytes(), 0644},
      {"trailing-bytes", kManifest, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir_ / "out";
    // An existing file keeps its mode, so without the unlink the 0644 of the first case would
    // stick and "bin/tool" would not come out as 0755.
    unlink(dest.c_str());
    ASSERT_EQ(reader_.ExtractItem(c.name, dest.c_str()), UERR_OK);
    EXPECT_EQ(read_file(dest), c.contents);
    EXPECT_EQ(mode_of(dest), c.mode);
  }
}

TEST_F(Extract, UmaskAppliesToANewFile) {
  // Replaces the 022 set by SetUp. The item's 0755 loses all group and other bits under 077, which
  // leaves 0700.
  umask(077);
  ASSERT_EQ(reader_.Open(archive_.c_str()), UERR_OK);
  const std::string dest = dir_ / "tool";
  ASSERT_EQ(reader_.ExtractItem("bin/tool", dest.c_str()), UERR_OK);
  EXPECT_EQ(mode_of(dest), 0700u);
}

TEST_F(Extract, ExistingDestinationKeepsItsModeAndGetsOnlyTheNewContents) {
  const std::string dest = dir_ / "manifest";
  // The file holds 100,000 bytes, then 1,500,000, then 30. The last step is the one that would
  // show a leftover tail if the destination were not truncated.
  ASSERT_TRUE(write_file(dest, pattern_bytes(100000, 1)));
  ASSERT_EQ(chmod(dest.c_str(), 0600), 0);
  ASSERT_EQ(reader_.Open(archive_.c_str()), UERR_OK);
  ASSERT_EQ(reader_.ExtractItem("bin/tool", dest.c_str()), UERR_OK);
  EXPECT_EQ(mode_of(dest), 0600u);
  EXPECT_EQ(read_file(dest), kLarge);
  ASSERT_EQ(reader_.ExtractItem("updatev3.manifest", dest.c_str()), UERR_OK);
  EXPECT_EQ(read_file(dest), kManifest);
}

TEST_F(Extract, FailuresReturnTheirCodes) {
  ASSERT_EQ(reader_.Open(archive_.c_str()), UERR_OK);
  const struct {
    const char* name;
    const char* dest;
    int result;
    // Tells whether the destination exists afterwards. An unknown name is refused before the
    // destination is opened, while bad item data is noticed only once the file has been created.
    bool file_created;
  } cases[] = {
      {"missing", "out", UERR_READ, false},
      {"Updatev3.manifest", "out", UERR_READ, false},
      {"zero-length", "out", UERR_ARCHIVE, true},
      {"not-bzip2", "out", UERR_BZIP, true},
      {"corrupt", "out", UERR_BZIP, true},
      {"cut-at-2", "out", UERR_BZIP, true},
      {"cut-at-header", "out", UERR_BZIP, true},
      {"cut-in-half", "out", UERR_BZIP, true},
      {"cut-by-1", "out", UERR_BZIP, true},
      {"large-cut", "out", UERR_BZIP, true},
      {"updatev3.manifest", "no/such/dir/out", UERR_WRITE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir_ / c.dest;
    // Removes what the previous case left, so that the existence check below speaks for this case
    // alone.
    unlink(dest.c_str());
    EXPECT_EQ(reader_.ExtractItem(c.name, dest.c_str()), c.result);
    EXPECT_EQ(access(dest.c_str(), F_OK) == 0, c.file_created);
  }
  // A zero-length item leaves its destination created and empty.
  ASSERT_EQ(reader_.ExtractItem("zero-length", (dir_ / "z").c_str()), UERR_ARCHIVE);
  EXPECT_TRUE(read_file(dir_ / "z").empty());
}

TEST_F(Extract, ItemDataBeyondTheFileIsAReadError) {
  const Bytes packed = bzip2(kNoise);
  ASSERT_FALSE(packed.empty());
  const uint32_t size = static_cast<uint32_t>(packed.size());
  // The offset field has a fixed width, so an entry with offset 0 is enough to measure the index:
  // 12 + 3 + 1 = 16 bytes for "big", which puts the data at 28. The entry promises size bytes, but
  // only half of them follow.
  const Bytes index = index_entry(data_offset(index_entry(0, size, 0644, "big")), size, 0644, "big");
  const std::string path = dir_ / "short.upk";
  ASSERT_TRUE(write_file(path, archive_with_index(index, first(packed, size / 2))));
  ASSERT_EQ(reader_.Open(path.c_str()), UERR_OK);
  EXPECT_EQ(reader_.ExtractItem("big", (dir_ / "out").c_str()), UERR_READ);
}

TEST_F(Extract, ToStreamAppendsAtTheStreamPositionAndLeavesItOpen) {
  ASSERT_EQ(reader_.Open(archive_.c_str()), UERR_OK);
  const std::string dest = dir_ / "stream";
  FILE* fp = fopen(dest.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fputs("head:", fp);
  EXPECT_EQ(reader_.ExtractItemToStream("updatev3.manifest", fp), UERR_OK);
  EXPECT_EQ(reader_.ExtractItemToStream("bin/tool", fp), UERR_OK);
  // 5 + 30 + 1,500,000 = 1,500,035, which shows that both items were appended and neither call
  // moved back to the start.
  EXPECT_EQ(ftell(fp), static_cast<long>(5 + kManifest.size() + kLarge.size()));
  // A failed lookup must write nothing; the comparison of the whole file at the end would show any
  // stray bytes.
  EXPECT_EQ(reader_.ExtractItemToStream("absent", fp), UERR_READ);
  ASSERT_EQ(fclose(fp), 0);
  Bytes expected = text("head:");
  expected.insert(expected.end(), kManifest.begin(), kManifest.end());
  expected.insert(expected.end(), kLarge.begin(), kLarge.end());
  EXPECT_EQ(read_file(dest), expected);
}

TEST_F(Extract, AFullDeviceIsAnExtractWriteError) {
  ASSERT_EQ(reader_.Open(archive_.c_str()), UERR_OK);
  // Large output fails in the write itself, small output when it is flushed.
  for (const char* name : {"bin/tool", "updatev3.manifest"}) {
    SCOPED_TRACE(name);
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(reader_.ExtractItemToStream(name, full), UERR_EXTRACT_WRITE);
    // The result is not checked, since a stream on this device may still hold data that cannot be
    // written.
    fclose(full);
    if (access("/dev/full", W_OK) == 0) {
      EXPECT_EQ(reader_.ExtractItem(name, "/dev/full"), UERR_EXTRACT_WRITE);
    }
  }
}

TEST_F(Extract, OpenFailuresAndUseWithoutAnArchive) {
  // No Open has been called yet, and the Close that follows must also cope with a reader that
  // holds no archive.
  EXPECT_EQ(reader_.ExtractItem("updatev3.manifest", (dir_ / "out").c_str()), UERR_READ);
  reader_.Close();
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader_.Open((dir_ / "absent.upk").c_str()), UERR_READ);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(write_file(dir_ / "bad.upk", text("UPK2 not an archive")));
  EXPECT_EQ(reader_.Open((dir_ / "bad.upk").c_str()), UERR_READ);
  // The failed Open leaves no archive behind, so the call returns its code before anything can
  // reach stdout.
  EXPECT_EQ(reader_.ExtractItemToStream("updatev3.manifest", stdout), UERR_READ);
}

TEST_F(Extract, ASecondOpenReplacesTheArchive) {
  const std::string other = dir_ / "other.upk";
  UpkWriter w;
  ASSERT_TRUE(w.Open(other.c_str()));
  ASSERT_TRUE(w.AddItem("only-here", "x", 1, 0644));
  ASSERT_TRUE(w.Finish());
  ASSERT_EQ(reader_.Open(archive_.c_str()), UERR_OK);
  // There is no Close in between: Open itself has to drop the first archive, and its items can no
  // longer be found afterwards.
  ASSERT_EQ(reader_.Open(other.c_str()), UERR_OK);
  EXPECT_EQ(reader_.ExtractItem("only-here", (dir_ / "a").c_str()), UERR_OK);
  EXPECT_EQ(reader_.ExtractItem("updatev3.manifest", (dir_ / "b").c_str()), UERR_READ);
  reader_.Close();
  reader_.Close();
  EXPECT_EQ(reader_.ExtractItem("only-here", (dir_ / "c").c_str()), UERR_READ);
}

// ------------------------------------------------ allocation failures ----

int g_calls = 0;
int g_fail_from = 0, g_fail_to = 0;  // calls in [from, to) fail
// SIZE_MAX means no limit, as no request can be larger.
size_t g_largest_allowed = SIZE_MAX;

// Counts the call before testing it, so calls are numbered from 1 and refused ones count too. With
// from = 2 and to = 4, calls 2 and 3 return null and call 4 succeeds; equal bounds refuse none.
void* flaky_malloc(size_t size) {
  ++g_calls;
  if ((g_calls >= g_fail_from && g_calls < g_fail_to) || size > g_largest_allowed) {
    return nullptr;
  }
  return malloc(size);
}

class ExtractLowMemory : public Extract {
 protected:
  void SetUp() override {
    Extract::SetUp();
    // The globals outlive a test, so each test starts from zero calls and no planned failures.
    g_calls = 0;
    g_fail_from = g_fail_to = 0;
    g_largest_allowed = SIZE_MAX;
  }
  ArchiveReader flaky_{flaky_malloc};
};

TEST_F(ExtractLowMemory, SmallFallbackBuffersStillExtractEverything) {
  // A request of exactly this size still succeeds, since only larger ones are refused. Both
  // buffers therefore miss their first size and settle on the smaller one.
  g_largest_allowed = ArchiveReader::kFallbackBufferSize;
  ASSERT_EQ(flaky_.Open(archive_.c_str()), UERR_OK);
  EXPECT_EQ(flaky_.input_size(), ArchiveReader::kFallbackBufferSize);
  EXPECT_EQ(flaky_.output_size(), ArchiveReader::kFallbackBufferSize);
  const std::string dest = dir_ / "tool";
  ASSERT_EQ(flaky_.ExtractItem("bin/tool", dest.c_str()), UERR_OK);
  EXPECT_EQ(read_file(dest), kLarge);
  EXPECT_EQ(flaky_.ExtractItem("cut-in-half", dest.c_str()), UERR_BZIP);
  EXPECT_EQ(flaky_.ExtractItem("large-cut", dest.c_str()), UERR_BZIP);
  // The smaller size is kept for the rest of the process.
  g_largest_allowed = SIZE_MAX;
  // The limit has been lifted, so a full-size request would now succeed; the size checked below
  // shows that the reader does not go back to it.
  flaky_.Close();
  ASSERT_EQ(flaky_.Open(archive_.c_str()), UERR_OK);
  EXPECT_EQ(flaky_.input_size(), ArchiveReader::kFallbackBufferSize);
}

TEST_F(ExtractLowMemory, FailedOutputBufferKeepsTheInputBufferForTheNextOpen) {
  // Calls 1: input 256 KiB; 2 and 3: output at both sizes.
  g_fail_from = 2;
  g_fail_to = 4;
  EXPECT_EQ(flaky_.Open(archive_.c_str()), UERR_ARCHIVE_MEM);
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(flaky_.ExtractItem("updatev3.manifest", (dir_ / "m").c_str()), UERR_READ);
  ASSERT_EQ(flaky_.Open(archive_.c_str()), UERR_OK);
  EXPECT_EQ(g_calls, 4);  // only the output buffer was allocated again
  EXPECT_EQ(flaky_.input_size(), ArchiveReader::kBufferSize);
  // Call 4 asked for the smaller size straight away, because the full size had already failed in
  // the first Open.
  EXPECT_EQ(flaky_.output_size(), ArchiveReader::kFallbackBufferSize);
  ASSERT_EQ(flaky_.ExtractItem("bin/tool", (dir_ / "t").c_str()), UERR_OK);
  EXPECT_EQ(read_file(dir_ / "t"), kLarge);
}

}  // namespace

namespace {

// Damaged copies of a small archive: every one must open or be refused, and
// every item must extract or fail with a code, never crash or loop.
TEST(ExtractDamaged, RandomDamageEndsInACodeForEveryItem) {
  ScratchDir dir;
  const std::string good_path = dir / "good.upk";
  UpkWriter w;
  ASSERT_TRUE(w.Open(good_path.c_str()));
  const Bytes a = pattern_bytes(5000, 1, 4), b = text("short text item");
  ASSERT_TRUE(w.AddItem("a", a.data(), a.size(), 0644));
  ASSERT_TRUE(w.AddItem("dir/b", b.data(), b.size(), 0644));
  ASSERT_TRUE(w.Finish());
  const Bytes good = read_file(good_path);

  FILE* sink = fopen("/dev/null", "wb");
  ASSERT_NE(sink, nullptr);
  // A fixed nonzero seed makes each run damage the same bytes, so the round number in a failure
  // message is enough to reproduce it. This generator never reaches 0 from a nonzero state.
  uint32_t x = 12345;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  int opened = 0;
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = good;
    const int kind = round % 3;
    if (kind == 0) {
      // The mask is between 1 and 255, never 0, so the chosen byte really changes.
      damaged[next() % damaged.size()] ^= static_cast<uint8_t>(1 + next() % 255);
    } else if (kind == 1) {
      // The new length is at most size - 1, so the copy is always shorter and may be empty.
      damaged.resize(next() % damaged.size());
    } else {
      // A word of the header or index set to an extreme value.
      const size_t at = (next() % (damaged.size() / 4)) * 4;
      // One value has all bits set and the other is the largest signed 32-bit number, so both sign
      // handling and overflow in sums are exercised.
      const uint32_t v = next() % 2 ? 0xffffffffu : 0x7fffffffu;
      for (int i = 0; i < 4; ++i) {
        // Stored high byte first. The offset is a multiple of 4 below size rounded down to 4, so
        // all four bytes fit: with 103 bytes the largest offset is 96 and the last byte written is
        // 99.
        damaged[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
      }
    }
    const std::string path = dir / "damaged.upk";
    ASSERT_TRUE(write_file(path, damaged));
    // A new reader for each round, so that no state carries over from the previous damage.
    ArchiveReader reader;
    testing::internal::CaptureStderr();
    const int rv = reader.Open(path.c_str());
    testing::internal::GetCapturedStderr();
    if (rv != UERR_OK) {
      EXPECT_EQ(rv, UERR_READ);
      continue;
    }
    ++opened;
    for (const char* name : {"a", "dir/b"}) {
      const int code = reader.ExtractItemToStream(name, sink);
      // UERR_READ also covers an item whose name was damaged and is no longer found. Write errors
      // are not accepted, since the sink takes everything.
      EXPECT_TRUE(code == UERR_OK || code == UERR_READ || code == UERR_BZIP ||
                  code == UERR_ARCHIVE)
          << name << " in round " << round << ": " << code;
    }
  }
  fclose(sink);
  // Damage inside item data leaves the index readable.
  EXPECT_GT(opened, 50);
}

}  // namespace
