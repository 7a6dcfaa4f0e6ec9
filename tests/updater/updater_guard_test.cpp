// The updater program against trees and command lines that try to make it
// reach outside the apply-to directory, lose the installation, hang, or
// collide with another run. Every case checks the status, the log and the
// tree, and that a sentinel directory beside the installation keeps every
// byte, mode and link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/updater/updater_run.h"
#include "updatebase/errors.h"

#if defined(ORR_UPDATER_PATH)

namespace {

// Gives the whole text of the status for an error code, newline included, because the cases
// compare the status for equality: code 7 would give "failed: 7\n".
std::string Failed(int code) { return "failed: " + std::to_string(code) + "\n"; }

// A case must call ExpectOutsideUntouched itself after its run, since nothing here does so at
// teardown.
class GuardRails : public UpdaterE2E {
 protected:
  // The snapshot comes last so that it covers every entry made above; anything a test added to
  // "outside" later would count as a change.
  void SetUp() override {
    UpdaterE2E::SetUp();
    scratch_.mkdir("outside");
    scratch_.write("outside/f", "outside file");
    // Names the updater uses in its work area.
    scratch_.write("outside/update.manifest", "not a manifest");
    scratch_.write("outside/0.patch", "not a patch");
    // Read-only, so that an updater which loosened the mode of a link's target before replacing or
    // removing it would show up as a changed mode.
    scratch_.write("outside/readonly", "read-only outside", 0444);
    scratch_.mkdir("outside/dir");
    scratch_.write("outside/dir/g", "deeper outside");
    outside_ = Snapshot(scratch_.path("outside"));
  }

  // Compares whole trees, so a file newly created in "outside" fails here just as a changed or
  // missing one does.
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(Snapshot(scratch_.path("outside")), outside_);
  }

  Tree outside_;
};

// ---------------------------------------------------------------------------
// Links: a link in a directory component is refused before anything
// changes; a link as the last component is handled as the link itself.
// ---------------------------------------------------------------------------

struct LinkCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* link;       // install/<link> -> target
  // Resolved from the link's own directory: "../outside" in install/ leads to the sentinel beside
  // the installation.
  const char* target;
  const char* manifest;
  std::string status;
  // Written without the newline, which the test appends.
  const char* log_line;   // a line the log must hold
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class Links : public GuardRails, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(Links, NothingOutsideTheTreeChanges) {
  const LinkCase& c = GetParam();
  scratch_.write(in_install("f"), "inside");
  scratch_.symlink(c.target, in_install(c.link));
  // One archive serves every case, and the manifest picks what is used from it. The patch is made
  // from the exact text of outside/f, so an updater that followed the link would find a patch that
  // fits and would visibly change the sentinel.
  Archive({{"updatev3.manifest", c.manifest},
           {"new", "new bytes"},
           {"data/new", "new bytes"},
           {"f.patch", MakePatch("outside file", "patched")}});
  const Tree before = InstallTree();

  const Outcome run = Normal();
  EXPECT_EQ(Status(), c.status) << Log();
  // The newline ties the match to the end of the line: "data/f" cannot be satisfied by a line that
  // goes on to a longer path.
  EXPECT_NE(Log().find(std::string(c.log_line) + "\n"), std::string::npos) << Log();
  ExpectOutsideUntouched();
  // A refused update must leave the tree as it was, the link itself included. For a successful one
  // the log line and the sentinel are the evidence, as the tree is meant to change.
  if (c.status != "succeeded\n") {
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(InstallTree(), before);
  }
}

const std::string kOutside = Failed(UERR_OUTSIDE_TREE);
const std::string kDone = "succeeded\n";

