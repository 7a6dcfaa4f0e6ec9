// The updater program run for real on temporary installations: whole trees
// compared before and after, update.status, and the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/updater/updater_run.h"
#include "updatebase/errors.h"

#if defined(ORR_UPDATER_PATH)

namespace {

// The removals from the installed list run before the manifest's adds, so "old", named in both,
// ends up with its new contents. user.cfg is named by neither and has to survive.
TEST_F(UpdaterE2E, CompleteUpdateRemovesWhatThePrecompleteListNames) {
  // This installed copy drives the removals. The archive's own precomplete, which names bin/tool,
  // is merely installed as a file by this run. lib/gone.so comes before lib/ because rmdir needs
  // an empty directory, and the remove-cc line yields no action: the log expected below has no
  // entry for it.
  scratch_.write(in_install("precomplete"),
                 "remove \"precomplete\"\nremove \"old\"\nremove \"lib/gone.so\"\n"
                 "remove-cc \"ignored\"\nrmdir \"lib/\"\n");
  scratch_.write(in_install("old"), "old contents");
  scratch_.mkdir(in_install("lib"));
  scratch_.write(in_install("lib/gone.so"), "library");
  scratch_.write(in_install("user.cfg"), "not ours");
  Archive({{"updatev3.manifest",
            "type \"complete\"\nadd \"precomplete\"\nadd \"old\"\nadd \"bin/tool\"\n"},
           {"precomplete", "remove \"precomplete\"\nremove \"old\"\nremove \"bin/tool\"\n"},
           {"old", "new contents"},
           {"bin/tool", "#!/bin/sh\n", 0755}});

  const Outcome run = Normal();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(Status(), "succeeded\n");
  // Equality of the whole tree also proves that lib/ is gone and that no backup or work directory
  // was left behind.
  EXPECT_EQ(InstallTree(),
            (Tree{{"bin", "dir 0755"},
                  {"bin/tool", "file 0755 #!/bin/sh\n"},
                  {"old", "file 0644 new contents"},
                  {"precomplete",
                   "file 0644 remove \"precomplete\"\nremove \"old\"\nremove \"bin/tool\"\n"},
                  {"user.cfg", "file 0644 not ours"}}));
  const std::string p = patch_dir(), i = install();
  // No keys beside the staged updater: the signature is not checked.
  char* program = realpath(ORR_UPDATER_PATH, nullptr);
  // The log names the keys file by the program's resolved path, so a relative or linked
  // ORR_UPDATER_PATH has to be resolved the same way here. realpath allocates its result, which is
  // freed once it has been copied into the string.
  ASSERT_NE(program, nullptr);
  const std::string keys = std::string(program) + ".keys";
  free(program);
  // The whole log is compared because it fixes the order of the phases: the last PREPARE comes
  // before the first EXECUTE, and the last EXECUTE before the first FINISH. Within a phase the
  // precomplete removals come first, then the manifest's actions in their own order. A refusal
  // while preparing can therefore leave the tree untouched.
  EXPECT_EQ(Log(),
            "PATCH DIRECTORY " + p + "\nINSTALLATION DIRECTORY " + i + "\nWORKING DIRECTORY " + i +
                "\nCheckArchiveSignature: no keys file " + keys +
                ": the archive signature was not checked\n"
                "UPDATE TYPE complete\n"
                "PREPARE REMOVEFILE precomplete\nPREPARE REMOVEFILE old\n"
                "PREPARE REMOVEFILE lib/gone.so\nPREPARE REMOVEDIR lib/\n"
                "PREPARE ADD precomplete\nPREPARE ADD old\nPREPARE ADD bin/tool\n"
                "EXECUTE REMOVEFILE precomplete\nEXECUTE REMOVEFILE old\n"
                "EXECUTE REMOVEFILE lib/gone.so\nEXECUTE REMOVEDIR lib/\n"
                "EXECUTE ADD precomplete\nEXECUTE ADD old\nEXECUTE ADD bin/tool\n"
                "FINISH REMOVEFILE precomplete\nFINISH REMOVEFILE old\n"
                "FINISH REMOVEFILE lib/gone.so\nFINISH REMOVEDIR lib/\n"
                "FINISH ADD precomplete\nFINISH ADD old\nFINISH ADD bin/tool\n"
                "succeeded\ncalling QuitProgressUI\n");
}

// A partial update with every kind of line, applied once successfully.
class PartialUpdate : public UpdaterE2E {
 protected:
  // Builds the old tree that kManifest is written against. The modes differ (0755, 0644, 0600) so
  // that a patch or a rollback that loses one shows up in the snapshot. plugins/ holds a
  // subdirectory and a link, so rmrfdir has to deal with both, while app-link at the top is named
  // by no action and must stay.
  void SetUp() override {
    UpdaterE2E::SetUp();
    scratch_.write(in_install("app.bin"), kOldApp, 0755);
    scratch_.write(in_install("lib.so"), kOldLib, 0644);
    scratch_.write(in_install("optional.dat"), "optional v1", 0600);
    scratch_.write(in_install("obsolete.txt"), "obsolete");
    scratch_.write(in_install("readme"), "readme v1");
    scratch_.mkdir(in_install("empty"));
    scratch_.mkdir(in_install("plugins"));
    scratch_.mkdir(in_install("plugins/a"));
    scratch_.write(in_install("plugins/a/one.so"), "one");
    scratch_.symlink("one.so", in_install("plugins/a/link.so"));
    scratch_.write(in_install("plugins/two.so"), "two");
    scratch_.symlink("app.bin", in_install("app-link"));
    scratch_.write(in_install("last.txt"), "last");
  }

