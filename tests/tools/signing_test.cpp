// The tools' signing library (tools/signing.h) and make_update's --sign:
// key files, signature files, verification with its one-line reasons.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/tools/tree_fixture.h"
#include "tools/make_update.h"
#include "tools/signing.h"
#include "tools/upk_writer.h"

namespace {

// Gives each test two key pairs, a and b, and a small archive that has no signature until Sign is
// called. Sign and Verify both work on archive_ and its .sig file, so a test steers the outcome
// through the keys it passes and the files it changes in between.
class Signing : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    // Comes before the first key is generated, and an ASSERT stops the setup if it fails.
    ASSERT_TRUE(signature_init());
    std::string error;
    ASSERT_TRUE(generate_key_files(dir_ / "a.secret", dir_ / "a.pub", &error)) << error;
    ASSERT_TRUE(generate_key_files(dir_ / "b.secret", dir_ / "b.pub", &error)) << error;
    UpkWriter w;
    ASSERT_TRUE(w.Open(archive_.c_str()));
    // The sizes are given by hand and must match the text: add, a space, the quoted f and the
    // newline make 8 bytes, and so does the word contents.
    ASSERT_TRUE(w.AddItem("updatev3.manifest", "add \"f\"\n", 8, 0644));
    ASSERT_TRUE(w.AddItem("f", "contents", 8, 0644));
    ASSERT_TRUE(w.Finish());
  }
  void TearDown() override { umask(old_umask_); }

  // Signs the archive with the secret key file `secret`; "" on success.
  std::string Sign(const std::string& secret, bool replace = true) {
    SecretKey key;
    std::string error, text;
    // The steps run in order and stop at the first that fails, so error holds the reason of that
    // step and a bad key never reaches the signature file.
    if (!load_secret_key(secret, &key, &error) ||
        !make_signature_text(archive_, key, &text, &error) ||
        !write_signature_file(archive_, text, replace, &error)) {
      return error;
    }
    return "";
  }

  // verify_archive's verdict and message.
  bool Verify(const std::vector<std::string>& keys, std::string* message) {
    return verify_archive(archive_, keys, message);
  }

  ScratchDir dir_;
  // Built from dir_, which therefore has to be declared above it.
  const std::string archive_ = dir_ / "update.upk";
  mode_t old_umask_ = 0;
};

TEST_F(Signing, KeyFilesAreOneLineEachAndTheSecretIsPrivate) {
  // With no mask the modes are those the library itself sets. Under 022 a public file created with
  // 0666 would still show 0644 and the test would miss it. TearDown restores the mask.
  umask(0);
  std::string error;
  ASSERT_TRUE(generate_key_files(dir_ / "c.secret", dir_ / "c.pub", &error)) << error;
  struct stat st;
  ASSERT_EQ(stat((dir_ / "c.secret").c_str(), &st), 0);
  // 07777 also covers the set-user-ID, set-group-ID and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir_ / "c.pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string secret_text = str(read_file(dir_ / "c.secret"));
  const std::string public_text = str(read_file(dir_ / "c.pub"));
  // 88 characters and a newline for the secret key, 44 and a newline for the public one.
  EXPECT_EQ(secret_text.size(), 89u);
  EXPECT_EQ(public_text.size(), 45u);
  EXPECT_EQ(secret_text.back(), '\n');
  EXPECT_EQ(public_text.back(), '\n');

  SecretKey secret;
  ASSERT_TRUE(load_secret_key(dir_ / "c.secret", &secret, &error)) << error;
  PublicKey derived;
  // The public key worked out from the secret file must be the one in the public file, which shows
  // that the two belong together. Reading the public file with parse_key_list also shows that it
  // is a valid key list as it stands.
  public_key_of(secret, &derived);
  KeyList list;
  int line;
  ASSERT_EQ(parse_key_list(public_text.data(), public_text.size(), &list, &line),
            KeyListResult::kOk);
  EXPECT_TRUE(key_listed(list, derived));
  // Two pairs are never the same.
  EXPECT_NE(read_file(dir_ / "a.pub"), read_file(dir_ / "b.pub"));
  EXPECT_NE(public_text, str(read_file(dir_ / "a.pub")));
}

