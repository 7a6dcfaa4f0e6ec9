/*
 * Runs the update log against real files in scratch directories and compares the exact bytes it
 * leaves there: which lines are kept, which file is chosen, and what a closed or unopenable log
 * does with writes. The log is one shared object, so a test opens it, writes, and then closes or
 * flushes it before reading the file back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "tests/common/scratch_dir.h"
#include "updatebase/update_log.h"

namespace {

// The log is process-wide: every test starts and ends with it closed.
class UpdateLogTest : public ::testing::Test {
 protected:
  // Open changes nothing on a log that is already open, so one left open by earlier code would
  // keep its old path and take this test's lines.
  void SetUp() override { UpdateLog::Instance().Close(); }
  void TearDown() override { UpdateLog::Instance().Close(); }
  ScratchDir dir_;
};

TEST_F(UpdateLogTest, WritesPlainLinesAndDropsThemWhenNotOpen) {
  UpdateLog& log = UpdateLog::Instance();
  // Dropped for good, not held back until Open: the expected text starts with the first line
  // written after it.
  log.Write("before open %d", 1);
  log.Open(dir_.root().c_str(), "update.log", nullptr, false);
  ASSERT_TRUE(log.IsOpen());
  log.Write("PATCH DIRECTORY %s", "/p");
  log.Warn("low on %s", "space");
  log.Write("ensure_remove: failed to remove file: %s, rv: %d, err: %d", "a", -1, 2);
  log.Close();
  log.Write("after close");
  log.Warn("after close");
  log.Flush();

  EXPECT_EQ(dir_.read("update.log"),
            "PATCH DIRECTORY /p\n"
            "*** Warning: low on space***\n"
            "ensure_remove: failed to remove file: a, rv: -1, err: 2\n");
}

TEST_F(UpdateLogTest, OpenTruncatesOrAppends) {
  dir_.write("update.log", "old run\n");
  UpdateLog& log = UpdateLog::Instance();

  log.Open(dir_.root().c_str(), "update.log", nullptr, true);
  log.Write("appended");
  log.Close();
  EXPECT_EQ(dir_.read("update.log"), "old run\nappended\n");

  log.Open(dir_.root().c_str(), "update.log", nullptr, false);
  log.Write("fresh");
  // Flush is enough to read the lines while the log stays open; TearDown closes it.
  log.Flush();
  EXPECT_EQ(dir_.read("update.log"), "fresh\n");
}

TEST_F(UpdateLogTest, SecondOpenWhileOpenChangesNothing) {
  dir_.mkdir("other");
  UpdateLog& log = UpdateLog::Instance();
  log.Open(dir_.root().c_str(), "update.log", nullptr, false);
  // Copied into a string, so the later comparison is with the path as it was before the second
  // Open.
  const std::string first = log.Path();
  log.Open(dir_.path("other").c_str(), "update.log", nullptr, false);
  log.Write("line");
  log.Close();

  EXPECT_EQ(first, dir_.path("update.log"));
  EXPECT_EQ(std::string(log.Path()), first);
  EXPECT_EQ(dir_.read("update.log"), "line\n");
  EXPECT_FALSE(dir_.exists("other/update.log"));
}

// A replace request logs into "last-update.log" when it exists, else into
// "update.log" of the same directory.
TEST_F(UpdateLogTest, ReplaceRequestFallbackName) {
  struct Case {
    const char* name;
    bool last_exists;
    bool update_exists;
    const char* expect_last;
    const char* expect_update;
  };
  const Case cases[] = {
      {"last exists", true, true, "last\nnew\n", "update\n"},
      {"only update.log", false, true, "<missing>", "update\nnew\n"},
      {"neither", false, false, "<missing>", "new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.last_exists) dir.write("last-update.log", "last\n");
    if (c.update_exists) dir.write("update.log", "update\n");
    UpdateLog& log = UpdateLog::Instance();
    // With neither file there, the fallback name is the one created: the last case expects "new"
    // in update.log and no last-update.log.
    log.Open(dir.root().c_str(), "last-update.log", "update.log", true);
    log.Write("new");
    log.Close();
    EXPECT_EQ(dir.read("last-update.log"), c.expect_last);
    EXPECT_EQ(dir.read("update.log"), c.expect_update);
  }
}

TEST_F(UpdateLogTest, UnopenableLogRecordsNothing) {
  UpdateLog& log = UpdateLog::Instance();
  log.Open(dir_.path("missing").c_str(), "update.log", nullptr, false);
  EXPECT_FALSE(log.IsOpen());
  log.Write("dropped");
  log.Warn("dropped");
  log.Flush();
  log.Close();
  EXPECT_FALSE(dir_.exists("missing"));

  // A path too long for the buffer is not opened under a cut-down name.
  const std::string long_dir = dir_.root() + "/" + std::string(1100, 'd');
  log.Open(long_dir.c_str(), "update.log", nullptr, false);
  EXPECT_FALSE(log.IsOpen());
}

TEST_F(UpdateLogTest, InstanceIsOneObjectForEveryThread) {
  UpdateLog* seen[8] = {};
  std::thread threads[8];
  // Each thread fills its own slot, so the array needs no lock; i is captured by value because the
  // loop goes on changing it.
  for (int i = 0; i < 8; ++i) threads[i] = std::thread([&seen, i] { seen[i] = &UpdateLog::Instance(); });
  for (auto& t : threads) t.join();
  for (UpdateLog* p : seen) EXPECT_EQ(p, &UpdateLog::Instance());
}

}  // namespace
