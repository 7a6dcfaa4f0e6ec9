// The updater killed at every file-system change it makes, one run per
// change, then run again with the same arguments: the tree must end exactly
// as the new version (or, where the update can no longer be had, exactly as
// the old one), with no backup, work area or journal left. The kill comes
// from strace's fault injection, so every instant is hit deterministically,
// on both targets (under the emulator too, whose system calls are the
// program's own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/updater/updater_run.h"
#include "updatebase/errors.h"

#if defined(ORR_UPDATER_PATH)

namespace {

constexpr const char* kStrace = "/usr/bin/strace";
// Every call that changes a file or a directory entry, or makes a change
// last. strace counts each call and each thread on its own, so a walk goes
// over the calls one at a time.
const char* const kChanges[] = {"rename", "renameat", "renameat2", "unlink", "unlinkat",
                                "rmdir", "mkdir", "mkdirat", "symlink", "symlinkat",
                                "write", "pwrite64", "ftruncate", "fallocate", "fchmod",
                                "chmod", "fchmodat", "mknodat", "mknod", "fsync",
                                "fdatasync", "syncfs"};

class KillAnywhere : public UpdaterE2E {
 protected:
  void SetUp() override {
    UpdaterE2E::SetUp();
    if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  }

  // The old version: a file patched, one replaced, one removed, a directory
  // emptied and removed, a link, and a file that becomes a directory.
  void MakeOld(const std::string& root) {
    scratch_.mkdir(root);
    scratch_.write(root + "/patched", "the old patched file");
    scratch_.write(root + "/replaced", "old replaced", 0755);
    scratch_.write(root + "/removed", "old removed");
    scratch_.mkdir(root + "/gone");
    scratch_.write(root + "/gone/inside", "old inside");
    scratch_.symlink("patched", root + "/link");
    scratch_.write(root + "/becomes-dir", "a file for now");
    scratch_.write(root + "/kept", "untouched");
  }

  void MakeArchive(const std::string& patch) {
    std::string error;
    ASSERT_TRUE(WriteArchive(
        patch + "/update.upk",
        {{"updatev3.manifest",
          "type \"partial\"\n"
          "patch \"patched.patch\" \"patched\"\n"
          "add \"replaced\"\n"
          "remove \"removed\"\n"
          "remove \"gone/inside\"\n"
          "rmdir \"gone/\"\n"
          "remove \"becomes-dir\"\n"
          "add \"becomes-dir/now\"\n"
          "add \"new/dir/file\"\n"
          "add \"replaced\"\n"},
         {"patched.patch", MakePatch("the old patched file", "the new patched file!")},
         {"replaced", "new replaced", 0644},
         {"becomes-dir/now", "a file inside"},
         {"new/dir/file", "brand new", 0600}},
        &error))
        << error;
  }

  static Tree NewTree() {
    return Tree{{"becomes-dir", "dir 0755"},
                {"becomes-dir/now", "file 0644 a file inside"},
                {"kept", "file 0644 untouched"},
                {"link", "link -> patched"},
                {"new", "dir 0755"},
                {"new/dir", "dir 0755"},
                {"new/dir/file", "file 0600 brand new"},
                {"patched", "file 0644 the new patched file!"},
                {"replaced", "file 0644 new replaced"}};
  }

  // Runs the updater killed at the k-th `call` of a thread; a run that is
  // not killed exits normally, which ends a walk over k.
  Outcome UnderStrace(const std::vector<std::string>& args, const char* call, int k) {
    const std::vector<std::string> strace = {
        kStrace, "-f", "-o", "/dev/null", "-e", std::string("trace=") + call, "-e",
        std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(k)};
    // LeakSanitizer cannot work under a tracer; the sanitizer build still
    // checks everything else.
    return Updater(args, {"ASAN_OPTIONS=detect_leaks=0"}, "", strace);
  }

  // The tree without the update's own directory (patch directory, logs).
  static Tree WithoutUpdates(Tree tree) {
    for (auto it = tree.begin(); it != tree.end();) {
      it = it->first.rfind("updates", 0) == 0 ? tree.erase(it) : std::next(it);
    }
    return tree;
  }

