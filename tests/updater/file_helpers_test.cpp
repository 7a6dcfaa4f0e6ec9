/*
 * Runs the helpers that open, rename, copy and remove files on real trees in a scratch directory,
 * and checks the return codes, the resulting tree and the log text. The fixture gives each test a
 * fresh directory, a log capture and a fixed umask. Taking the log also empties it, so a loop over
 * cases sees just the messages of the current one. Failures come from causes that do not depend on
 * permissions, such as a file size limit or a path too long for the buffer, because root would get
 * past a permission check.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/updater/log_capture.h"
#include "updatebase/errors.h"
#include "updatebase/parent_dir.h"
#include "updatebase/path_buffer.h"
#include "updater/file_helpers.h"

namespace {

// The tail that many log messages share; the numbers come from errno constants, so the expected
// texts do not depend on the platform's values.
std::string err(int e) { return ", err: " + std::to_string(e); }

std::string pattern(size_t size) {
  std::string s(size, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all 32768-byte blocks equal. Adding i /
  // 251 shifts the values by about 130 from one block to the next, so a lost or swapped block
  // shows.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Limits the size of every file this process writes, so that writes fail
// even for root; the signal that would come with it is ignored meanwhile.
class FileSizeLimit {
 public:
  // The signal has to be ignored before the limit is in force, as its default action ends the
  // process. With it ignored, a write beyond the limit fails with EFBIG instead.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes first, so that no write can meet it once the old signal handling is back.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

// A chain of directories whose innermost entry has a full path longer than a
// path buffer holds.
std::string make_too_deep(const ScratchDir& dir, const std::string& top) {
  // Each added name has 200 letters, within the usual limit of 255 for a single name, so it is
  // only the whole path that is too long. The result is the innermost directory, relative to the
  // scratch directory.
  std::string rel = top;
  dir.mkdir(rel);
  while (dir.path(rel).size() < kMaxPath + 10) {
    rel += "/" + std::string(200, 'd');
    dir.mkdir(rel);
  }
  dir.write(rel + "/leaf", "x");
  return rel;
}

class FileHelpersTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_.path(rel); }

  ScratchDir dir_;
  LogCapture log_;
  // With this umask, directories that the helpers create with default permissions come out as
  // 0755, whoever runs the tests.
  ScopedUmask umask_{022};
};

// ---------------------------------------------------------------------------
// open_with_mode, make_owner_writable, ensure_remove
// ---------------------------------------------------------------------------

TEST_F(FileHelpersTest, OpenWithModeForcesTheModeOnlyForWriting) {
  struct Case {
    const char* open_mode;
    bool sets_mode;
  };
  // A mode string counts as writing if it has a "w", an "a" or a "+"; the "b" and "t" make no
  // difference.
  const Case cases[] = {{"r", false},  {"rb", false}, {"rt", false}, {"r+", true},
                        {"rb+", true}, {"w", true},   {"wb+", true}, {"a", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_mode);
    // The file exists with 0600 before each open. Creation permissions do not apply to an existing
    // file, so a new mode can only come from an explicit change.
    dir_.write("f", "data", 0600);
    FILE* f = open_with_mode(P("f").c_str(), c.open_mode, S_IFREG | 0751);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(dir_.mode("f"), S_IFREG | (c.sets_mode ? 0751 : 0600));
  }
}

TEST_F(FileHelpersTest, OpenWithModeRefusesAModeTheFileDoesNotReport) {
  // Without its type bits the asked mode can never match what the file reports.
  EXPECT_EQ(open_with_mode(P("new").c_str(), "wb", 0644), nullptr);
  FILE* f = open_with_mode(P("new").c_str(), "wb", S_IFREG | 0644);
  ASSERT_NE(f, nullptr);
  fclose(f);
  // Parent directories are not created here, unlike in rename_file.
  EXPECT_EQ(open_with_mode(P("missing/f").c_str(), "wb", S_IFREG | 0644), nullptr);
}

TEST_F(FileHelpersTest, MakeOwnerWritableAddsOnlyTheOwnerWriteBit) {
  dir_.write("ro", "x", 0444);
  dir_.write("rw", "x", 0640);
  make_owner_writable(P("ro").c_str());
  make_owner_writable(P("rw").c_str());
  // The function returns nothing, and a missing path must simply have no effect.
  make_owner_writable(P("missing").c_str());
  // 0444 with the owner write bit 0200 added is 0644; the group and others gain nothing.
  EXPECT_EQ(dir_.mode("ro"), S_IFREG | 0644);
  EXPECT_EQ(dir_.mode("rw"), S_IFREG | 0640);
}

TEST_F(FileHelpersTest, EnsureRemove) {
  dir_.write("read-only", "x", 0444);
  // Removing an entry needs write permission on its parent, not on the entry, so a read-only
  // directory can go as long as it is empty.
  dir_.mkdir("empty", 0555);
  dir_.mkdir("full");
  dir_.write("full/f", "x");
  EXPECT_EQ(ensure_remove(P("read-only").c_str()), 0);
  EXPECT_EQ(ensure_remove(P("empty").c_str()), 0);
  EXPECT_FALSE(dir_.exists("read-only"));
  EXPECT_FALSE(dir_.exists("empty"));

  // Only empty directories are removed. A missing path is a failure too, so callers that do not
  // mind its absence have to check first.
  EXPECT_EQ(ensure_remove(P("full").c_str()), -1);
  EXPECT_EQ(ensure_remove(P("missing").c_str()), -1);
  EXPECT_EQ(log_.take(),
            "ensure_remove: failed to remove file: " + P("full") + ", rv: -1" + err(ENOTEMPTY) +
                "\nensure_remove: failed to remove file: " + P("missing") + ", rv: -1" +
                err(ENOENT) + "\n");
}

// ---------------------------------------------------------------------------
// rename_file
// ---------------------------------------------------------------------------

TEST_F(FileHelpersTest, RenameFileMovesFilesAndDirectories) {
  struct Case {
    const char* name;
    const char* source;
    const char* destination;
    bool allow_dirs;
    const char* log;
  };
  dir_.write("a", "new");
  dir_.write("b", "new b");
  dir_.write("old", "old", 0444);
  dir_.mkdir("d1");
  dir_.write("d1/inner", "1");
  dir_.mkdir("d2");
  dir_.write("d2/inner", "2");
  dir_.mkdir("empty-target");
  // Each case has a source of its own, so they can share one tree. A directory is moved whether
  // allow_dirs is true or false, with the same log line and result 0.
  const Case cases[] = {
      {"into missing directories", "a", "x/y/a", false, ""},
      {"onto a read-only file", "b", "old", false, ""},
      {"directory, directories not allowed", "d1", "moved1", false,
       "rename_file: proceeding to rename the directory\n"},
      {"directory onto an empty directory", "d2", "empty-target", true,
       "rename_file: proceeding to rename the directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rename_file gets the destination as a writable buffer, hence the copy. It must hold the same
    // path again afterwards, which is checked after failures too.
    std::string destination = P(c.destination);
    EXPECT_EQ(rename_file(P(c.source).c_str(), destination.data(), c.allow_dirs), 0);
    EXPECT_EQ(destination, P(c.destination));
    EXPECT_FALSE(dir_.exists(c.source));
    EXPECT_EQ(log_.take(), c.log);
  }
  EXPECT_EQ(dir_.read("x/y/a"), "new");
  // The missing parents were made on the way, with default permissions.
  EXPECT_EQ(dir_.mode("x/y"), S_IFDIR | 0755);
  EXPECT_EQ(dir_.read("old"), "new b");
  EXPECT_EQ(dir_.read("moved1/inner"), "1");
  EXPECT_EQ(dir_.read("empty-target/inner"), "2");
}

TEST_F(FileHelpersTest, RenameFileFailures) {
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    bool allow_dirs;
    int expected;
    std::string log;
  };
  dir_.write("f", "keep");
  dir_.write("g", "keep g");
  dir_.mkdir("nonempty");
  dir_.write("nonempty/x", "x");
  // A FIFO is neither a file nor a directory, so it is refused even where allow_dirs is true.
  mkfifo(P("fifo").c_str(), 0644);
  dir_.mkdir("dir");
  // An existing destination is removed before the rename, which is why a non-empty directory there
  // stops the call in ensure_remove. Missing parents are also made before it: EINVAL in the last
  // case shows that dir/sub existed when the rename was tried, since a missing parent would give
  // ENOENT. So a failed call can leave new directories behind.
  const Case cases[] = {
      {"missing source", P("missing"), P("to"), false, UERR_READ,
       "rename_file: failed to read file status info: " + P("missing") + err(ENOENT) + "\n"},
      {"onto a non-empty directory", P("f"), P("nonempty"), false, UERR_RENAME_DEST,
       "ensure_remove: failed to remove file: " + P("nonempty") + ", rv: -1" + err(ENOTEMPTY) +
           "\nrename_file: destination file exists and could not be removed: " + P("nonempty") +
           "\n"},
      {"neither file nor directory", P("fifo"), P("to"), true, UERR_RENAME_SOURCE,
       "rename_file: path present, but not a file: " + P("fifo")},
      {"destination parent is a file", P("g"), P("f/sub/to"), false, UERR_WRITE,
       "ensure_parent_dir: failed to create directory: " + P("f/sub") + err(ENOTDIR) + "\n"},
      {"directory into itself", P("dir"), P("dir/sub/to"), true, UERR_WRITE,
       "rename_file: proceeding to rename the directory\n"
       "rename_file: failed to rename file - src: " + P("dir") + ", dst:" + P("dir/sub/to") +
           err(EINVAL) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string destination = c.destination;
    EXPECT_EQ(rename_file(c.source.c_str(), destination.data(), c.allow_dirs), c.expected);
    EXPECT_EQ(destination, c.destination);
    // The error number of a non-file source is whatever errno held: only the
    // start of that line is fixed.
    EXPECT_EQ(log_.take().substr(0, c.log.size()), c.log);
  }
  // A failed rename must cost neither the source nor what stood at the destination.
  EXPECT_EQ(dir_.read("f"), "keep");
  EXPECT_EQ(dir_.read("g"), "keep g");
  EXPECT_EQ(dir_.read("nonempty/x"), "x");
}

// ---------------------------------------------------------------------------
// ensure_copy, ensure_copy_symlink
// ---------------------------------------------------------------------------

TEST_F(FileHelpersTest, EnsureCopyKeepsBytesAndMode) {
  struct Case {
    const char* name;
    size_t size;
    mode_t mode;
  };
  // 32768 bytes fill one block exactly, so the end of the file only shows at the next read. 100000
  // bytes make three full blocks and a rest of 1696.
  const Case cases[] = {
      {"empty", 0, 0644},
      {"one block exactly", 32768, 0600},
      {"several blocks, read-only", 100000, 0444},
      {"executable", 5, 0751},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = pattern(c.size);
    dir_.write("src", bytes, c.mode);
    // An older, read-only copy is overwritten.
    dir_.write("dst", "previous content that is longer", 0400);
    EXPECT_EQ(ensure_copy(P("src").c_str(), P("dst").c_str()), 0);
    EXPECT_TRUE(dir_.read("dst") == bytes) << "copy differs";
    // The copy has the source's mode, not the 0400 of the file it replaced.
    EXPECT_EQ(dir_.mode("dst"), S_IFREG | c.mode);
  }
  EXPECT_EQ(log_.take(), "");
}

TEST_F(FileHelpersTest, EnsureCopyFailures) {
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    int expected;
    std::string log;
  };
  dir_.write("src", "abc");
  // ensure_copy makes no parent directories, so a missing one is a write error. The first case
  // fails on the source's status, before the destination is touched.
  const Case cases[] = {
      {"missing source", P("missing"), P("dst"), UERR_READ,
       "ensure_copy: failed to read file status info: " + P("missing") + err(ENOENT) + "\n"},
      {"destination in a missing directory", P("src"), P("none/dst"), UERR_WRITE,
       "ensure_copy: failed to open the file for writing: " + P("none/dst") + err(ENOENT) + "\n"},
      // Opens like a regular file, but reading from its start (address 0) fails.
      {"source that cannot be read", "/proc/self/mem", P("dst"), UERR_READ,
       "ensure_copy: failed to read the file: /proc/self/mem" + err(EIO) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ensure_copy(c.source.c_str(), c.destination.c_str()), c.expected);
    EXPECT_EQ(log_.take(), c.log);
  }
}

TEST_F(FileHelpersTest, EnsureCopyReportsAWriteThatFails) {
  // Large: the write fails while blocks go out. Small: the bytes wait in the
  // stream and only the final flush meets the limit.
  for (size_t size : {size_t{100000}, size_t{100}}) {
    SCOPED_TRACE(size);
    dir_.write("src", pattern(size));
    int rv;
    {
      // The source is written before the limit applies, and the braces lift the limit before the
      // checks, which may need to write themselves. With 100000 bytes the limit is 50000: the
      // first 32768-byte block fits and the second crosses it.
      FileSizeLimit limit(size / 2);
      rv = ensure_copy(P("src").c_str(), P("dst").c_str());
    }
    // Both sizes give the same code and message, so an error that appears only in the last flush
    // is not lost.
    EXPECT_EQ(rv, UERR_COPY_WRITE);
    EXPECT_EQ(log_.take(),
              "ensure_copy: failed to write the file: " + P("dst") + err(EFBIG) + "\n");
  }
}

TEST_F(FileHelpersTest, SymlinksAreCopiedAsLinks) {
  dir_.write("target", "t");
  dir_.symlink("target", "rel-link");
  dir_.symlink("/nowhere/at/all", "dangling");
  // 1024 bytes is the longest link target that is still copied; the next test shows that 1025 are
  // refused.
  const std::string exact(1024, 'x');
  dir_.symlink(exact, "long-link");

  for (const char* name : {"rel-link", "dangling", "long-link"}) {
    SCOPED_TRACE(name);
    const std::string copy = std::string(name) + "-copy";
    EXPECT_EQ(ensure_copy(P(name).c_str(), P(copy).c_str()), 0);
    // The copy is a link itself, and for the dangling one there is no content that could have been
    // copied instead.
    EXPECT_TRUE(S_ISLNK(dir_.mode(copy)));
    // readlink does not end its result with a zero. The cleared buffers, of which one byte is kept
    // free, supply it, and 2048 leaves ample room for the longest target here.
    char a[2048] = {}, b[2048] = {};
    EXPECT_GT(readlink(P(name).c_str(), a, sizeof a - 1), 0);
    EXPECT_GT(readlink(P(copy).c_str(), b, sizeof b - 1), 0);
    EXPECT_STREQ(a, b);
  }
  EXPECT_EQ(log_.take(), "");
}

TEST_F(FileHelpersTest, EnsureCopySymlinkFailures) {
  dir_.write("plain", "p");
  dir_.symlink("plain", "link");
  dir_.write("taken", "t");
  // One byte longer than a link target may be: refused, not copied cut.
  dir_.symlink(std::string(1025, 'y'), "too-long");

  // The three calls fail for different reasons but return the same code, even where creating the
  // new link is what failed; only the log tells them apart. An existing destination is not
  // replaced, unlike in ensure_copy with a regular file.
  EXPECT_EQ(ensure_copy_symlink(P("plain").c_str(), P("c1").c_str()), UERR_READ);
  EXPECT_EQ(ensure_copy_symlink(P("link").c_str(), P("taken").c_str()), UERR_READ);
  EXPECT_EQ(ensure_copy_symlink(P("too-long").c_str(), P("c2").c_str()), UERR_READ);
  EXPECT_FALSE(dir_.exists("c1"));
  EXPECT_FALSE(dir_.exists("c2"));
  EXPECT_EQ(dir_.read("taken"), "t");
  EXPECT_EQ(log_.take(),
            "ensure_copy_symlink: failed to read the link: " + P("plain") + err(EINVAL) + "\n" +
                "ensure_copy_symlink: failed to create the new link: " + P("taken") +
                ", target: plain err: " + std::to_string(EEXIST) + "\n" +
                "ensure_copy_symlink: failed to read the link: " + P("too-long") +
                err(ENAMETOOLONG) + "\n");
}

// ---------------------------------------------------------------------------
// ensure_copy_recursive
// ---------------------------------------------------------------------------

TEST_F(FileHelpersTest, CopyRecursiveCopiesTheTreeButTheExclusions) {
  dir_.mkdir("src");
  dir_.write("src/top", "top", 0640);
  dir_.mkdir("src/sub", 0750);
  dir_.write("src/sub/inner", pattern(40000), 0755);
  dir_.mkdir("src/sub/empty");
  // Links are copied with their text unchanged, so the relative ones lead to entries of the new
  // tree once they are in dst.
  dir_.symlink("../top", "src/sub/link-to-file");
  dir_.symlink("sub", "src/link-to-dir");
  dir_.mkdir("src/updated");
  dir_.write("src/updated/staged", "s");
  // Differs from the excluded "updated" in its last letter only, and contains both an excluded and
  // a kept entry. This shows that exclusions match whole paths and that excluding a child leaves
  // its siblings alone.
  dir_.mkdir("src/updates");
  dir_.mkdir("src/updates/0");
  dir_.write("src/updates/1", "keep");

  // The exclusions match whatever their letter case.
  const std::string ex1 = P("SRC/UPDATED");
  const std::string ex2 = P("src/Updates/0");
  // Exclusions are full source paths, not names relative to the tree, and there are always two
  // places for them.
  const char* const exclusions[2] = {ex1.c_str(), ex2.c_str()};
  EXPECT_EQ(ensure_copy_recursive(P("src").c_str(), P("dst").c_str(), exclusions), 0);

  EXPECT_EQ(dir_.read("dst/top"), "top");
  EXPECT_EQ(dir_.mode("dst/top"), S_IFREG | 0640);
  // Subdirectories take the mode of their source as well, here 0750 rather than the default 0755.
  EXPECT_EQ(dir_.mode("dst/sub"), S_IFDIR | 0750);
  EXPECT_TRUE(dir_.read("dst/sub/inner") == pattern(40000)) << "copy differs";
  EXPECT_EQ(dir_.mode("dst/sub/empty"), S_IFDIR | 0755);
  EXPECT_TRUE(S_ISLNK(dir_.mode("dst/sub/link-to-file")));
  EXPECT_TRUE(S_ISLNK(dir_.mode("dst/link-to-dir")));
  EXPECT_FALSE(dir_.exists("dst/updated"));
  EXPECT_FALSE(dir_.exists("dst/updates/0"));
  EXPECT_EQ(dir_.read("dst/updates/1"), "keep");
  EXPECT_EQ(log_.take(), "");
}

TEST_F(FileHelpersTest, CopyRecursiveEdgeCases) {
  // A null entry excludes nothing.
  const char* const none[2] = {nullptr, nullptr};
  dir_.mkdir("empty-src");
  dir_.mkdir("empty-dst");
  // A destination directory that exists already is no error.
  EXPECT_EQ(ensure_copy_recursive(P("empty-src").c_str(), P("empty-dst").c_str(), none), 0);

  // A single file or link is copied as such.
  dir_.write("file", "f", 0600);
  EXPECT_EQ(ensure_copy_recursive(P("file").c_str(), P("file-copy").c_str(), none), 0);
  EXPECT_EQ(dir_.read("file-copy"), "f");
  EXPECT_EQ(log_.take(), "");

  EXPECT_EQ(ensure_copy_recursive(P("missing").c_str(), P("x").c_str(), none), UERR_READ);
  // Only the last component of the destination is created, so a missing parent gives ENOENT.
  EXPECT_EQ(ensure_copy_recursive(P("empty-src").c_str(), P("no/such").c_str(), none), UERR_WRITE);
  EXPECT_EQ(log_.take(), "ensure_copy_recursive: path doesn't exist: " + P("missing") +
                             ", rv: -1" + err(ENOENT) + "\n" +
                             "ensure_copy_recursive: could not create destination directory: " +
                             P("no/such") + ", rv: -1" + err(ENOENT) + "\n");
}

TEST_F(FileHelpersTest, CopyRecursiveStopsAtAPathTooLongForTheBuffer) {
  const char* const none[2] = {nullptr, nullptr};
  // The source is longer than a path buffer only at its far end, so the copy starts normally and
  // meets the problem deep in the recursion.
  const std::string deep = make_too_deep(dir_, "src");
  EXPECT_EQ(ensure_copy_recursive(P("src").c_str(), P("dst").c_str(), none), UERR_READ);
  // Nothing is written under a cut-down name.
  EXPECT_NE(log_.take().find("ensure_copy_recursive: path too long: "), std::string::npos);
  // substr(3) drops "src", which leaves the same path below dst.
  EXPECT_FALSE(dir_.exists("dst" + deep.substr(3) + "/leaf"));
}

// ---------------------------------------------------------------------------
// ensure_remove_recursive
// ---------------------------------------------------------------------------

TEST_F(FileHelpersTest, RemoveRecursiveRemovesTheTreeButNotLinkTargets) {
  dir_.mkdir("outside");
  dir_.write("outside/kept", "k");
  dir_.mkdir("tree");
  dir_.write("tree/ro", "r", 0444);
  dir_.mkdir("tree/sub");
  dir_.write("tree/sub/f", "f");
  // A removal that followed this link would empty a directory outside the tree.
  dir_.symlink(P("outside"), "tree/sub/link-to-dir");
  // Empty, so its missing write permission does not matter; it would only prevent removing entries
  // inside it.
  dir_.mkdir("tree/sub/ro-dir", 0555);
  EXPECT_EQ(ensure_remove_recursive(P("tree").c_str(), false), 0);
  EXPECT_FALSE(dir_.exists("tree"));
  EXPECT_EQ(dir_.read("outside/kept"), "k");

  // A single file, and a link to a directory, are removed as themselves.
  dir_.write("single", "s");
  dir_.symlink(P("outside"), "dir-link");
  EXPECT_EQ(ensure_remove_recursive(P("single").c_str(), false), 0);
  EXPECT_EQ(ensure_remove_recursive(P("dir-link").c_str(), false), 0);
  EXPECT_FALSE(dir_.exists("single"));
  EXPECT_FALSE(dir_.exists("dir-link"));
  EXPECT_EQ(dir_.read("outside/kept"), "k");

  // Unlike ensure_remove, this reports a missing path by its return value alone and logs nothing.
  EXPECT_EQ(ensure_remove_recursive(P("missing").c_str(), true), -1);
  EXPECT_EQ(log_.take(), "");
}

TEST_F(FileHelpersTest, RemoveRecursiveContinueFlag) {
  // An entry too deep for a path buffer cannot be removed, whoever runs this.
  for (bool keep_going : {false, true}) {
    SCOPED_TRACE(keep_going);
    // Each round needs a new directory, because the tree that cannot be removed stays behind from
    // the round before.
    ScratchDir dir;
    dir.mkdir("top");
    dir.write("top/removable", "r");
    make_too_deep(dir, "top/deep");
    // The flag changes how much is removed, not the verdict: with entries left over, the result is
    // an error either way.
    EXPECT_NE(ensure_remove_recursive(dir.path("top").c_str(), keep_going), 0);
    EXPECT_TRUE(dir.exists("top/deep"));
    // Only with the flag is every other entry tried whatever the order.
    if (keep_going) {
      EXPECT_FALSE(dir.exists("top/removable"));
    }
  }
  // The log covers both rounds here, so this shows that the message appeared at least once.
  EXPECT_NE(log_.take().find("ensure_remove_recursive: path too long: "), std::string::npos);
}

}  // namespace