  // The archive's items are the same for any manifest; the ones a manifest does not name are left
  // alone. never.txt is really present, so a condition judged wrongly would put it into the tree.
  std::vector<ArchiveItem> Items(const std::string& manifest) const {
    return {{"updatev3.manifest", manifest},
            {"app.patch", MakePatch(kOldApp, kNewApp)},
            {"lib.patch", MakePatch(kOldLib, kNewLib)},
            {"readme", "readme v2"},
            {"fresh/new.txt", "brand new"},
            {"if.txt", "added because app.bin exists"},
            {"ifnot.txt", "added because nothing.txt is missing"},
            {"never.txt", "must not appear"}};
  }

  // In the conditional lines the first path is the condition. nothing.txt does not exist, so the
  // patch for optional.dat is skipped; if it were tried it would fail, as lib.patch expects 23
  // bytes and that file has 11. readme exists, so the add-if-not that tests it is skipped too.
  // Removing not-there.txt is no error. last.txt stands at the end so that a failure there comes
  // after everything else has been done.
  static constexpr const char* kManifest =
      "type \"partial\"\n"
      "patch \"app.patch\" \"app.bin\"\n"
      "patch-if \"lib.so\" \"lib.patch\" \"lib.so\"\n"
      "patch-if \"nothing.txt\" \"lib.patch\" \"optional.dat\"\n"
      "add \"readme\"\n"
      "add \"fresh/new.txt\"\n"
      "add-if \"app.bin\" \"if.txt\"\n"
      "add-if \"nothing.txt\" \"never.txt\"\n"
      "add-if-not \"nothing.txt\" \"ifnot.txt\"\n"
      "add-if-not \"readme\" \"never.txt\"\n"
      "remove \"obsolete.txt\"\n"
      "remove \"not-there.txt\"\n"
      "rmrfdir \"plugins/\"\n"
      "rmdir \"empty/\"\n"
      "remove \"last.txt\"\n";
  // The application grows from 39 to 43 bytes, so its patch has 39 bytes of differences and takes
  // the last 4, "ures", from the extra block.
  static constexpr const char* kOldApp = "application version one, built long ago";
  static constexpr const char* kNewApp = "application version two, with more features";
  // The library shrinks from 23 to 18 bytes, so its patch has 18 bytes of differences and an empty
  // extra block.
  static constexpr const char* kOldLib = "library 1.0 bytes......";
  static constexpr const char* kNewLib = "library 2.0 bytes!";
};

TEST_F(PartialUpdate, EveryActionKind) {
  Archive(Items(kManifest));
  const Outcome run = Normal();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(InstallTree(), (Tree{{"app-link", "link -> app.bin"},
                                 {"app.bin", std::string("file 0755 ") + kNewApp},
                                 {"lib.so", std::string("file 0644 ") + kNewLib},
                                 {"optional.dat", "file 0600 optional v1"},
                                 {"readme", "file 0644 readme v2"},
                                 {"fresh", "dir 0755"},
                                 {"fresh/new.txt", "file 0644 brand new"},
                                 {"if.txt", "file 0644 added because app.bin exists"},
                                 {"ifnot.txt", "file 0644 added because nothing.txt is missing"}}));
  // optional.dat must not be listed: a patch whose condition fails is not executed at all.
  EXPECT_EQ(LogLines("EXECUTE PATCH "),
            (std::vector<std::string>{"EXECUTE PATCH app.bin", "EXECUTE PATCH lib.so"}));
  // A file that is already absent is dropped before it would get a PREPARE line.
  EXPECT_EQ(LogLines("PREPARE REMOVEFILE not-there"), std::vector<std::string>{});
}

// Every action that can fail in Execute is made to fail in turn (the new
// file's case has a test of its own); the tree must come back byte for byte,
// with no backup and no work area left, and nothing under a backup name that
// the run did not make may take a file's place.
TEST_F(PartialUpdate, AFailureAtAnyActionRestoresTheTree) {
  Archive(Items(kManifest));
  // A file cannot be renamed onto a directory, so a directory at the backup name stops the action
  // just as it moves the old file aside. The rows follow the manifest's order, so later rounds
  // have more finished actions to undo; the last one has to bring back the plugins/ tree and
  // empty/ as well.
  struct Injection {
    const char* name;
    const char* blocker;  // a non-empty directory where the backup must go
  } injections[] = {
      {"first patch", "app.bin.orr-backup"},
      {"conditional patch", "lib.so.orr-backup"},
      {"add over a file", "readme.orr-backup"},
      {"remove", "obsolete.txt.orr-backup"},
      {"after rmrfdir and rmdir", "last.txt.orr-backup"},
  };
  // Directories that an add creates stay after a failure, so this one is
  // there from the start.
  scratch_.mkdir(in_install("fresh"));
  for (const Injection& inj : injections) {
    scratch_.mkdir(in_install(inj.blocker));
    scratch_.write(in_install(std::string(inj.blocker) + "/keep"), "blocks the backup");
    // Taken after the blocker is in place, so the rollback has to preserve the blocker and its
    // "keep" file too.
    const Tree before = InstallTree();
    const Outcome run = Normal();
    EXPECT_EQ(run.exit_status, 1) << inj.name;
    EXPECT_EQ(Status(), "failed: " + std::to_string(UERR_RENAME_DEST) + "\n") << inj.name;
    EXPECT_EQ(InstallTree(), before) << inj.name;
    EXPECT_NE(Log().find("### execution failed\n"), std::string::npos) << inj.name;
    // Undo the injection for the next round.
    unlink(scratch_.path(in_install(std::string(inj.blocker) + "/keep")).c_str());
    // rmdir works on an empty directory, so "keep" goes first. A blocker left behind would stop
    // the next round at this earlier action, and its own injection would not be reached.
    rmdir(scratch_.path(in_install(inj.blocker)).c_str());
  }
  // The same archive still applies afterwards.
  const Outcome run = Normal();
  EXPECT_EQ(run.exit_status, 0) << run.err;
}

TEST_F(PartialUpdate, NewFileThatCannotBeCreatedRollsBackEverythingBefore) {
  // A file where the new file's directory should be.
  scratch_.write(in_install("fresh"), "in the way");
  // In manifest order the two patches and the new readme come before fresh/new.txt, so those are
  // what has to be undone when its directory cannot be made.
  Archive(Items(kManifest));
  const Tree before = InstallTree();
  const Outcome run = Normal();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(Status(), "failed: " + std::to_string(UERR_WRITE) + "\n");
  EXPECT_EQ(InstallTree(), before);
}

TEST_F(PartialUpdate, ChangedFileInTheMiddleOfSeveralPatches) {
  // The file that does not match is the second of three, with a good patch on either side.
  // copy.bin starts with the same bytes as app.bin, so app.patch serves for both.
  const std::string manifest =
      "patch \"app.patch\" \"app.bin\"\n"
      "patch \"lib.patch\" \"lib.so\"\n"
      "patch \"app.patch\" \"copy.bin\"\n";
  scratch_.write(in_install("copy.bin"), kOldApp, 0700);
  // The first variant is one byte too long, 24 instead of 23, and fails the size check. The second
  // changes the first "l" to "L", which keeps the length, so the checksum alone can find it.
  struct Case {
    const char* name;
    std::string lib;
    int code;
  } cases[] = {
      {"size", std::string(kOldLib) + "x", UERR_SOURCE_SIZE},
      {"crc", std::string(kOldLib).replace(0, 1, "L"), UERR_SOURCE_CRC},
  };
  Archive(Items(manifest));
  for (const Case& c : cases) {
    scratch_.write(in_install("lib.so"), c.lib, 0644);
    const Tree before = InstallTree();
    const Outcome run = Normal();
    EXPECT_EQ(run.exit_status, 1) << c.name;
    EXPECT_EQ(Status(), "failed: " + std::to_string(c.code) + "\n") << c.name;
    EXPECT_EQ(InstallTree(), before) << c.name;
    // FINISH runs over the whole list after a failure too: it is logged for the patch that failed
    // and for the one after it, so finishing has to cope with an action that did not complete.
    EXPECT_EQ(LogLines("FINISH PATCH ").size(), 3u) << c.name;
  }
}

TEST_F(UpdaterE2E, CompleteUpdateFailingLateKeepsEveryReaddedFile) {
  // Both files are removed by this list and added again by the manifest, so the old copies are
  // already out of place when the add of "b" fails. The rollback must bring back the old "a" even
  // though a new one has been written there.
  scratch_.write(in_install("precomplete"), "remove \"a\"\nremove \"b\"\n");
  scratch_.write(in_install("a"), "old a");
  scratch_.write(in_install("b"), "old b");
  // "b" cannot be extracted: the item is missing from the archive.
  Archive({{"updatev3.manifest", "type \"complete\"\nadd \"a\"\nadd \"b\"\n"}, {"a", "new a"}});
  const Tree before = InstallTree();
  const Outcome run = Normal();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(InstallTree(), before);
}

// A path changed twice by one manifest, or a file that a directory replaces,
// then a failure further on: the old tree comes back exactly, and the
// directories the run made go.
TEST_F(UpdaterE2E, FailureAfterAPathChangedTwiceRestoresTheOldTree) {
  // This patch was made from a 17-byte text while g holds the 5 bytes "old g", so it fails on the
  // source size. It stands last in each manifest, which puts the failure after the other actions
  // have run.
  const std::string bad_patch = MakePatch("not what is there", "x");
  // The second action on f finds the first one's result there, not the user's file. In "add twice"
  // a backup made by the second add would hold "new f", so the contents to restore are those from
  // before the first action. In the last row f has to become a file again after having been a
  // directory.
  const struct {
    const char* name;
    const char* manifest;
  } cases[] = {
      {"add twice", "add \"f\"\nadd \"f\"\npatch \"bad\" \"g\"\n"},
      {"add then patch", "add \"f\"\npatch \"f2\" \"f\"\npatch \"bad\" \"g\"\n"},
      {"patch twice", "patch \"f1\" \"f\"\npatch \"f2\" \"f\"\npatch \"bad\" \"g\"\n"},
      {"file becomes a directory",
       "remove \"f\"\nadd \"f/inside\"\nadd \"new/deep/file\"\npatch \"bad\" \"g\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The installation is built anew for each case, so a rollback that goes wrong in one does not
    // spoil the next.
    ScratchDir::RemoveTree(install());
    scratch_.mkdir("install");
    // Mode 0640 is unlike the 0644 of the other files, so the comparison also shows whether the
    // mode came back.
    scratch_.write(in_install("f"), "old f", 0640);
    scratch_.write(in_install("g"), "old g");
    // f2 has to fit what f holds when its turn comes: "f once" after f1, "new f" after an add.
    // Made from anything else it would fail itself, and the run would not get as far as g.
    Archive({{"updatev3.manifest", c.manifest},
             {"f", "new f"},
             {"f/inside", "inside"},
             {"new/deep/file", "deep"},
             {"f1", MakePatch("old f", "f once")},
             {"f2", MakePatch(std::string(c.name) == "patch twice" ? "f once" : "new f", "f twice")},
             {"bad", bad_patch}});
    const Tree before = InstallTree();
    const Outcome run = Normal();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(Status(), "failed: " + std::to_string(UERR_SOURCE_SIZE) + "\n") << Log();
    EXPECT_EQ(InstallTree(), before) << Log();
  }
}

TEST_F(UpdaterE2E, ManifestChoiceAndManifestErrorsChangeNothing) {
  scratch_.write(in_install("f"), "original");
  // contents is what f must hold after the run, and log_line a piece of text the log must contain.
  // In "v3 preferred" f keeps "original" because the v2 manifest, which would replace it, is not
  // used. In the two path cases a good add of f comes before the bad line and still has no effect:
  // the manifest is parsed to its end before anything is changed.
  struct Case {
    const char* name;
    std::vector<ArchiveItem> items;
    std::string status;
    std::string contents;
    const char* log_line;
  } cases[] = {
      {"v3 preferred", {{"updatev2.manifest", "add \"f\""}, {"updatev3.manifest", "add \"g\""},
                        {"f", "from v2"}, {"g", "from v3"}},
       "succeeded\n", "original", "EXECUTE ADD g\n"},
      {"v2 alone", {{"updatev2.manifest", "add \"f\""}, {"f", "from v2"}}, "succeeded\n",
       "from v2", "EXECUTE ADD f\n"},
      {"no manifest", {{"f", "x"}}, "failed: 6\n", "original",
       "DoUpdate: error extracting manifest file\n"},
      {"empty action list",
       {{"updatev3.manifest", "# only a comment\ntype \"partial\"\n"}}, "failed: 1\n", "original",
       "empty action list\n"},
      {"parse error after good lines",
       {{"updatev3.manifest", "add \"f\"\nremove \"/etc/passwd\"\n"}, {"f", "x"}}, "failed: 5\n",
       "original", "get_valid_path: path must be relative: /etc/passwd\n"},
      {"parent path", {{"updatev3.manifest", "add \"f\"\nadd \"../escape\"\n"}, {"f", "x"}},
       "failed: 5\n", "original", "get_valid_path: paths must not contain '..': ../escape\n"},
      {"prepare refuses", {{"updatev3.manifest", "add \"f\"\nremove \"d\"\n"}, {"f", "x"}},
       "failed: 47\n", "original", "path present, but not a file: d\n"},
  };
  // A directory where the "prepare refuses" manifest wants to remove a file. The add of f before
  // it has been prepared by then but not executed, so f stays as it was.
  scratch_.mkdir(in_install("d"));
  for (const Case& c : cases) {
    // Earlier cases that succeed leave g behind or change f, so both are reset before each run.
    unlink(scratch_.path(in_install("g")).c_str());
    scratch_.write(in_install("f"), "original");
    Archive(c.items);
    const Outcome run = Normal();
    EXPECT_EQ(Status(), c.status) << c.name;
    EXPECT_EQ(scratch_.read(in_install("f")), c.contents) << c.name;
    EXPECT_NE(Log().find(c.log_line), std::string::npos) << c.name << "\n" << Log();
    EXPECT_FALSE(scratch_.exists(in_install("updating"))) << c.name;
    // "../escape", taken from the installation, would land beside it in the scratch root, so that
    // is where to look.
    EXPECT_FALSE(scratch_.exists("escape")) << c.name;
  }
}

TEST_F(UpdaterE2E, MissingArchive) {
  const Outcome run = Normal();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(Status(), "failed: 6\n");
  // Comparing from the first "failed" to the end of the log shows that nothing but the closing
  // line follows the status.
  EXPECT_EQ(Log().substr(Log().find("failed")), "failed: 6\ncalling QuitProgressUI\n");
}

TEST_F(UpdaterE2E, UsageErrorsTouchNothing) {
  // No, one and two arguments: three directories are the least the program accepts.
  const std::vector<std::vector<std::string>> cases = {{}, {patch_dir()}, {patch_dir(), install()}};
  for (const std::vector<std::string>& args : cases) {
    const Outcome run = Updater(args);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err,
              "Usage: updater patch-dir install-dir apply-to-dir "
              "[wait-pid [callback-working-dir callback-path args...]]\n");
    // An empty patch directory shows that the argument count is checked before a log or a status
    // is written.
    EXPECT_EQ(Snapshot(patch_dir()), Tree{});
  }
}

TEST_F(UpdaterE2E, TrailingSlashTrimmedOnceAndMissingApplyToCreated) {
  // A manifest without a type line is applied as well.
  Archive({{"updatev3.manifest", "add \"f\""}, {"f", "x"}});
  const std::string target = scratch_.path("fresh");
  // One slash is taken off each argument: the installation's "/" goes entirely, while "fresh//"
  // keeps one, as the log line below shows. The third directory differs from the installation, so
  // f must appear there.
  const Outcome run = Updater({patch_dir(), install() + "/", target + "//"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(scratch_.read("fresh/f"), "x");
  EXPECT_EQ(scratch_.mode("fresh") & 07777, 0755u);
  EXPECT_NE(Log().find("INSTALLATION DIRECTORY " + install() + "\nWORKING DIRECTORY " + target +
                       "/\n"),
            std::string::npos)
      << Log();
}

TEST_F(UpdaterE2E, CallbackGetsItsEnvironmentAndWorkingDirectory) {
  Archive({{"updatev3.manifest", "add \"f\""}, {"f", "x"}});
  scratch_.mkdir("cwd");
  const std::string out = scratch_.path("callback.out");
  // sh -c takes the first word after the script as $0 and the next as $1. ${NAME-unset} prints
  // "unset" only if the variable does not exist, so the empty values expected below mean that both
  // are set to an empty string, even though the updater itself was given ORR_OS_UPDATE=1.
  const std::string script =
      "{ pwd; echo \"$0 $1\"; echo \"child=$ORR_LAUNCHED_CHILD\"; "
      "echo \"restart=${NO_EM_RESTART-unset}\"; echo \"os=${ORR_OS_UPDATE-unset}\"; } > " +
      out;
  const Outcome run = Updater({patch_dir(), install(), install(), "0", scratch_.path("cwd"), "/bin/sh",
                           "-c", script, "sh-name", "first-arg"},
                          {"ORR_OS_UPDATE=1"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(scratch_.read("callback.out"), scratch_.path("cwd") +
                                               "\nsh-name first-arg\nchild=1\nrestart=\nos=\n");
  EXPECT_EQ(Status(), "succeeded\n");
}

TEST_F(UpdaterE2E, CallbackStartsEvenWhenItsDirectoryIsMissing) {
  Archive({{"updatev3.manifest", "add \"f\""}, {"f", "x"}});
  const std::string out = scratch_.path("callback.out");
  // The output path is absolute, so the file is found wherever the callback ends up running.
  const Outcome run = Updater({patch_dir(), install(), install(), "0", scratch_.path("nowhere"),
                           "/bin/sh", "-c", "echo started > " + out});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(scratch_.read("callback.out"), "started\n");
  EXPECT_NE(Log().find("calling QuitProgressUI\nWarning: chdir failed\n"), std::string::npos);

  // Six arguments: a working directory but no program, so nothing is started.
  const Outcome six = Updater({patch_dir(), install(), install(), "0", scratch_.path("nowhere")});
  EXPECT_EQ(six.exit_status, 0) << six.err;
  // The run before did log this warning, so its absence also shows that a run starts its log
  // afresh.
  EXPECT_EQ(Log().find("Warning: chdir failed"), std::string::npos);
}

TEST_F(UpdaterE2E, OsUpdateSkipsPrecompleteRemovals) {
  scratch_.write(in_install("precomplete"), "remove \"old\"\n");
  scratch_.write(in_install("old"), "kept");
  Archive({{"updatev3.manifest", "type \"complete\"\nadd \"new\"\n"}, {"new", "n"}});
  // An empty value counts as not set, so the first round removes "old"; the second, with "1", must
  // keep it.
  for (const char* value : {"", "1"}) {
    const Outcome run = Updater({patch_dir(), install(), install()}, {std::string("ORR_OS_UPDATE=") + value});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(scratch_.exists(in_install("old")), *value != '\0') << "ORR_OS_UPDATE=" << value;
    if (*value) {
      EXPECT_EQ(Log().find("precomplete"), std::string::npos);
    }
    // The first round has removed the file, and the second needs it there again.
    scratch_.write(in_install("old"), "kept");
  }
}

// A staged update applied to a copy inside the installation, then the
// replace request that swaps the copy in.
class StagedUpdate : public UpdaterE2E {
 protected:
  // The patch directory and the staged copy both lie inside the installation, so copying the
  // installation has to leave them out or it would copy itself. UPDATED, which differs from
  // "updated" in case alone, stands for an older copy and must be left out as well. The archive is
  // written straight into patch_, this class's own patch directory.
  void SetUp() override {
    UpdaterE2E::SetUp();
    scratch_.write(in_install("app"), "app v1", 0755);
    scratch_.write(in_install("data"), "data v1");
    scratch_.symlink("app", in_install("app-link"));
    scratch_.mkdir(in_install("updates"));
    scratch_.mkdir(in_install("updates/0"));
    scratch_.mkdir(in_install("UPDATED"));
    scratch_.write(in_install("UPDATED/stale"), "an old staged copy");
    staged_ = install() + "/updated";
    patch_ = install() + "/updates/0";
    std::string error;
    ASSERT_TRUE(WriteArchive(patch_ + "/update.upk",
                             {{"updatev3.manifest", "add \"app\"\n"}, {"app", "app v2", 0755}},
                             &error))
        << error;
  }
  // "-1" in the place of the process id, with a target other than the installation, asks for a
  // staged update.
  Outcome Staged(const std::vector<std::string>& env = {}) {
    return Updater({patch_, install(), staged_, "-1"}, env);
  }
  // The same three directories with "0/replace" ask for the finished copy to be swapped in.
  Outcome Replace() { return Updater({patch_, install(), staged_, "0/replace"}); }

  std::string staged_;
  std::string patch_;
};

TEST_F(StagedUpdate, CopiesTheInstallationAppliesThereThenReplaces) {
  const Tree original = InstallTree();
  const Outcome staged = Staged();
  EXPECT_EQ(staged.exit_status, 0) << staged.err;
  // "applied" rather than "succeeded": the copy is ready, but the installation has not been
  // replaced yet.
  EXPECT_EQ(scratch_.read("install/updates/0/update.status"), "applied\n");
  // The installation itself is untouched but for the staged copy and the
  // status and log in the patch directory.
  // The marker, written last, tells the replace request the copy is whole.
  EXPECT_EQ(Snapshot(staged_), (Tree{{".orr-staged", "file 0644 applied\n"},
                                      {"app", "file 0755 app v2"},
                                      {"app-link", "link -> app"},
                                      {"data", "file 0644 data v1"},
                                      {"updates", "dir 0755"}}));
  EXPECT_EQ(scratch_.read(in_install("app")), "app v1");
  const std::string staged_log = scratch_.read("install/updates/0/update.log");
  EXPECT_EQ(staged_log.substr(0, staged_log.find('\n')), "Performing a staged update");

  // The staged copy brings a log of the replace request's own.
  scratch_.mkdir(in_install("updated/updates"));
  const Outcome replace = Replace();
  EXPECT_EQ(replace.exit_status, 0) << replace.err;
  // The staged copy's updates directory was empty, so finding the status here shows that there is
  // a patch directory again after the swap.
  EXPECT_EQ(scratch_.read("install/updates/0/update.status"), "succeeded\n");
  // No directory of this name, which is beside the installation and not in it, may remain once the
  // replacement has succeeded.
  EXPECT_FALSE(scratch_.exists("install.orr-old"));
  const Tree now = InstallTree();
  EXPECT_EQ(now.count(".orr-staged"), 0u);
  EXPECT_EQ(now.at("app"), "file 0755 app v2");
  EXPECT_EQ(now.at("data"), "file 0644 data v1");
  EXPECT_EQ(now.count("UPDATED"), 0u);
  // The replace request logs one level above the patch directory, so its log is apart from the
  // staged run's in updates/0.
  const std::string log = scratch_.read("install/updates/update.log");
  EXPECT_EQ(log.substr(0, log.find('\n')), "Performing a replace request");
  EXPECT_NE(log.find("Now, remove the tmpDir\nsucceeded\n"), std::string::npos) << log;
  (void)original;
}

TEST_F(StagedUpdate, OsUpdateDoesNotCopyTheInstallation) {
  const Outcome staged = Staged({"ORR_OS_UPDATE=yes"});
  EXPECT_EQ(staged.exit_status, 0) << staged.err;
  // With the variable set, the copy holds the marker and what the archive adds; data and app-link
  // are not brought over.
  EXPECT_EQ(Snapshot(staged_),
            (Tree{{".orr-staged", "file 0644 applied\n"}, {"app", "file 0755 app v2"}}));
}

TEST_F(StagedUpdate, WithoutAFinishedCopyTheInstallationStays) {
  // No staged copy at all: the request is refused before anything moves,
  // and the refusal is logged in the patch directory.
  const Tree before = InstallTree();
  const Outcome replace = Replace();
  EXPECT_EQ(replace.exit_status, 1);
  Tree after = InstallTree();
  EXPECT_NE(after["updates/0/update.log"].find("Replace request: no finished staged copy at "),
            std::string::npos);
  // The log and the status are the two entries a refused request may change; with them taken out,
  // the tree has to equal the one from before.
  after.erase("updates/0/update.log");
  after.erase("updates/0/update.status");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(scratch_.exists("install.orr-old"));
  // A refusal is not recorded as a failure: the status reads "pending".
  EXPECT_EQ(scratch_.read("install/updates/0/update.status"), "pending");
}

}  // namespace

#endif  // ORR_UPDATER_PATH