// The first six cases have the link above the path's last component and expect a refusal. In the
// others the link is the last component or the work area: removing or adding acts on the link,
// while patch and rmdir refuse it as the wrong type. In AddIfTestBelowDirLink only the tested
// path, data/f, lies below the link; the file to add does not.
INSTANTIATE_TEST_SUITE_P(
    Updater, Links,
    ::testing::Values(
        LinkCase{"AddBelowDirLink", "data", "../outside", "add \"data/new\"\n", kOutside,
                 "check_in_tree: path leads through a symbolic link: data/new"},
        LinkCase{"PatchBelowDirLink", "data", "../outside", "patch \"f.patch\" \"data/f\"\n",
                 kOutside, "check_in_tree: path leads through a symbolic link: data/f"},
        LinkCase{"RemoveBelowDirLink", "data", "../outside", "remove \"data/f\"\n", kOutside,
                 "check_in_tree: path leads through a symbolic link: data/f"},
        LinkCase{"RmdirBelowDirLink", "data", "../outside", "rmdir \"data/dir/\"\n", kOutside,
                 "check_in_tree: path leads through a symbolic link: data/dir"},
        LinkCase{"RmrfdirBelowDirLink", "data", "../outside", "rmrfdir \"data/dir/\"\n",
                 kOutside, "check_in_tree: path leads through a symbolic link: data/dir"},
        LinkCase{"AddIfTestBelowDirLink", "data", "../outside", "add-if \"data/f\" \"new\"\n",
                 kOutside, "check_in_tree: path leads through a symbolic link: data/f"},
        LinkCase{"RmrfdirOfTheLinkRemovesTheLink", "data", "../outside", "rmrfdir \"data/\"\n",
                 kDone, "EXECUTE REMOVEFILE data"},
        LinkCase{"RemoveLinkToReadOnlyFile", "link", "../outside/readonly", "remove \"link\"\n",
                 kDone, "FINISH REMOVEFILE link"},
        LinkCase{"AddOverDanglingLink", "new", "../outside/created", "add \"new\"\n", kDone,
                 "FINISH ADD new"},
        LinkCase{"AddOverLinkToFile", "new", "../outside/f", "add \"new\"\n", kDone,
                 "FINISH ADD new"},
        LinkCase{"PatchOfALink", "g", "../outside/f", "patch \"f.patch\" \"g\"\n",
                 Failed(UERR_NOT_FILE), "path present, but not a file: g"},
        LinkCase{"RmdirOfADirLink", "data", "../outside/dir", "rmdir \"data/\"\n",
                 Failed(UERR_NOT_DIR), "path present, but not a directory: data"},
        LinkCase{"WorkAreaLink", "updating", "../outside", "add \"new\"\n", kDone,
                 "FINISH ADD new"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST_F(GuardRails, LinkAsLastComponentIsReplacedNotWrittenThrough) {
  scratch_.symlink("../outside/created", in_install("dangling"));
  scratch_.symlink("../outside/readonly", in_install("ro"));
  Archive({{"updatev3.manifest", "add \"dangling\"\nadd \"ro\"\n"},
           {"dangling", "new dangling"},
           {"ro", "new ro"}});
  const Outcome run = Normal();
  EXPECT_EQ(run.exit_status, 0) << Log();
  // Comparing the full tree also shows that no work area stays behind, and that "ro" does not take
  // over the 0444 of the file its link pointed to.
  EXPECT_EQ(InstallTree(), (Tree{{"dangling", "file 0644 new dangling"}, {"ro", "file 0644 new ro"}}));
  ExpectOutsideUntouched();
}

TEST_F(GuardRails, LogAndStatusAreNeverWrittenThroughLinks) {
  scratch_.write(in_install("f"), "old");
  scratch_.symlink("../outside/f", "patch/update.log");
  scratch_.symlink("../outside/readonly", "patch/update.status");
  Archive({{"updatev3.manifest", "add \"f\"\n"}, {"f", "new"}});
  const Outcome run = Normal();
  ExpectOutsideUntouched();
  // Shows the updater's standard error on failure, because this run has no log of its own to
  // print.
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // The status replaced the link; the log could not be opened through it.
  EXPECT_EQ(scratch_.mode("patch/update.status") & S_IFMT, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(scratch_.read(in_install("f")), "new");
}

// ---------------------------------------------------------------------------
// Modes and special files.
// ---------------------------------------------------------------------------

TEST_F(GuardRails, ArchiveModesKeepOnlyPermissionBits) {
  Archive({{"updatev3.manifest", "add \"suid\"\nadd \"sticky\"\n"},
           {"suid", "s", 06777},
           {"sticky", "t", 01755}});
  // The fixture's umask is 022.
  const Outcome run = Normal();
  EXPECT_EQ(run.exit_status, 0) << Log();
  // 06777 loses the set-user-ID and set-group-ID bits, leaving 0777, and the umask 022 takes that
  // to 0755. 01755 loses the sticky bit and is already 0755, so both files end alike.
  EXPECT_EQ(scratch_.mode(in_install("suid")), static_cast<mode_t>(S_IFREG | 0755));
  EXPECT_EQ(scratch_.mode(in_install("sticky")), static_cast<mode_t>(S_IFREG | 0755));
}

// The pipe comes second in each manifest, after an add that is valid by itself, so "a" must still
// hold its old bytes when the run fails. Opening a pipe that has no writer can block, so the
// updater has to look at the type first.
TEST_F(GuardRails, ActionsOnAPipeFailCleanlyAndRollBack) {
  for (const char* manifest : {"add \"a\"\npatch \"p\" \"pipe\"\n", "add \"a\"\nremove \"pipe\"\n"}) {
    SCOPED_TRACE(manifest);
    scratch_.write(in_install("a"), "old a");
    ASSERT_EQ(mkfifo(scratch_.path("install/pipe").c_str(), 0644), 0);
    Archive({{"updatev3.manifest", manifest}, {"a", "new a"}, {"p", MakePatch("x", "y")}});
    const Tree before = InstallTree();
    const Outcome run = Normal();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(Status(), Failed(UERR_NOT_FILE));
    EXPECT_NE(Log().find("path present, but not a file: pipe\n"), std::string::npos) << Log();
    EXPECT_EQ(InstallTree(), before);
    // The next round makes the pipe again, and mkfifo fails if the name still exists.
    unlink(scratch_.path("install/pipe").c_str());
  }
}

TEST_F(GuardRails, StagingRecreatesPipesAndChangesNothingInTheInstallation) {
  scratch_.write(in_install("app"), "app v1", 0444);
  scratch_.mkdir(in_install("updates"));
  ASSERT_EQ(mkfifo(scratch_.path("install/pipe").c_str(), 0600), 0);
  Archive({{"updatev3.manifest", "add \"new\"\n"}, {"new", "n"}});
  const Tree before = InstallTree();
  const std::string staged = install() + "/updated";
  // The copy is built in "updated" inside the installation, and the status ends as "applied", not
  // "succeeded", because nothing has been swapped in yet.
  const Outcome run = Updater({patch_dir(), install(), staged, "-1"});
  EXPECT_EQ(run.exit_status, 0) << Log();
  EXPECT_EQ(Status(), "applied\n");
  Tree after = InstallTree();
  // Drops "updated" and everything below it before comparing. "updates" does not match the prefix,
  // so that directory still has to be unchanged. erase returns the next iterator, which is why the
  // loop header has no increment.
  for (auto it = after.begin(); it != after.end();) {
    it = it->first.rfind("updated", 0) == 0 ? after.erase(it) : std::next(it);
  }
  EXPECT_EQ(after, before);
  EXPECT_TRUE(S_ISFIFO(scratch_.mode("install/updated/pipe")));
  EXPECT_EQ(scratch_.mode("install/updated/app"), static_cast<mode_t>(S_IFREG | 0444));
}

// ---------------------------------------------------------------------------
// Misuse: wrong directories, nothing to swap in, a process that does not end,
// a second updater.
// ---------------------------------------------------------------------------

TEST_F(GuardRails, StagedUpdateIntoTheInstallationOrAboveIsRefused) {
  scratch_.write(in_install("app"), "app v1");
  Archive({{"updatev3.manifest", "add \"app\"\n"}, {"app", "app v2"}});
  const Tree before = InstallTree();
  // The same directory, the same with a trailing slash, and its parent: a plain comparison of the
  // two strings would catch only the first.
  for (const std::string& apply_to : {install(), install() + "/", scratch_.root()}) {
    SCOPED_TRACE(apply_to);
    const Outcome run = Updater({patch_dir(), install(), apply_to, "-1"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(Status(), Failed(UERR_APPLY_TO_INSTALL));
    EXPECT_NE(Log().find("the apply-to directory holds the installation: "), std::string::npos);
    EXPECT_EQ(InstallTree(), before);
  }
  ExpectOutsideUntouched();
}

TEST_F(GuardRails, ReplaceRequestWithoutAFinishedStagedCopyChangesNothing) {
  scratch_.write(in_install("app"), "app v1");
  for (const char* staged_state : {"none", "half-made"}) {
    SCOPED_TRACE(staged_state);
    if (std::string(staged_state) == "half-made") {
      scratch_.mkdir(in_install("updated"));
      scratch_.write(in_install("updated/app"), "app v2");
    }
    // Taken inside the loop because the second round adds the half-made copy, which must survive
    // the refusal too.
    const Tree before = InstallTree();
    const Outcome run = Updater({patch_dir(), install(), install(), "0/replace"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(Status(), "pending");
    EXPECT_EQ(InstallTree(), before);
    EXPECT_NE(Log().find("Replace request: no finished staged copy at " + install() + "/updated\n"),
              std::string::npos)
        << Log();
  }
}

TEST_F(GuardRails, RelativeDirectoriesAreMadeAbsolute) {
  scratch_.write(in_install("app"), "app v1");
  Archive({{"updatev3.manifest", "add \"app\"\n"}, {"app", "app v2"}});
  // The last argument is the directory the updater starts in, so "patch" and "./install/" are
  // meant relative to the scratch root. The log must show them absolute, without the "./" or the
  // trailing slash.
  const Outcome run = Updater({"patch", "./install/", "install"}, {}, scratch_.root());
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(scratch_.read(in_install("app")), "app v2");
  EXPECT_NE(Log().find("PATCH DIRECTORY " + patch_dir() + "\nINSTALLATION DIRECTORY " + install() +
                       "\nWORKING DIRECTORY " + install() + "\n"),
            std::string::npos)
      << Log();
  // Would exist if "patch" had been resolved from the installation directory instead of the
  // starting directory.
  EXPECT_FALSE(scratch_.exists("install/patch"));
}

// A process of the test's own (so not the updater's child) that runs until
// its standard input is closed.
class Waiter {
 public:
  // If the pipe cannot be made, both members keep -1 and End does nothing.
  Waiter() {
    int fds[2];
    // Close-on-exec, so the updater it waits for holds no writing end.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child must drop its own copy of the writing end, or read would never report end of
      // file and the child would never exit.
      close(fds[1]);
      char c;
      while (read(fds[0], &c, 1) > 0) {
      }
      // Leaves without running the exit handlers or flushing the buffers copied from the test
      // process.
      _exit(0);
    }
    close(fds[0]);
    write_end_ = fds[1];
  }
  ~Waiter() { End(); }
  // Closing comes before waiting, as the child exits only on end of file and the other order would
  // hang. Waiting also reaps the child, whose process id would otherwise remain in use. The resets
  // to -1 let the destructor call this again harmlessly.
  void End() {
    if (write_end_ >= 0) close(write_end_);
    write_end_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Returns -1 once End has run, so take the id before that.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int write_end_ = -1;
};

TEST_F(GuardRails, WaitsForAProcessThatIsNotItsChild) {
  scratch_.write(in_install("app"), "app v1");
  Archive({{"updatev3.manifest", "add \"app\"\n"}, {"app", "app v2"}});
  {
    // Still running when the bound runs out: nothing changes.
    Waiter app;
    // The environment setting cuts the wait to one second, and the Waiter lives to the end of this
    // block, so the process outlasts the whole run.
    const Outcome run = Updater({patch_dir(), install(), install(), std::to_string(app.pid())},
                                {"ORR_UPDATER_WAIT_SECONDS=1"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(Status(), Failed(UERR_WAIT_TIMEOUT));
    EXPECT_NE(Log().find("Waiting for process " + std::to_string(app.pid()) + " to exit\n"),
              std::string::npos);
    EXPECT_EQ(scratch_.read(in_install("app")), "app v1");
  }
  {
    // Ends while the updater waits: the update goes on.
    Waiter app;
    // Start returns while the updater is still running, which lets the test end the process before
    // it collects the outcome with Wait.
    const pid_t updater = Start({patch_dir(), install(), install(), std::to_string(app.pid())});
    app.End();
    const Outcome run = Wait(updater);
    EXPECT_EQ(run.exit_status, 0) << Log();
    EXPECT_EQ(scratch_.read(in_install("app")), "app v2");
  }
}

TEST_F(GuardRails, SecondUpdaterOnTheSameInstallationChangesNothing) {
  scratch_.write(in_install("app"), "app v1");
  Archive({{"updatev3.manifest", "add \"app\"\n"}, {"app", "app v2"}});
  scratch_.write("patch/update.status", "applying");
  scratch_.write("patch/update.log", "the first run's log");
  // The first run holds the installation.
  const int held = open(install().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description, so the updater's own open of the directory
  // conflicts with this one even though the test started it.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const Outcome run = Normal();
  // Closing releases the lock, so this must stay after the run.
  close(held);
  EXPECT_EQ(run.exit_status, 1);
  // The refusal is looked for on standard error, since the status and log must stay exactly as the
  // first run left them.
  EXPECT_NE(run.err.find("updater: another update is running on " + install()), std::string::npos)
      << run.err;
  EXPECT_EQ(Status(), "applying");
  EXPECT_EQ(Log(), "the first run's log");
  EXPECT_EQ(scratch_.read(in_install("app")), "app v1");
}

}  // namespace

#endif  // ORR_UPDATER_PATH
