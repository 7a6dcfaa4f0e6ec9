// upk keygen, sign and verify and make-update --sign as a release engineer
// runs them, ending with the real updater (a copy with updater.keys beside
// it) applying the signed update and refusing a tampered copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/tools/stage_programs.h"
#include "tests/tools/tree_fixture.h"

namespace {

// The programs run as child processes and inherit this umask, so the modes they ask for are not
// cut down by the caller's mask. TearDown puts the old mask back for later tests in the same
// process.
class SigningPrograms : public StagedPrograms {
 protected:
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }

  mode_t old_umask_ = 0;
};

TEST_F(SigningPrograms, KeygenSignVerify) {
  const std::string secret = dir_ / "release.secret", pub = dir_ / "release.pub";
  ASSERT_EQ(Tool("upk", {"keygen", secret, pub}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Kept to show that the refused runs below leave the existing secret as it was.
  const Bytes secret_bytes = read_file(secret);
  // One path is taken and the other free, in both combinations. A refusal must not leave half a
  // pair, so neither other.pub nor other.secret may exist afterwards.
  ExpectFailure(Tool("upk", {"keygen", secret, dir_ / "other.pub"}), secret + ": already exists");
  ExpectFailure(Tool("upk", {"keygen", dir_ / "other.secret", pub}), pub + ": already exists");
  EXPECT_EQ(read_file(secret), secret_bytes);
  EXPECT_NE(access((dir_ / "other.pub").c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ / "other.secret").c_str(), F_OK), 0);

  ASSERT_TRUE(make_tree(dir_ / "tree", {{"f", text("data")}}));
  const std::string archive = dir_ / "a.upk";
  ASSERT_EQ(Tool("upk", {"create", archive, dir_ / "tree"}).status, 0);
  ExpectFailure(Tool("upk", {"verify", archive, pub}), archive + ".sig: missing signature");
  ASSERT_EQ(Tool("upk", {"sign", archive, secret}).status, 0);
  const ToolRun good = Tool("upk", {"verify", archive, pub});
  EXPECT_EQ(good.status, 0) << good.err;
  // The public key file ends in a newline, which also stands for the newline that ends the
  // program's output.
  EXPECT_EQ(good.out, archive + ": good signature, key " + str(read_file(pub)));

  ASSERT_EQ(Tool("upk", {"keygen", dir_ / "b.secret", dir_ / "b.pub"}).status, 0);
  // The archive and signature still match each other here; only the key is unknown, which gives a
  // different message from a bad signature. Listing pub as well makes the same signature pass.
  ExpectFailure(Tool("upk", {"verify", archive, dir_ / "b.pub"}), "key not listed");
  EXPECT_EQ(Tool("upk", {"verify", archive, dir_ / "b.pub", pub}).status, 0);
  ExpectFailure(Tool("upk", {"sign", archive, pub}), pub + ": malformed secret key file");

  Bytes tampered = read_file(archive);
  // Flips one bit of the archive and leaves the .sig file alone. The key is listed, so the check
  // gets as far as the signature itself.
  tampered[10] ^= 1;
  ASSERT_TRUE(write_file(archive, tampered));
  ExpectFailure(Tool("upk", {"verify", archive, pub}), archive + ": bad signature");
}

TEST_F(SigningPrograms, UsageNamesTheNewCommands) {
  const ToolRun help = Tool("upk", {"--help"});
  for (const char* command : {"keygen", "sign", "verify"}) {
    EXPECT_NE(help.out.find(std::string("upk ") + command), std::string::npos) << help.out;
  }
  // Wrong usage gives status 2, where a failed operation gives 1. No a.upk exists in this test, so
  // the missing argument is what gets reported.
  EXPECT_EQ(Tool("upk", {"verify", dir_ / "a.upk"}).status, 2);
  EXPECT_EQ(Tool("upk", {"keygen", dir_ / "s"}).status, 2);
  EXPECT_NE(Tool("make-update", {"--help"}).out.find("--sign SECRET_FILE"), std::string::npos);
  ASSERT_TRUE(make_tree(dir_ / "v1", {{"a", text("1")}}));
  // --sign is last and has no value. The run must stop before it writes u.upk, although both trees
  // are readable.
  EXPECT_EQ(Tool("make-update", {dir_ / "v1", dir_ / "v1", dir_ / "u.upk", "--sign"}).status, 2);
  EXPECT_NE(access((dir_ / "u.upk").c_str(), F_OK), 0);
}

TEST_F(SigningPrograms, MakeUpdateSignThenTheUpdaterWithKeys) {
  ASSERT_EQ(Tool("upk", {"keygen", dir_ / "s", dir_ / "p"}).status, 0);
  ASSERT_TRUE(make_tree(dir_ / "v1", {{"app", text("version 1"), 0755}, {"gone", text("x")}}));
  ASSERT_TRUE(make_tree(dir_ / "v2", {{"app", text("version 2"), 0755}, {"new/file", text("n")}}));
  // The same files as v1, since a partial update is applied on top of the old version.
  ASSERT_TRUE(make_tree(dir_ / "install", {{"app", text("version 1"), 0755}, {"gone", text("x")}}));
  ASSERT_EQ(mkdir((dir_ / "patch").c_str(), 0755), 0);
  const std::string archive = dir_ / "patch/update.upk";
  const ToolRun made =
      Tool("make-update", {dir_ / "v1", dir_ / "v2", archive, "--sign", dir_ / "s"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(Tool("upk", {"verify", archive, dir_ / "p"}).status, 0);

  // The updater as shipped: its keys beside it.
  ASSERT_EQ(mkdir((dir_ / "bin").c_str(), 0755), 0);
  // A copy, so that updater.keys does not end up in the stage directory that other tests run
  // programs from. write_file carries only the contents, so the execute permission is set
  // separately.
  ASSERT_TRUE(write_file(dir_ / "bin/updater", read_file(std::string(ORR_STAGE_DIR) + "/updater")));
  ASSERT_EQ(chmod((dir_ / "bin/updater").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir_ / "bin/updater.keys",
                         text("# release key\n" + str(read_file(dir_ / "p")))));

  // A tampered copy is refused and changes nothing.
  const Bytes signed_archive = read_file(archive);
  Bytes tampered = signed_archive;
  tampered[tampered.size() / 2] ^= 0x20;
  ASSERT_TRUE(write_file(archive, tampered));
  // run_program takes a full path; Tool would start the staged updater, which is not the copy with
  // the keys.
  const ToolRun refused = run_program(dir_.path(), dir_ / "bin/updater",
                                      {dir_ / "patch", dir_ / "install", dir_ / "install"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(str(read_file(dir_ / "patch/update.status")), "failed: 71\n");
  // Both files of the old version are checked: one the update would replace and one it would
  // remove.
  EXPECT_EQ(str(read_file(dir_ / "install/app")), "version 1");
  EXPECT_EQ(str(read_file(dir_ / "install/gone")), "x");

  // Only the archive was altered, so putting its bytes back makes it match the .sig file from
  // make-update again. The refused run must not have spoiled the installation or the patch
  // directory for this second run.
  ASSERT_TRUE(write_file(archive, signed_archive));
  const ToolRun applied = run_program(dir_.path(), dir_ / "bin/updater",
                                      {dir_ / "patch", dir_ / "install", dir_ / "install"});
  EXPECT_EQ(applied.status, 0) << str(read_file(dir_ / "patch/update.log"));
  EXPECT_EQ(str(read_file(dir_ / "patch/update.status")), "succeeded\n");
  EXPECT_EQ(str(read_file(dir_ / "install/app")), "version 2");
  EXPECT_EQ(str(read_file(dir_ / "install/new/file")), "n");
  EXPECT_NE(access((dir_ / "install/gone").c_str(), F_OK), 0);
}

}  // namespace