  // What the re-runs of a walk found.
  struct Walk {
    int tried = 0;
    int rolled_back = 0;
    int rolled_forward = 0;
    int nothing_to_do = 0;
  };
};

TEST_F(KillAnywhere, NormalUpdateEndsNewAfterAKillAtEveryChange) {
  Walk walk;
  for (const char* call : kChanges) for (int k = 1;; k++) {
    SCOPED_TRACE(std::string("killed at ") + call + " " + std::to_string(k));
    ScratchDir::RemoveTree(install());
    unlink((patch_dir() + "/update.status").c_str());
    MakeOld("install");
    MakeArchive(patch_dir());
    const Outcome killed = UnderStrace({patch_dir(), install(), install()}, call, k);
    if (killed.exit_status == 0) break;
    ASSERT_EQ(killed.exit_status, -1) << "not killed: " << killed.err << Log();
    walk.tried++;

    const Outcome again = Normal();
    ASSERT_EQ(again.exit_status, 0) << again.err << Log();
    EXPECT_EQ(Status(), "succeeded\n");
    ASSERT_EQ(InstallTree(), NewTree()) << Log();
    const std::string log = Log();
    if (log.find("journal: rolling back") != std::string::npos) walk.rolled_back++;
    else if (log.find("journal: completing") != std::string::npos) walk.rolled_forward++;
    else walk.nothing_to_do++;
  }
  EXPECT_GT(walk.rolled_back, 0);
  EXPECT_GT(walk.rolled_forward, 0);
  RecordProperty("kill_points", walk.tried);
  printf("normal update: %d kill points; the re-run rolled back %d, completed %d, found nothing "
         "%d\n",
         walk.tried, walk.rolled_back, walk.rolled_forward, walk.nothing_to_do);
}

TEST_F(KillAnywhere, WithoutTheArchiveTheRerunRestoresTheOldTree) {
  MakeOld("install");
  const Tree old_tree = InstallTree();
  int tried = 0, old_count = 0, new_count = 0;
  for (const char* call : kChanges) for (int k = 1;; k++) {
    SCOPED_TRACE(std::string("killed at ") + call + " " + std::to_string(k));
    ScratchDir::RemoveTree(install());
    MakeOld("install");
    MakeArchive(patch_dir());
    const Outcome killed = UnderStrace({patch_dir(), install(), install()}, call, k);
    if (killed.exit_status == 0) break;
    ASSERT_EQ(killed.exit_status, -1);
    tried++;
    // The update can no longer be had: what the killed run changed is
    // undone, unless it had already committed.
    ASSERT_EQ(unlink((patch_dir() + "/update.upk").c_str()), 0);
    const Outcome again = Normal();
    const Tree now = InstallTree();
    if (now == old_tree) {
      old_count++;
      EXPECT_EQ(Status(), "failed: " + std::to_string(UERR_READ) + "\n");
    } else {
      // The killed run had committed: the update was complete.
      new_count++;
      ASSERT_EQ(now, NewTree()) << Log();
    }
  }
  EXPECT_GT(old_count, 0);
  printf("without the archive: %d kill points; old %d, new (committed) %d\n", tried, old_count,
         new_count);
}

// A larger tree (300 files changed in every way) killed at a few instants
// drawn from a fixed seed, so every run of the test tries the same ones.
TEST_F(KillAnywhere, LargerTreeKilledAtDrawnInstantsEndsNew) {
  constexpr int kFiles = 300;
  std::string manifest = "type \"partial\"\n";
  std::vector<ArchiveItem> items;
  Tree wanted;
  const auto make_old = [&] {
    ScratchDir::RemoveTree(install());
    scratch_.mkdir("install");
    for (int d = 0; d < 10; d++) scratch_.mkdir("install/d" + std::to_string(d));
    for (int i = 0; i < kFiles; i++) {
      const std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
      scratch_.write("install/" + name, "old " + std::to_string(i) + std::string(i * 7, 'o'));
    }
  };
  for (int i = 0; i < kFiles; i++) {
    const std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
    const std::string old_text = "old " + std::to_string(i) + std::string(i * 7, 'o');
    const std::string new_text = "new " + std::to_string(i) + std::string(i * 5, 'n');
    switch (i % 3) {
      case 0:
        manifest += "remove \"" + name + "\"\n";
        break;
      case 1:
        manifest += "add \"" + name + "\"\n";
        items.push_back({name, new_text});
        wanted[name] = "file 0644 " + new_text;
        break;
      default:
        manifest += "patch \"" + name + ".patch\" \"" + name + "\"\n";
        items.push_back({name + ".patch", MakePatch(old_text, new_text)});
        wanted[name] = "file 0644 " + new_text;
        break;
    }
    manifest += "add \"n" + std::to_string(i % 7) + "/g" + std::to_string(i) + "\"\n";
    items.push_back({"n" + std::to_string(i % 7) + "/g" + std::to_string(i), "g"});
    wanted["n" + std::to_string(i % 7) + "/g" + std::to_string(i)] = "file 0644 g";
  }
  for (int d = 0; d < 10; d++) wanted["d" + std::to_string(d)] = "dir 0755";
  for (int d = 0; d < 7; d++) wanted["n" + std::to_string(d)] = "dir 0755";
  items.insert(items.begin(), ArchiveItem{"updatev3.manifest", manifest});

  const char* const calls[] = {"rename", "unlink", "write", "mkdir", "fsync"};
  unsigned seed = 20261214;
  int killed_rounds = 0;
  for (int round = 0; round < 6; round++) {
    seed = seed * 1103515245u + 12345u;
    const char* call = calls[(seed >> 8) % 5];
    const int k = 1 + static_cast<int>((seed >> 16) % 400);
    SCOPED_TRACE(std::string("killed at ") + call + " " + std::to_string(k));
    make_old();
    std::string error;
    ASSERT_TRUE(WriteArchive(patch_dir() + "/update.upk", items, &error)) << error;
    if (UnderStrace({patch_dir(), install(), install()}, call, k).exit_status == -1) {
      killed_rounds++;
    }
    const Outcome again = Normal();
    ASSERT_EQ(again.exit_status, 0) << Log();
    ASSERT_EQ(InstallTree(), wanted);
  }
  EXPECT_GE(killed_rounds, 4);
}

TEST_F(KillAnywhere, StagedUpdateAndReplaceEndNewAfterAKillAtEveryChange) {
  const std::string staged = install() + "/updated";
  const std::string patch = install() + "/updates/0";
  int staged_points = 0, replace_points = 0;
  for (const char* call : kChanges) for (int k = 1;; k++) {
    SCOPED_TRACE(std::string("staged, killed at ") + call + " " + std::to_string(k));
    ScratchDir::RemoveTree(install());
    MakeOld("install");
    scratch_.mkdir("install/updates");
    scratch_.mkdir("install/updates/0");
    MakeArchive(patch);
    const Outcome killed = UnderStrace({patch, install(), staged, "-1"}, call, k);
    if (killed.exit_status == 0) break;
    ASSERT_EQ(killed.exit_status, -1);
    staged_points++;
    // A replace request now uses the copy only if its staging had finished
    // (the kill came after the marker); otherwise it changes nothing.
    const Tree before_replace = InstallTree();
    const Outcome early = Updater({patch, install(), staged, "0/replace"});
    if (early.exit_status == 0) {
      ASSERT_EQ(WithoutUpdates(InstallTree()), NewTree()) << "a half-made staged copy was swapped in";
      continue;
    }
    // Only the logs and the status may differ: the refusal is logged.
    const auto without_logs = [](Tree tree) {
      for (const char* log : {"updates/0/update.status", "updates/0/.update.status.new",
                              "updates/0/update.log",
                              "updated/updates/update.log", "updated/updates/last-update.log"}) {
        tree.erase(log);
      }
      return tree;
    };
    ASSERT_EQ(without_logs(InstallTree()), without_logs(before_replace));
    const Outcome again = Updater({patch, install(), staged, "-1"});
    ASSERT_EQ(again.exit_status, 0) << again.err << scratch_.read("install/updates/0/update.log");
    ASSERT_EQ(scratch_.read("install/updates/0/update.status"), "applied\n");
  }

  for (const char* call : kChanges) for (int k = 1;; k++) {
    SCOPED_TRACE(std::string("replace, killed at ") + call + " " + std::to_string(k));
    ScratchDir::RemoveTree(install());
    ScratchDir::RemoveTree(install() + ".orr-old");
    MakeOld("install");
    scratch_.mkdir("install/updates");
    scratch_.mkdir("install/updates/0");
    MakeArchive(patch);
    ASSERT_EQ(Updater({patch, install(), staged, "-1"}).exit_status, 0);
    const Outcome killed = UnderStrace({patch, install(), staged, "0/replace"}, call, k);
    if (killed.exit_status == 0) break;
    ASSERT_EQ(killed.exit_status, -1);
    replace_points++;
    // The next run of either kind repairs the swap; a replace request then
    // finds either the finished copy still to swap in, or nothing to do.
    Updater({patch, install(), staged, "0/replace"});
    const Tree now = WithoutUpdates(InstallTree());
    ASSERT_EQ(now, NewTree());
    EXPECT_FALSE(scratch_.exists("install.orr-old"));
  }
  EXPECT_GT(staged_points, 0);
  EXPECT_GT(replace_points, 0);
  printf("staged: %d kill points; replace: %d kill points; every one ended new\n", staged_points,
         replace_points);
}

}  // namespace

#endif  // ORR_UPDATER_PATH
