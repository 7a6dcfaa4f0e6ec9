/*
 * Checks the helpers that create a path's parent directories, write update.status and format a
 * path into a fixed buffer. write_status takes no directory: it uses the one last given to
 * set_patch_directory, which is state of the process, so a test that writes the status sets it
 * first. Results are judged by return values, by the captured log and by what the scratch
 * directory holds afterwards.
 */
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/updater/log_capture.h"
#include "updatebase/errors.h"
#include "updatebase/parent_dir.h"
#include "updatebase/path_buffer.h"
#include "updatebase/status.h"

namespace {

class StatusTest : public ::testing::Test {
 protected:
  // The patch directory outlives a test object, so it is cleared here; otherwise a later test
  // could write into a scratch directory that is gone.
  void TearDown() override { set_patch_directory(nullptr); }

  ScratchDir dir_;
  LogCapture log_;
  // The tests compare exact modes such as 0755 and 0644, which would otherwise vary with the umask
  // of the shell that started them.
  ScopedUmask umask_{022};
};

TEST_F(StatusTest, EnsureParentDirCreatesEveryAncestorButTheLast) {
  struct Case {
    const char* name;
    const char* rel;
    const char* created[3];
    const char* not_created;
  };
  // The rows share one scratch directory and run in order: the last one counts on a/b from the
  // first, so that a/b/d is the one level it still has to create.
  const Case cases[] = {
      {"three components", "a/b/c", {"a", "a/b", nullptr}, "a/b/c"},
      {"trailing slash", "x/y/", {"x", "x/y", nullptr}, nullptr},
      {"doubled slash", "m//n", {"m", nullptr, nullptr}, "m//n"},
      {"existing ancestors", "a/b/d/e", {"a/b/d", nullptr, nullptr}, "a/b/d/e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path(c.rel);
    const std::string before = path;
    EXPECT_EQ(ensure_parent_dir(path.data()), 0);
    EXPECT_EQ(path, before) << "every cut must be put back";
    for (const char* d : c.created) {
      if (d) {
        // The comparison covers the file type as well as the permission bits.
        EXPECT_EQ(dir_.mode(d), S_IFDIR | 0755) << d;
      }
    }
    if (c.not_created) {
      EXPECT_FALSE(dir_.exists(c.not_created));
    }
  }
  EXPECT_EQ(log_.take(), "");
}

TEST_F(StatusTest, EnsureParentDirWithoutSlashDoesNothing) {
  char name[] = "no-slash-here";
  EXPECT_EQ(ensure_parent_dir(name), 0);
  EXPECT_STREQ(name, "no-slash-here");
  // The one slash here is the leading one, and there is nothing before it to create.
  char root_child[] = "/";
  EXPECT_EQ(ensure_parent_dir(root_child), 0);
}

TEST_F(StatusTest, EnsureParentDirReportsAFileInTheWay) {
  dir_.write("file", "x");
  std::string path = dir_.path("file/sub/leaf");
  EXPECT_EQ(ensure_parent_dir(path.data()), UERR_WRITE);
  // The buffer has to be whole again on the failure path too.
  EXPECT_EQ(path, dir_.path("file/sub/leaf"));
  // Only the first failure is logged: the deeper level is not attempted.
  EXPECT_EQ(log_.take(), "ensure_parent_dir: failed to create directory: " + dir_.path("file/sub") +
                           ", err: " + std::to_string(ENOTDIR) + "\n");
}

TEST_F(StatusTest, WriteStatusLeavesExactlyTheText) {
  set_patch_directory(dir_.root().c_str());
  // The order matters: "applied\n" (8 bytes) follows "succeeded\n" (10 bytes), so writing in place
  // without truncating would leave "applied\nd\n".
  const char* texts[] = {"applying", "failed: 7\n", "succeeded\n", "applied\n", "pending"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_status(text));
    // Each write replaces the whole file, a shorter text included.
    EXPECT_EQ(dir_.read("update.status"), text);
  }
  ASSERT_TRUE(write_status("failed: 7\n"));
  EXPECT_EQ(dir_.read("update.status").size(), 10u);
}

TEST_F(StatusTest, WriteStatusCreatesMissingPatchDirectories) {
  const std::string patch = dir_.path("one/two");
  set_patch_directory(patch.c_str());
  ASSERT_TRUE(write_status("applying"));
  EXPECT_EQ(dir_.read("one/two/update.status"), "applying");
  EXPECT_EQ(dir_.mode("one"), S_IFDIR | 0755);
  EXPECT_EQ(dir_.mode("one/two"), S_IFDIR | 0755);
}

TEST_F(StatusTest, WriteStatusFailures) {
  struct Case {
    const char* name;
    std::string patch_dir;
  };
  dir_.write("plain-file", "x");
  dir_.mkdir("status-is-dir");
  dir_.mkdir("status-is-dir/update.status");
  const Case cases[] = {
      {"patch dir is a file", dir_.path("plain-file")},
      {"ancestor is a file", dir_.path("plain-file/sub")},
      {"status is a directory", dir_.path("status-is-dir")},
      {"path longer than the buffer", dir_.root() + "/" + std::string(1020, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_patch_directory(c.patch_dir.c_str());
    EXPECT_FALSE(write_status("applying"));
  }
}

// A write that cannot complete (here: a file-size limit of 4 bytes) leaves
// the old value whole, and no temporary file behind; a link at the status's
// name is replaced, its target never written.
TEST_F(StatusTest, WriteStatusReplacesTheOldValueAtOnceOrNotAtAll) {
  set_patch_directory(dir_.root().c_str());
  ASSERT_TRUE(write_status("applying"));
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
  // an error instead.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Lowering the soft limit alone lets it be raised again without privilege.
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit is back, since the test's own output could run
  // into the limit as well.
  const bool written = write_status("succeeded\n");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_EQ(dir_.read("update.status"), "applying");
  EXPECT_FALSE(dir_.exists(".update.status.new"));

  // Mode 0444 differs from the 0644 expected at the end, which shows that a new file took the
  // link's place.
  dir_.write("target", "not the status", 0444);
  ASSERT_EQ(unlink(dir_.path("update.status").c_str()), 0);
  dir_.symlink("target", "update.status");
  ASSERT_TRUE(write_status("failed: 7\n"));
  EXPECT_EQ(dir_.read("update.status"), "failed: 7\n");
  EXPECT_EQ(dir_.read("target"), "not the status");
  EXPECT_EQ(dir_.mode("update.status"), static_cast<mode_t>(S_IFREG | 0644));
}

TEST(FormatPathTest, CutsAtTheBufferAndSaysSo) {
  char buf[kMaxPath];
  EXPECT_TRUE(format_path(buf, "%s/%s", "dir", "name"));
  EXPECT_STREQ(buf, "dir/name");

  // With its terminating zero this text fills the buffer exactly; one more character has to be
  // cut.
  const std::string fits(kMaxPath - 1, 'a');
  EXPECT_TRUE(format_path(buf, "%s", fits.c_str()));
  EXPECT_EQ(std::string(buf), fits);

  const std::string over(kMaxPath, 'b');
  EXPECT_FALSE(format_path(buf, "%s", over.c_str()));
  EXPECT_EQ(std::string(buf), over.substr(0, kMaxPath - 1));
}

}  // namespace
