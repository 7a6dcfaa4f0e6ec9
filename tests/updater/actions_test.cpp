// The phases of the file and patch actions on real files: what Execute moves
// aside, what Finish commits or restores, and the messages on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "archive/archive_reader.h"
#include "tests/updater/log_capture.h"
#include "tests/updater/update_fixture.h"
#include "updater/backup.h"
#include "updater/crc.h"
#include "updater/file_actions.h"
#include "updater/patch_actions.h"
#include "updater/run_state.h"

namespace {

// A working directory with an open archive of the given items, closed again
// at the end.
class ActionsTest : public ::testing::Test {
 protected:
  // The archive lies in a scratch directory of its own, so it does not turn up in snapshots of the
  // working directory. The reader is one instance for the whole process, which is why TearDown has
  // to close it.
  void OpenArchive(const std::vector<ArchiveItem>& items) {
    const std::string path = archive_dir_.path("update.upk");
    std::string error;
    ASSERT_TRUE(WriteArchive(path, items, &error)) << error;
    ASSERT_EQ(ArchiveReader::Instance().Open(path.c_str()), 0);
  }
  // Sets up state that the whole process shares. The umask of 022 makes the modes of created
  // directories predictable, the patch numbers start at 0, and "updating" is the directory where
  // the patch actions put their N.patch files.
  void SetUp() override {
    ASSERT_TRUE(here_.ok());
    old_umask_ = umask(022);
    format_path(run_state().apply_to_dir, "%s", here_.dir().root().c_str());
    run_state().next_patch_index = 0;
    here_.dir().mkdir("updating");
  }
  // Undoes the process-wide changes, so that no open archive, run state or umask reaches the next
  // test.
  void TearDown() override {
    ArchiveReader::Instance().Close();
    run_state() = RunState();
    umask(old_umask_);
  }
  const ScratchDir& dir() const { return here_.dir(); }

