/*
 * Builds an old and a new tree in a scratch directory, runs make_update on them and checks the
 * manifest, the archive items and the refusals. The fixture makes both trees before each test;
 * Make writes the archive and Item then opens that same archive and extracts one entry, so Item
 * needs a Make that succeeded. Patch items are checked by applying them with the updater's own
 * code. The refusal tests check that the error holds the offending path and that the run leaves no
 * archive of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "archive/archive_reader.h"
#include "tests/tools/patch_fixture.h"
#include "tests/tools/tree_fixture.h"
#include "tools/make_update.h"

namespace {

// Stays above kNewTree: constants in one source file are initialised from top to bottom, and
// kNewTree calls changed_big(), which copies this one.
const Bytes kBig = pattern_bytes(200000, 4, 3);

// Flips one bit in the middle and keeps the size, so old and new differ in 1 byte of 200000. The
// manifest test expects a patch for this file, while small.txt is added whole.
Bytes changed_big() {
  Bytes b = kBig;
  b[100000] ^= 0x10;
  return b;
}

// Old and new trees with every kind of change a partial update handles.
const std::vector<TreeFile> kOldTree = {
    {"same.txt", text("unchanged\n")},
    {"gone.txt", text("bye\n")},
    {"small.txt", text("abc")},
    {"big.bin", kBig},
    {"run.sh", text("#!/bin/sh\n"), 0644},
    {"olddir/a/b.txt", text("b")},
    {"file2dir", text("a file that becomes a directory")},
};
// big.bin.patch takes the obvious name for the patch of big.bin, so that patch has to become
// big.bin.patch.1. run.sh has the same contents in both trees and differs only in its mode.
const std::vector<TreeFile> kNewTree = {
    {"same.txt", text("unchanged\n")},
    {"small.txt", text("xyz123")},
    {"big.bin", changed_big()},
    {"big.bin.patch", text("a new file whose name a patch item would take")},
    {"run.sh", text("#!/bin/sh\n"), 0755},
    {"new/deep/n.txt", text("new")},
    {"file2dir/x", text("x")},
};

class MakeUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this mask the modes 0644 and 0755 come out as asked for; a stricter mask inherited from
    // the shell would make the mode checks fail.
    umask(022);
    // An empty directory in both trees stays as it is and is never listed.
    ASSERT_TRUE(make_tree(old_dir_, kOldTree, {"browser"}));
    ASSERT_TRUE(make_tree(new_dir_, kNewTree, {"browser"}));
  }

  bool Make(bool complete, std::string* error) {
    return make_update({old_dir_, new_dir_, archive_, complete}, error);
  }

  // Contents of one archive item, decompressed.
  Bytes Item(const char* name) {
    // The output path is the same for each item. The old file is removed first, because opening an
    // existing file for writing would keep its earlier mode, and a test reads the mode from this
    // path.
    const std::string out = dir_ / "item";
    unlink(out.c_str());
    // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
    // returns Bytes.
    EXPECT_EQ(reader_.Open(archive_.c_str()), UERR_OK);
    EXPECT_EQ(reader_.ExtractItem(name, out.c_str()), UERR_OK) << name;
    return read_file(out);
  }

  // Names in the scratch directory: a failed run must leave nothing behind.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.path().c_str());
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // SetUp made old and new, so they do not count as leftovers.
      if (n != "." && n != ".." && n != "old" && n != "new") {
        names.push_back(n);
      }
    }
    closedir(d);
    return names;
  }

  ScratchDir dir_;
  // Members are initialised in the order of declaration, so dir_ must stay above the paths built
  // from it.
  const std::string old_dir_ = dir_ / "old";
  const std::string new_dir_ = dir_ / "new";
  const std::string archive_ = dir_ / "update.upk";
  ArchiveReader reader_;
};

TEST_F(MakeUpdate, PartialUpdateListsEveryChangeInOrder) {
  std::string error;
  ASSERT_TRUE(Make(false, &error)) << error;
  // Removals come first, so that the file file2dir is gone before file2dir/x needs a directory of
  // that name. Directories are removed last and the deepest first, since rmdir works only on an
  // empty one: olddir/a/ before olddir/. The unchanged same.txt has no line.
  const std::string manifest =
      "type \"partial\"\n"
      "remove \"file2dir\"\n"
      "remove \"gone.txt\"\n"
      "remove \"olddir/a/b.txt\"\n"
      "patch \"big.bin.patch.1\" \"big.bin\"\n"
      "add \"big.bin.patch\"\n"
      "add \"file2dir/x\"\n"
      "add \"new/deep/n.txt\"\n"
      "add \"run.sh\"\n"
      "add \"small.txt\"\n"
      "rmdir \"olddir/a/\"\n"
      "rmdir \"olddir/\"\n";
  EXPECT_EQ(str(Item("updatev3.manifest")), manifest);
  EXPECT_EQ(str(Item("updatev2.manifest")), manifest);
}

TEST_F(MakeUpdate, ItemsHoldTheNewContentsAndModes) {
  std::string error;
  ASSERT_TRUE(Make(false, &error)) << error;
  for (const TreeFile& f : kNewTree) {
    // same.txt is not in a partial manifest, and big.bin travels as a patch, which is checked
    // after the loop.
    if (f.path == "same.txt" || f.path == "big.bin") {
      continue;
    }
    SCOPED_TRACE(f.path);
    EXPECT_EQ(Item(f.path.c_str()), f.contents);
    struct stat st;
    // Item left its extracted file here, so this must follow the call to Item for the same path.
    ASSERT_EQ(stat((dir_ / "item").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, f.mode);
  }
  int rv;
  EXPECT_EQ(apply(dir_, kBig, Item("big.bin.patch.1"), &rv), changed_big());
  EXPECT_EQ(rv, UERR_OK);
}

TEST_F(MakeUpdate, CompleteUpdateAddsEverythingAndDescribesTheNewTree) {
  std::string error;
  ASSERT_TRUE(Make(true, &error)) << error;
  // The list includes precomplete itself, so a later update that follows it removes the list too.
  // The empty directory browser is not in it.
  const std::string precomplete =
      "remove \"big.bin\"\n"
      "remove \"big.bin.patch\"\n"
      "remove \"file2dir/x\"\n"
      "remove \"new/deep/n.txt\"\n"
      "remove \"precomplete\"\n"
      "remove \"run.sh\"\n"
      "remove \"same.txt\"\n"
      "remove \"small.txt\"\n"
      "rmdir \"new/deep/\"\n"
      "rmdir \"new/\"\n"
      "rmdir \"file2dir/\"\n";
  // A complete run also writes the list into the new tree, so it changes its input directory.
  EXPECT_EQ(str(read_file(new_dir_ + "/precomplete")), precomplete);
  EXPECT_EQ(str(Item("precomplete")), precomplete);
  EXPECT_EQ(str(Item("updatev3.manifest")),
            std::string("type \"complete\"\n"
                 "add \"big.bin\"\n"
                 "add \"big.bin.patch\"\n"
                 "add \"file2dir/x\"\n"
                 "add \"new/deep/n.txt\"\n"
                 "add \"precomplete\"\n"
                 "add \"run.sh\"\n"
                 "add \"same.txt\"\n"
                 "add \"small.txt\"\n"));
  EXPECT_EQ(Item("big.bin"), changed_big());
}

TEST_F(MakeUpdate, TreesAnUpdateCannotCarryAreRefusedNamingTheFile) {
  const struct {
    const char* what;
    std::string make_bad;  // shell-free setup: which kind of entry to add
    std::string path;
  } cases[] = {
      {"symbolic link", "symlink", "new/link"},
      {"special file", "fifo", "old/pipe"},
      {"double quote in a name", "file", "new/say \"hi\""},
      {"line break in a name", "file", "new/two\nlines"},
      {"two dots in a name", "file", "new/v1..2"},
      {"directory becoming a file", "file", "new/olddir"},
      {"name of the manifest", "file", "new/updatev3.manifest"},
      {"new empty directory", "dir", "new/nothing-inside"},
  };
  // The cases share one pair of trees: each adds a single bad entry and takes it away again at the
  // end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ / c.path;
    if (c.make_bad == "dir") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else if (c.make_bad == "symlink") {
      // The target resolves to new/same.txt, so the link is refused for being a link and not for
      // dangling.
      ASSERT_EQ(symlink("same.txt", path.c_str()), 0);
    } else if (c.make_bad == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else {
      ASSERT_TRUE(write_file(path, text("x")));
    }
    std::string error;
    EXPECT_FALSE(Make(false, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(Leftovers(), std::vector<std::string>());
    // An ASSERT, because an entry left behind would make the next case fail for the wrong reason.
    // remove() handles files and empty directories alike.
    ASSERT_EQ(remove(path.c_str()), 0);
  }
}

TEST_F(MakeUpdate, ExistingArchiveAndMissingTreesAreRefused) {
  std::string error;
  ASSERT_TRUE(write_file(archive_, text("keep me")));
  EXPECT_FALSE(Make(true, &error));
  EXPECT_NE(error.find(archive_), std::string::npos) << error;
  EXPECT_EQ(read_file(archive_), text("keep me"));
  // A refused complete update does not touch the new tree.
  EXPECT_NE(access((new_dir_ + "/precomplete").c_str(), F_OK), 0);
  // The archive has to go, or the next call could be refused for it and not for the absent tree.
  ASSERT_EQ(unlink(archive_.c_str()), 0);

  EXPECT_FALSE(make_update({dir_ / "absent", new_dir_, archive_, false}, &error));
  EXPECT_NE(error.find(dir_ / "absent"), std::string::npos) << error;
  EXPECT_NE(access(archive_.c_str(), F_OK), 0);
}

TEST_F(MakeUpdate, UnreadableFileFailsWithoutAnArchive) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads every file";
  }
  // small.txt differs between the trees, so its new contents have to be read.
  ASSERT_EQ(chmod((new_dir_ + "/small.txt").c_str(), 0), 0);
  std::string error;
  EXPECT_FALSE(Make(false, &error));
  EXPECT_NE(error.find("small.txt"), std::string::npos) << error;
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

}  // namespace
