// make-update, then the real updater on a copy of the old tree: the result
// must be exactly the new tree, contents and modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/tools/stage_programs.h"
#include "tests/tools/tree_fixture.h"
#include "tools/make_update.h"
#include "tools/tool_files.h"

namespace {

Bytes with_byte_changed(Bytes b, size_t at) {
  b[at] ^= 0x5a;
  return b;
}

const Bytes kBinary = pattern_bytes(300000, 12, 3);

struct TreePair {
  const char* what;
  std::vector<TreeFile> old_files;
  std::vector<TreeFile> new_files;
};

const TreePair kPairs[] = {
    {"every kind of change",
     {
         {"keep.txt", text("same\n")},
         {"gone.txt", text("bye\n")},
         {"bin/app", kBinary, 0755},
         {"small.txt", text("abc")},
         {"tool.sh", text("#!/bin/sh\necho hi\n"), 0644},
         {"olddir/deeper/x.txt", text("x")},
         {"olddir/y.txt", text("y")},
         {"becomes-dir", text("a file first")},
     },
     {
         {"keep.txt", text("same\n")},
         {"bin/app", with_byte_changed(kBinary, 150000), 0755},
         {"small.txt", text("completely different")},
         {"tool.sh", text("#!/bin/sh\necho hi\n"), 0755},
         {"newdir/a/b/c.txt", text("nested")},
         {"becomes-dir/inside", text("now a directory")},
     }},
    {"from almost nothing", {{"only", text("1")}}, {{"only", text("2")}, {"d/e", kBinary, 0600}}},
    {"to almost nothing", {{"a/b/c", kBinary}, {"a/d", text("d")}, {"z", text("z")}}, {{"z", text("z")}}},
};

// Paths, kinds, modes and contents of a tree, in a comparable form.
std::string describe(const std::string& root) {
  std::vector<TreeEntry> entries;
  std::string error;
  if (!walk_tree(root, &entries, &error)) {
    return "walk failed: " + error;
  }
  std::string out;
  for (const TreeEntry& e : entries) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode));
    out += e.path + (e.is_dir ? "/ " : " ") + mode;
    if (!e.is_dir) {
      const Bytes contents = read_file(root + "/" + e.path);
      out += " " + std::to_string(contents.size()) + " bytes, crc " +
             std::to_string(std::hash<std::string>()(str(contents)));
    }
    out += "\n";
  }
  return out;
}

class RoundTrip : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { umask(022); }

  // Builds the trees, makes the update, applies it to a copy of the old tree
  // with the updater; returns the installation directory.
  std::string Apply(const ScratchDir& dir, const TreePair& pair, bool complete) {
    const std::string old_dir = dir / "old", new_dir = dir / "new", install = dir / "install";
    const std::string patch_dir = dir / "patch";
    EXPECT_TRUE(make_tree(old_dir, pair.old_files));
    EXPECT_TRUE(make_tree(install, pair.old_files));
    EXPECT_TRUE(make_tree(new_dir, pair.new_files));
    EXPECT_EQ(mkdir(patch_dir.c_str(), 0755), 0);
    std::string error;
    if (complete) {
      // An installation made by a complete update carries its precomplete
      // list, which the next complete update uses to remove the old files.
      EXPECT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
      EXPECT_TRUE(make_update({dir / "empty", old_dir, dir / "first.upk", true}, &error)) << error;
      EXPECT_TRUE(make_update({dir / "empty", install, dir / "first2.upk", true}, &error))
          << error;
    }
    // An empty directory that both versions have (made by the installer, say)
    // must survive the update.
    for (const std::string& root : {old_dir, install, new_dir}) {
      EXPECT_EQ(mkdir((root + "/browser").c_str(), 0755), 0);
    }
    EXPECT_TRUE(make_update({old_dir, new_dir, patch_dir + "/update.upk", complete}, &error))
        << error;
    const ToolRun run = run_staged(dir.path(), "updater", {patch_dir, install, install});
    EXPECT_EQ(run.status, 0) << run.err << str(read_file(patch_dir + "/update.log"));
    EXPECT_EQ(str(read_file(patch_dir + "/update.status")), "succeeded\n")
        << str(read_file(patch_dir + "/update.log"));
    return install;
  }
};

TEST_P(RoundTrip, UpdaterTurnsTheOldTreeIntoTheNewOne) {
  const bool complete = GetParam();
  for (const TreePair& pair : kPairs) {
    SCOPED_TRACE(pair.what);
    ScratchDir dir;
    const std::string install = Apply(dir, pair, complete);
    EXPECT_EQ(describe(install), describe(dir / "new"));
  }
}

INSTANTIATE_TEST_SUITE_P(PartialAndComplete, RoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Complete" : "Partial"; });

}  // namespace
