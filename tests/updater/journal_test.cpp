// The journal read back after a crash: cut at every byte, it must either be
// taken whole or be seen as a plan that never completed, and never make the
// recovery act on a path it does not name exactly.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/updater/update_fixture.h"
#include "updatebase/path_buffer.h"
#include "updatebase/status.h"
#include "updater/journal.h"
#include "updater/run_state.h"

namespace {

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_.ok());
    dir().mkdir("patch");
    dir().mkdir("tree");
    ASSERT_EQ(chdir(dir().path("tree").c_str()), 0);
    patch_ = dir().path("patch");
    set_patch_directory(patch_.c_str());
    snprintf(run_state().apply_to_dir, kMaxPath, "%s", dir().path("tree").c_str());
  }
  void TearDown() override {
    if (chdir(dir().root().c_str()) != 0) ADD_FAILURE();
    set_patch_directory("");
    run_state().apply_to_dir[0] = '\0';
  }
  const ScratchDir& dir() const { return in_.dir(); }

  // The old tree: a file with an odd name, and one that stays.
  void MakeOld() {
    ScratchDir::RemoveTree(dir().path("tree"));
    dir().mkdir("tree");
    ASSERT_EQ(chdir(dir().path("tree").c_str()), 0);
    dir().write("tree/a b\nc", "old");
    dir().write("tree/n", "not a directory yet");
  }

  // What a run did before it died: the plan written, the old file moved to
  // its backup, a new one and a new directory made.
  std::string Run(bool commit = false) {
    UpdateJournal& journal = UpdateJournal::Instance();
    journal.Begin("update-1");
    journal.PlanFile("a b\nc");
    journal.PlanParents("m/x");
    journal.PlanFile("m/x");
    EXPECT_EQ(journal.Write(), 0);
    EXPECT_EQ(rename("a b\nc", "a b\nc.orr-backup"), 0);
    dir().write("tree/a b\nc", "new");
    dir().mkdir("tree/m");
    dir().write("tree/m/x", "new x");
    if (commit) {
      EXPECT_EQ(journal.Commit(), 0);
    }
    journal.Begin("");  // forget it in memory, as a killed process would
    return ScratchDir::ReadFile(patch_ + "/update.journal");
  }

  InScratchDir in_;
  std::string patch_;
};

TEST_F(JournalTest, CutAtAnyByteIsTakenWholeOrNotAtAll) {
  MakeOld();
  const auto old_tree = Snapshot(dir().path("tree"));
  const std::string whole = Run();
  ASSERT_NE(whole.find("\nP\n"), std::string::npos);
  const auto crashed_tree = Snapshot(dir().path("tree"));

  // Each round makes new files, whose inode numbers the journal holds: the
  // cut is counted from the end of that round's journal.
  for (size_t cut = 0; cut <= whole.size(); cut++) {
    SCOPED_TRACE("journal cut by " + std::to_string(cut) + " bytes");
    MakeOld();
    const std::string journal = Run();
    dir().write("patch/update.journal", journal.substr(0, journal.size() - std::min(cut, journal.size())));
    bool done = true;
    ASSERT_EQ(UpdateJournal::Recover("update-1", &done), 0);
    EXPECT_FALSE(done);
    const auto now = Snapshot(dir().path("tree"));
    // Only a complete plan may undo anything; it then undoes everything.
    if (cut == 0) {
      EXPECT_EQ(now, old_tree);
    } else {
      EXPECT_EQ(now, crashed_tree);
    }
  }
}

TEST_F(JournalTest, CommittedJournalOfTheSameUpdateIsDoneAndKept) {
  MakeOld();
  Run(/*commit=*/true);
  bool done = false;
  ASSERT_EQ(UpdateJournal::Recover("update-1", &done), 0);
  EXPECT_TRUE(done);
  // Rolled forward: the backup is gone, the new files stay.
  EXPECT_FALSE(dir().exists("tree/a b\nc.orr-backup"));
  EXPECT_EQ(dir().read("tree/a b\nc"), "new");
  EXPECT_TRUE(dir().exists("patch/update.journal"));

  // A tree that no longer holds what the update left is not done.
  // Made while the old one still exists, so it cannot get the same inode.
  dir().write("tree/m/x.new", "made anew since");
  ASSERT_EQ(rename(dir().path("tree/m/x.new").c_str(), dir().path("tree/m/x").c_str()), 0);
  ASSERT_EQ(UpdateJournal::Recover("update-1", &done), 0);
  EXPECT_FALSE(done);
  EXPECT_FALSE(dir().exists("patch/update.journal"));

  // Another update finds it complete too, but takes it away.
  MakeOld();
  Run(/*commit=*/true);
  ASSERT_EQ(UpdateJournal::Recover("update-2", &done), 0);
  EXPECT_FALSE(done);
  EXPECT_FALSE(dir().exists("patch/update.journal"));
}

}  // namespace
