// The tool programs as a release engineer runs them: exit status, one-line
// errors naming the file, and no partial output after a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/tools/stage_programs.h"
#include "tests/tools/tree_fixture.h"
#include "tools/upk_writer.h"

namespace {

using ToolPrograms = StagedPrograms;

TEST_F(ToolPrograms, HelpAndWrongArguments) {
  for (const char* tool : {"upk", "obdiff", "make-update"}) {
    SCOPED_TRACE(tool);
    const ToolRun help = Tool(tool, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage:"), std::string::npos);
    // Five arguments that fit none of the tools. Wrong usage has its own exit status, 2, and must
    // be explained in a single line.
    const ToolRun wrong = Tool(tool, {"a", "b", "c", "d", "e"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(std::count(wrong.err.begin(), wrong.err.end(), '\n'), 1) << wrong.err;
  }
}

TEST_F(ToolPrograms, UpkRoundTripKeepsContentsAndModes) {
  // Fixes the mask, because an inherited one such as 077 would turn 0755 into 0700. The modes
  // below have no bits in 022, so they come through unchanged.
  umask(022);
  const std::vector<TreeFile> files = {
      {"bin/tool", pattern_bytes(300000, 2, 4), 0755},
      {"readme", text("hello\n"), 0644},
      {"empty", {}, 0600},
  };
  ASSERT_TRUE(make_tree(dir_ / "tree", files));
  const std::string archive = dir_ / "a.upk";
  ASSERT_EQ(Tool("upk", {"create", archive, dir_ / "tree"}).status, 0);
  const ToolRun list = Tool("upk", {"list", archive});
  EXPECT_EQ(list.status, 0);
  // The listing separates path and four-digit octal mode with tabs; matching both tabs keeps a
  // longer mode from passing.
  EXPECT_NE(list.out.find("bin/tool\t0755\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("readme\t0644\t"), std::string::npos) << list.out;
  EXPECT_EQ(Tool("upk", {"check", archive}).status, 0);
  ASSERT_EQ(Tool("upk", {"extract", archive, dir_ / "out"}).status, 0);
  for (const TreeFile& f : files) {
    SCOPED_TRACE(f.path);
    const std::string path = dir_ / ("out/" + f.path);
    EXPECT_EQ(read_file(path), f.contents);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also holds the file type, which the mask removes.
    EXPECT_EQ(st.st_mode & 0777, f.mode);
  }
}

TEST_F(ToolPrograms, UpkRefusals) {
  ASSERT_TRUE(make_tree(dir_ / "tree", {{"f", text("data")}}));
  const std::string archive = dir_ / "a.upk";
  ASSERT_EQ(Tool("upk", {"create", archive, dir_ / "tree"}).status, 0);
  // Kept to prove that the refused create below leaves the existing archive as it was.
  const Bytes good = read_file(archive);

  ExpectFailure(Tool("upk", {"create", archive, dir_ / "tree"}), archive);
  EXPECT_EQ(read_file(archive), good);
  // Even an empty directory is refused as the output: extract wants to create it itself.
  ASSERT_EQ(mkdir((dir_ / "exists").c_str(), 0755), 0);
  ExpectFailure(Tool("upk", {"extract", archive, dir_ / "exists"}), dir_ / "exists");
  ExpectFailure(Tool("upk", {"list", dir_ / "absent.upk"}), dir_ / "absent.upk");

  Bytes corrupt = good;
  // XOR with 0xff flips every bit, so the byte differs whatever it was.
  corrupt[20] ^= 0xff;  // inside the only item's bzip2 data
  ASSERT_TRUE(write_file(dir_ / "bad.upk", corrupt));
  ExpectFailure(Tool("upk", {"check", dir_ / "bad.upk"}), dir_ / "bad.upk");
  ExpectFailure(Tool("upk", {"extract", dir_ / "bad.upk", dir_ / "out"}), dir_ / "bad.upk");
  // The failed extraction must not leave its output directory behind.
  EXPECT_NE(access((dir_ / "out").c_str(), F_OK), 0);

  // An item name that would lead out of the output directory.
  UpkWriter w;
  // The archive is built with the writer directly, as packing a tree would not yield such a name.
  // From out, "../escaped" leads to dir_/escaped, the path checked below.
  ASSERT_TRUE(w.Open((dir_ / "evil.upk").c_str()));
  ASSERT_TRUE(w.AddItem("../escaped", "x", 1, 0644));
  ASSERT_TRUE(w.Finish());
  ExpectFailure(Tool("upk", {"extract", dir_ / "evil.upk", dir_ / "out"}),
                      dir_ / "evil.upk");
  EXPECT_NE(access((dir_ / "escaped").c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ / "out").c_str(), F_OK), 0);
}

TEST_F(ToolPrograms, ObdiffMakesAndAppliesPatches) {
  const Bytes old_data = pattern_bytes(200000, 8, 3);
  Bytes new_data = old_data;
  // One byte changes in place, then 77 inserted bytes shift everything from offset 5000 on, so the
  // patch must cope with moved data as well as with edits.
  new_data[1000] ^= 1;
  new_data.insert(new_data.begin() + 5000, 77, 0x42);
  ASSERT_TRUE(write_file(dir_ / "old", old_data));
  ASSERT_TRUE(write_file(dir_ / "new", new_data));
  ASSERT_EQ(Tool("obdiff", {dir_ / "old", dir_ / "new", dir_ / "p"}).status, 0);
  ASSERT_EQ(Tool("obdiff", {"--apply", dir_ / "old", dir_ / "p", dir_ / "result"}).status, 0);
  EXPECT_EQ(read_file(dir_ / "result"), new_data);

  // The patch file from the first run is still there and must not be overwritten.
  ExpectFailure(Tool("obdiff", {dir_ / "old", dir_ / "new", dir_ / "p"}), dir_ / "p");
  // The patch was made against "old", so applying it to "new" must fail, and the error names the
  // input that doesn't match.
  ExpectFailure(Tool("obdiff", {"--apply", dir_ / "new", dir_ / "p", dir_ / "r2"}),
                      dir_ / "new");
  ExpectFailure(Tool("obdiff", {dir_ / "absent", dir_ / "new", dir_ / "p2"}),
                      dir_ / "absent");
  // Neither failed run may leave an output file.
  EXPECT_NE(access((dir_ / "r2").c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ / "p2").c_str(), F_OK), 0);
}

TEST_F(ToolPrograms, MakeUpdateWritesAnArchiveThatUpkChecks) {
  // Between the two trees one file changes, one disappears and one appears in a new directory, so
  // the update covers all three kinds of difference.
  ASSERT_TRUE(make_tree(dir_ / "v1", {{"a", text("one")}, {"gone", text("x")}}));
  ASSERT_TRUE(make_tree(dir_ / "v2", {{"a", text("two")}, {"sub/new", text("n")}}));
  const std::string archive = dir_ / "u.upk";
  ASSERT_EQ(Tool("make-update", {dir_ / "v1", dir_ / "v2", archive}).status, 0);
  EXPECT_EQ(Tool("upk", {"check", archive}).status, 0);
  // The archive exists by now, so this run is refused with --complete as well, and the error names
  // the archive.
  ExpectFailure(Tool("make-update", {dir_ / "v1", dir_ / "v2", archive, "--complete"}),
                      archive);
}

}  // namespace