TEST_F(Signing, KeygenRefusesToOverwriteEitherFile) {
  // Both files are read before the refused calls and compared after them, so a file that was
  // truncated or rewritten would be noticed.
  const Bytes secret = read_file(dir_ / "a.secret");
  const Bytes pub = read_file(dir_ / "a.pub");
  std::string error;
  // First the secret path is taken, then the public one. The free path of each call must stay
  // absent, or a refusal would leave a key without its partner.
  EXPECT_FALSE(generate_key_files(dir_ / "a.secret", dir_ / "new.pub", &error));
  EXPECT_NE(error.find(dir_ / "a.secret"), std::string::npos) << error;
  EXPECT_NE(access((dir_ / "new.pub").c_str(), F_OK), 0);
  EXPECT_FALSE(generate_key_files(dir_ / "new.secret", dir_ / "a.pub", &error));
  EXPECT_NE(error.find(dir_ / "a.pub"), std::string::npos) << error;
  EXPECT_NE(access((dir_ / "new.secret").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(dir_ / "a.secret"), secret);
  EXPECT_EQ(read_file(dir_ / "a.pub"), pub);
  // A directory that does not exist.
  EXPECT_FALSE(generate_key_files(dir_ / "no/s", dir_ / "no/p", &error));
  // Both paths are in the absent directory, and the error is about the secret file.
  EXPECT_NE(error.find(dir_ / "no/s"), std::string::npos) << error;
}

TEST_F(Signing, SignAndVerifyRoundTrip) {
  ASSERT_EQ(Sign(dir_ / "a.secret"), "");
  const std::string sig = str(read_file(archive_ + ".sig"));
  // The signature and its newline, then the public key and its newline: 134 bytes.
  EXPECT_EQ(sig.size(), 88u + 1 + 44 + 1) << sig;
  // Offset 89 skips the 88 characters and their newline; what is left equals the whole public key
  // file.
  EXPECT_EQ(sig.substr(89), str(read_file(dir_ / "a.pub")));
  std::string message;
  EXPECT_TRUE(Verify({dir_ / "a.pub"}, &message)) << message;
  // Takes 44 characters and so leaves out the newline, because the message is a single line
  // without one.
  EXPECT_EQ(message, archive_ + ": good signature, key " + sig.substr(89, 44));
  // One of several key files is enough; a key list works as a key file.
  EXPECT_TRUE(Verify({dir_ / "b.pub", dir_ / "a.pub"}, &message)) << message;
  ASSERT_TRUE(write_file(dir_ / "updater.keys", text("# keys\n" + str(read_file(dir_ / "b.pub")) +
                                                     str(read_file(dir_ / "a.pub")))));
  EXPECT_TRUE(Verify({dir_ / "updater.keys"}, &message)) << message;

  // Signing again replaces the signature; without replace it is refused.
  ASSERT_EQ(Sign(dir_ / "b.secret"), "");
  // The file now holds only the signature made with b, so a alone no longer passes.
  EXPECT_FALSE(Verify({dir_ / "a.pub"}, &message));
  EXPECT_TRUE(Verify({dir_ / "b.pub"}, &message)) << message;
  EXPECT_NE(Sign(dir_ / "a.secret", false).find("already exists"), std::string::npos);
  // Verifying with b once more shows that the refused call did not touch the existing signature.
  EXPECT_TRUE(Verify({dir_ / "b.pub"}, &message)) << message;
}

TEST_F(Signing, EveryRefusalHasAOneLineReasonNamingTheFile) {
  ASSERT_EQ(Sign(dir_ / "a.secret"), "");
  // Taken while both files are good; the cases below start from these copies.
  const Bytes good_sig = read_file(archive_ + ".sig");
  const Bytes good_archive = read_file(archive_);
  ASSERT_TRUE(write_file(dir_ / "empty.keys", text("# none\n")));
  ASSERT_TRUE(write_file(dir_ / "bad.keys", text("# one bad line\nnot-a-key\n")));
  // message is compared as a whole, not searched for a part, so a change of wording in the library
  // has to be repeated here. A bad key file is refused even beside a good one: the empty key file
  // case also lists a.pub, which made the signature.
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    Bytes sig;  // empty: no signature file
    Bytes archive;
    std::string message;
  } cases[] = {
      {"missing signature", {dir_ / "a.pub"}, {}, good_archive,
       archive_ + ".sig: missing signature"},
      {"malformed signature", {dir_ / "a.pub"}, text("junk\n"), good_archive,
       archive_ + ".sig: malformed signature file"},
      {"key not listed", {dir_ / "b.pub"}, good_sig, good_archive,
       archive_ + ".sig: key not listed: made with " + str(read_file(dir_ / "a.pub")).substr(0, 44) +
           ", which none of the key files holds"},
      {"archive changed", {dir_ / "a.pub"}, good_sig, [&] {
         // Works on a copy, since the lambda captures good_archive by reference and the other
         // cases need it unchanged.
         Bytes b = good_archive;
         b[9] ^= 1;
         return b;
       }(),
       archive_ + ": bad signature: " + archive_ + ".sig does not match the archive"},
      {"key file missing", {dir_ / "absent.pub"}, good_sig, good_archive,
       dir_ / "absent.pub" + ": No such file or directory"},
      {"empty key file", {dir_ / "a.pub", dir_ / "empty.keys"}, good_sig, good_archive,
       dir_ / "empty.keys" + ": empty key file, no key in it"},
      {"malformed key file", {dir_ / "bad.keys"}, good_sig, good_archive,
       dir_ / "bad.keys" + ": malformed key file, line 2"},
      {"secret key given as public", {dir_ / "a.secret"}, good_sig, good_archive,
       dir_ / "a.secret" + ": malformed key file, line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the signature of the case before. The result is not checked, because after the
    // missing signature case there is no file to remove.
    unlink((archive_ + ".sig").c_str());
    if (!c.sig.empty()) {
      ASSERT_TRUE(write_file(archive_ + ".sig", c.sig));
    }
    // Written for each case, so the changed archive does not carry over to the cases after it.
    ASSERT_TRUE(write_file(archive_, c.archive));
    std::string message;
    EXPECT_FALSE(Verify(c.keys, &message));
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

TEST_F(Signing, SecretKeyFileMustBeOne) {
  SecretKey key;
  std::string error;
  // A public key file is a well-formed key file of the wrong kind, so it must be told apart from a
  // secret one.
  EXPECT_FALSE(load_secret_key(dir_ / "a.pub", &key, &error));
  EXPECT_EQ(error, dir_ / "a.pub" + ": malformed secret key file");
  EXPECT_FALSE(load_secret_key(dir_ / "absent", &key, &error));
  EXPECT_EQ(error, dir_ / "absent" + ": No such file or directory");
}

TEST_F(Signing, MakeUpdateSignsWhatItWrites) {
  ASSERT_TRUE(make_tree(dir_ / "v1", {{"a", text("one")}}));
  ASSERT_TRUE(make_tree(dir_ / "v2", {{"a", text("two")}, {"b", text("new")}}));
  const std::string out = dir_ / "signed.upk";
  std::string error;
  // The last value is the secret key file; while it is empty, make_update writes no signature.
  MakeUpdateOptions options{dir_ / "v1", dir_ / "v2", out, false, dir_ / "a.secret"};
  ASSERT_TRUE(make_update(options, &error)) << error;
  std::string message;
  EXPECT_TRUE(verify_archive(out, {dir_ / "a.pub"}, &message)) << message;

  // A stale signature beside the archive's name: refused before anything is
  // written.
  const std::string out2 = dir_ / "second.upk";
  // The archive itself does not exist yet, so the leftover signature is the only obstacle.
  ASSERT_TRUE(write_file(out2 + ".sig", text("stale")));
  options.archive = out2;
  EXPECT_FALSE(make_update(options, &error));
  EXPECT_EQ(error, out2 + ".sig: already exists");
  EXPECT_NE(access(out2.c_str(), F_OK), 0);
  EXPECT_EQ(str(read_file(out2 + ".sig")), "stale");
  // Removed so that the next refusal can only come from the key.
  ASSERT_EQ(unlink((out2 + ".sig").c_str()), 0);

  // A key that is not a secret key: refused, nothing written.
  options.secret_key = dir_ / "a.pub";
  EXPECT_FALSE(make_update(options, &error));
  EXPECT_EQ(error, dir_ / "a.pub" + ": malformed secret key file");
  EXPECT_NE(access(out2.c_str(), F_OK), 0);
  EXPECT_NE(access((out2 + ".sig").c_str(), F_OK), 0);

  // Without a key, no signature.
  options.secret_key.clear();
  // The same options succeed once the key is cleared. An existing archive would be refused, so
  // this also shows that the failed runs left nothing at out2.
  ASSERT_TRUE(make_update(options, &error)) << error;
  EXPECT_NE(access((out2 + ".sig").c_str(), F_OK), 0);
}

}  // namespace