  // The tests hand bare names such as "f" to unlink and to the actions, so this directory has to
  // be the current one while a test runs.
  InScratchDir here_;
  ScratchDir archive_dir_;
  mode_t old_umask_ = 0;
};

// Runs the phases of one action the way the passes do, failing the update
// with `status` after Execute (0 commits).
int RunPhases(Action* action, int status) {
  // An action that fails in Prepare is not finished, as it has moved nothing aside yet.
  int rv = action->Prepare();
  if (rv) return rv;
  rv = action->Execute();
  // An error from Execute takes precedence over `status`, so an action that failed itself is
  // rolled back even if the caller asked for a commit. The result of Finish is dropped; tests that
  // need it call the phases themselves.
  action->Finish(rv ? rv : status);
  return rv;
}

TEST_F(ActionsTest, RemoveFileCommitsOrRestores) {
  // Each round writes the file anew, so the commit in the first does not disturb the rollback in
  // the second.
  for (int status : {0, int{UERR_WRITE}}) {
    dir().write("f", "old", 0640);
    LogCapture log;
    std::string line = "\"f\"";
    RemoveFileAction remove;
    ASSERT_EQ(remove.Parse(line.data()), 0);
    ASSERT_EQ(remove.Prepare(), 0);
    ASSERT_EQ(remove.Execute(), 0);
    EXPECT_FALSE(dir().exists("f"));
    // Execute deletes nothing: the old content waits under the backup name until Finish either
    // drops it or puts it back.
    EXPECT_EQ(dir().read("f.orr-backup"), "old");
    remove.Finish(status);
    EXPECT_FALSE(dir().exists("f.orr-backup"));
    if (status == 0) {
      EXPECT_FALSE(dir().exists("f"));
    } else {
      EXPECT_EQ(dir().read("f"), "old");
      // The mask removes the file type bits. The mode is unusual enough to show that the old file
      // itself came back, not a new one with default permissions.
      EXPECT_EQ(dir().mode("f") & 07777, 0640u);
    }
    // The messages are the same for a commit and a rollback.
    EXPECT_EQ(log.take(), "PREPARE REMOVEFILE f\nEXECUTE REMOVEFILE f\nFINISH REMOVEFILE f\n");
  }
}

TEST_F(ActionsTest, RemoveFileOfNothingCostsNothingAndSaysNothing) {
  LogCapture log;
  std::string line = "\"missing\"";
  RemoveFileAction remove;
  ASSERT_EQ(remove.Parse(line.data()), 0);
  // The failing status matters here: with nothing backed up, Finish must not try a restore, which
  // would show in the log.
  EXPECT_EQ(RunPhases(&remove, UERR_READ), 0);
  EXPECT_EQ(remove.progress_cost, 0);
  EXPECT_EQ(log.take(), "");
}

TEST_F(ActionsTest, RemoveFileThatVanishesBeforeExecuteIsSkipped) {
  dir().write("f", "x");
  LogCapture log;
  std::string line = "\"f\"";
  RemoveFileAction remove;
  ASSERT_EQ(remove.Parse(line.data()), 0);
  ASSERT_EQ(remove.Prepare(), 0);
  // Prepare has seen the file by now, so Execute has to cope with its absence on its own.
  unlink("f");
  EXPECT_EQ(remove.Execute(), 0);
  EXPECT_EQ(remove.Finish(0), 0);
  // The log ends with the skip message: after a skipped Execute, Finish prints no line of its own
  // and still returns 0.
  EXPECT_EQ(log.take(),
            "PREPARE REMOVEFILE f\nEXECUTE REMOVEFILE f\n"
            "file cannot be removed because it does not exist; skipping\n");
}

TEST_F(ActionsTest, PrepareRefusesTheWrongKindOfEntry) {
  dir().mkdir("d");
  dir().write("f", "x");
  {
    LogCapture log;
    std::string line = "\"d\"";
    RemoveFileAction remove;
    ASSERT_EQ(remove.Parse(line.data()), 0);
    EXPECT_EQ(remove.Prepare(), UERR_NOT_FILE);
    EXPECT_EQ(log.take(), "PREPARE REMOVEFILE d\npath present, but not a file: d\n");
  }
  {
    LogCapture log;
    // A directory is named with a trailing slash. The PREPARE line repeats it as written, while
    // the complaint shows the path without it.
    std::string line = "\"f/\"";
    RemoveDirAction rmdir;
    ASSERT_EQ(rmdir.Parse(line.data()), 0);
    EXPECT_EQ(rmdir.Prepare(), UERR_NOT_DIR);
    EXPECT_EQ(log.take(), "PREPARE REMOVEDIR f/\npath present, but not a directory: f\n");
  }
}

TEST_F(ActionsTest, RemoveDirGoesOnlyWhenEmptyAfterSuccess) {
  dir().mkdir("empty");
  dir().mkdir("full");
  dir().write("full/stays", "x");
  // The failing round must come first, because the successful one removes "empty" for good.
  for (const char* status_name : {"failed", "succeeded"}) {
    const int status = std::string(status_name) == "failed" ? UERR_READ : 0;
    LogCapture log;
    std::string empty_line = "\"empty/\"";
    std::string full_line = "\"full/\"";
    RemoveDirAction empty, full;
    ASSERT_EQ(empty.Parse(empty_line.data()), 0);
    ASSERT_EQ(full.Parse(full_line.data()), 0);
    EXPECT_EQ(RunPhases(&empty, status), 0);
    EXPECT_EQ(RunPhases(&full, status), 0);
    // The directory is removed in Finish, and only for status 0, so a failed update leaves it
    // where it was.
    EXPECT_EQ(dir().exists("empty"), status != 0) << status_name;
    EXPECT_TRUE(dir().exists("full"));
    if (status == 0) {
      // A directory that still has entries is no failure of the update: ENOTEMPTY is only logged,
      // and the directory stays with its content.
      EXPECT_EQ(log.take(),
                "PREPARE REMOVEDIR empty/\nEXECUTE REMOVEDIR empty/\nFINISH REMOVEDIR empty/\n"
                "PREPARE REMOVEDIR full/\nEXECUTE REMOVEDIR full/\nFINISH REMOVEDIR full/\n"
                "non-fatal error removing directory: full/, rv: 0, err: " +
                    std::to_string(ENOTEMPTY) + "\n");
    }
  }
}

TEST_F(ActionsTest, AddReplacesAndRollsBack) {
  OpenArchive({{"f", "new", 0755}, {"sub/dir/g", "made", 0644}});
  // Rolling back first brings the old state back for the second round, except that sub/dir then
  // exists already. So g is added once into missing directories and once into existing ones.
  for (int status : {int{UERR_WRITE}, 0}) {
    dir().write("f", "old", 0600);
    std::string f_line = "\"f\"";
    std::string g_line = "\"sub/dir/g\"";
    AddAction f, g;
    ASSERT_EQ(f.Parse(f_line.data()), 0);
    ASSERT_EQ(g.Parse(g_line.data()), 0);
    // Prepare is left out on purpose here: a plain add can go straight to Execute.
    ASSERT_EQ(f.Execute(), 0);
    ASSERT_EQ(g.Execute(), 0);
    EXPECT_EQ(dir().read("f"), "new");
    EXPECT_EQ(dir().read("sub/dir/g"), "made");
    f.Finish(status);
    g.Finish(status);
    EXPECT_FALSE(dir().exists("f.orr-backup"));
    if (status) {
      EXPECT_EQ(dir().read("f"), "old");
      EXPECT_EQ(dir().mode("f") & 07777, 0600u);
      // There was no older g to restore, so the rollback has to delete the new file.
      EXPECT_FALSE(dir().exists("sub/dir/g"));
      // Created directories stay.
      EXPECT_EQ(dir().mode("sub/dir") & 07777, 0755u);
    } else {
      EXPECT_EQ(dir().read("f"), "new");
      EXPECT_EQ(dir().read("sub/dir/g"), "made");
    }
  }
}

TEST_F(ActionsTest, AFailedExtractionLeavesNoPartialFile) {
  OpenArchive({{"broken", "not a bzip2 stream", 0644, true}});
  std::string line = "\"broken\"";
  AddAction add;
  ASSERT_EQ(add.Parse(line.data()), 0);
  // The item's bytes reach the decompressor and fail there. The same error then goes to Finish, as
  // it would in a real run.
  const int rv = add.Execute();
  EXPECT_EQ(rv, UERR_BZIP);
  add.Finish(rv);
  EXPECT_FALSE(dir().exists("broken"));
}

TEST_F(ActionsTest, ConditionalAddsDecideInPrepare) {
  OpenArchive({{"a", "A"}, {"b", "B"}});
  dir().write("present", "");
  // In each line the first name is the file tested for and the second is the archive item to add.
  struct Case {
    const char* line;
    bool conditional_if;  // add-if, else add-if-not
    bool adds;
  } cases[] = {
      {"\"present\" \"a\"", true, true},
      {"\"absent\" \"a\"", true, false},
      {"\"present\" \"b\"", false, false},
      {"\"absent\" \"b\"", false, true},
  };
  for (const Case& c : cases) {
    // Results of earlier cases must go, or the check at the end could find a file that this case
    // did not add.
    unlink("a");
    unlink("b");
    std::string line = c.line;
    // The casts give both branches the common base type that the conditional operator needs.
    AddAction* add = c.conditional_if ? static_cast<AddAction*>(new AddIfAction)
                                      : static_cast<AddAction*>(new AddIfNotAction);
    ASSERT_EQ(add->Parse(line.data()), 0);
    ASSERT_EQ(add->Prepare(), 0);
    // The decision holds even when the test file changes afterwards.
    if (access("present", F_OK) == 0) unlink("present");
    // The test file is gone by now, yet add-if with "present" still adds and add-if-not with
    // "present" still does not. Skipped actions return 0 from both remaining phases.
    EXPECT_EQ(add->Execute(), 0);
    EXPECT_EQ(add->Finish(0), 0);
    EXPECT_EQ(dir().exists(add->file), c.adds) << c.line;
    delete add;
    // Brings back the test file for the next case.
    dir().write("present", "");
  }
}

// The link is handled before its target in each phase. When it is finished, its target still has
// the backup name, so the link points to nothing at that moment. Code that followed links would
// take it, or its backup, for missing.
TEST_F(ActionsTest, LinkAndItsTargetBothRemovedComeBackOrGoTogether) {
  for (int status : {int{UERR_READ}, 0}) {
    dir().write("real", "data");
    dir().symlink("real", "link");
    std::string link_line = "\"link\"";
    std::string real_line = "\"real\"";
    RemoveFileAction link, real;
    ASSERT_EQ(link.Parse(link_line.data()), 0);
    ASSERT_EQ(real.Parse(real_line.data()), 0);
    ASSERT_EQ(link.Prepare(), 0);
    ASSERT_EQ(real.Prepare(), 0);
    ASSERT_EQ(link.Execute(), 0);
    ASSERT_EQ(real.Execute(), 0);
    link.Finish(status);
    real.Finish(status);
    // The snapshot shows a link together with its target, so it tells a restored link from a copy
    // of the file it points to.
    const auto tree = Snapshot(dir().root());
    if (status) {
      EXPECT_EQ(tree.at("link"), "link -> real");
      EXPECT_EQ(dir().read("real"), "data");
    } else {
      EXPECT_EQ(tree.count("link"), 0u);
      EXPECT_EQ(tree.count("real"), 0u);
    }
    EXPECT_EQ(tree.count("link.orr-backup"), 0u);
    EXPECT_EQ(tree.count("real.orr-backup"), 0u);
  }
}

TEST_F(ActionsTest, BackupNamesThatWouldBeCutAreRefused) {
  // The name itself fits in a path buffer, but ".orr-backup" adds 11 characters: kMaxPath - 5 + 11
  // is kMaxPath + 6. The refusal depends on the length alone, as no such file exists.
  std::string name(kMaxPath - 5, 'n');
  LogCapture log;
  EXPECT_EQ(backup_create(name.c_str()), UERR_WRITE);
  EXPECT_EQ(log.take(), "backup_create: path too long for a backup: " + name + "\n");
}

// ---- patch actions ------------------------------------------------------

TEST_F(ActionsTest, PatchWritesTheNewFileWithTheOldMode) {
  const std::string from = "version one of the file";
  const std::string to = "version two of the file, longer";
  OpenArchive({{"p", MakePatch(from, to)}});
  dir().write("f", from, 0750);
  // The rollback goes first, since the patch only applies to the old content and a commit would
  // replace that.
  for (int status : {int{UERR_WRITE}, 0}) {
    std::string line = "\"p\" \"f\"";
    PatchAction patch;
    ASSERT_EQ(patch.Parse(line.data()), 0);
    ASSERT_EQ(RunPhases(&patch, status), 0);
    EXPECT_EQ(dir().read("f"), status ? from : to);
    // The patched file takes over the mode of the old one, so this holds after both outcomes.
    EXPECT_EQ(dir().mode("f") & 07777, 0750u);
    EXPECT_FALSE(dir().exists("f.orr-backup"));
    // The action object still exists here, so its patch file is already gone once the phases are
    // over.
    EXPECT_EQ(Snapshot(dir().path("updating")).size(), 0u);
  }
}

TEST_F(ActionsTest, PatchOutputEndsWhereTheEntriesEnd) {
  const std::string from = "abcdefgh";
  const std::string to = "abc";
  std::string patch = MakePatch(from, to);
  // The header's destination length claims far more than the entries write.
  patch[16] = 0;
  // The length is big-endian and starts at offset 16, behind the 8-byte tag and two 4-byte
  // numbers. The four bytes now say 0x1000, that is 4096, while the entries write 3 bytes.
  patch[17] = 0;
  patch[18] = 0x10;
  patch[19] = 0;
  OpenArchive({{"p", patch}});
  dir().write("f", from);
  std::string line = "\"p\" \"f\"";
  PatchAction action;
  ASSERT_EQ(action.Parse(line.data()), 0);
  ASSERT_EQ(RunPhases(&action, 0), 0);
  // The file has exactly the 3 bytes written, with no filling up to the claimed length.
  EXPECT_EQ(dir().read("f"), to);
}

TEST_F(ActionsTest, PatchRefusesAChangedTargetAndLeavesItAlone) {
  const std::string from = "12345678";
  OpenArchive({{"p", MakePatch(from, "abcdefgh")}});
  const uint32_t expected = crc32_bzip2(reinterpret_cast<const unsigned char*>(from.data()), 8);
  const uint32_t changed = crc32_bzip2(reinterpret_cast<const unsigned char*>("12345679"), 8);
  // The size is checked before the checksum. "1234567" has 7 bytes instead of 8 and fails on size;
  // "12345679" has the right size and gets as far as the checksum. The log prints checksums as
  // signed numbers, so the expected texts convert them to int32_t first.
  struct Case {
    const char* content;
    int code;
    std::string message;
  } cases[] = {
      {"1234567", UERR_SOURCE_SIZE,
       "LoadSourceFile: destination file size 7 does not match expected size 8"},
      {"12345679", UERR_SOURCE_CRC,
       "LoadSourceFile: destination file crc " + std::to_string(static_cast<int32_t>(changed)) +
           " does not match expected crc " + std::to_string(static_cast<int32_t>(expected))},
  };
  for (const Case& c : cases) {
    dir().write("f", c.content, 0644);
    run_state().next_patch_index = 0;
    LogCapture log;
    std::string line = "\"p\" \"f\"";
    PatchAction patch;
    ASSERT_EQ(patch.Parse(line.data()), 0);
    EXPECT_EQ(RunPhases(&patch, 0), c.code);
    EXPECT_EQ(dir().read("f"), c.content);
    // The check fails before the target is moved aside, so Finish finds no backup to restore. That
    // last message is expected here and does not mean that the file was lost.
    EXPECT_EQ(log.take(), "PREPARE PATCH f\nEXECUTE PATCH f\n" + c.message +
                              "\nLoadSourceFile failed\nFINISH PATCH f\n"
                              "backup_restore: backup file doesn't exist: f.orr-backup\n");
  }
}

TEST_F(ActionsTest, PatchFilesAreNumberedInListOrderAndGoWithTheAction) {
  OpenArchive({{"p", "patch bytes"}});
  dir().write("present", "");
  std::string l1 = "\"p\" \"a\"", l2 = "\"absent\" \"p\" \"b\"", l3 = "\"present\" \"p\" \"c\"";
  auto* first = new PatchAction;
  auto* skipped = new PatchIfAction;
  auto* second = new PatchIfAction;
  // The actions come from new and are not deleted in this test; ending them is left to the list's
  // Destroy.
  ActionList list;
  list.Append(first);
  list.Append(skipped);
  list.Append(second);
  ASSERT_EQ(first->Parse(l1.data()), 0);
  ASSERT_EQ(skipped->Parse(l2.data()), 0);
  ASSERT_EQ(second->Parse(l3.data()), 0);
  for (Action* a = list.head; a; a = a->next) ASSERT_EQ(a->Prepare(), 0);
  EXPECT_EQ(first->patch_index, 0);
  // A skipped action keeps -1 and uses up no number, so the next one gets 1 and not 2.
  EXPECT_EQ(skipped->patch_index, -1);
  EXPECT_EQ(second->patch_index, 1);
  // Prepare extracts the item as it is: these bytes are no valid patch, and nothing has looked at
  // them yet.
  EXPECT_EQ(dir().read("updating/0.patch"), "patch bytes");
  EXPECT_EQ(dir().read("updating/1.patch"), "patch bytes");
  // Neither Execute nor Finish has run, so this covers an update given up after Prepare: the patch
  // files have to go with the actions.
  list.Destroy();
  EXPECT_EQ(Snapshot(dir().path("updating")).size(), 0u);
}

}  // namespace
