// Keys, signatures and their files (updater/signature.h), and the updater's
// check of an archive's signature with the log line of every cause
// (updater/archive_signature.h).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "archive/archive_reader.h"
#include "tests/updater/log_capture.h"
#include "tests/updater/update_fixture.h"
#include "updatebase/errors.h"
#include "updatebase/path_buffer.h"
#include "updater/archive_signature.h"
#include "updater/signature.h"

namespace {

// Checks key and signature handling from the bottom up: text forms first, then signing and
// verifying over a FILE stream, then the file parsers, and at the end the archive check that
// combines them. Tests make real key pairs, write files into a scratch directory and feed the text
// built by SignFile back through parse_signature_file, so writer and reader are held to one
// format. The second fixture extends the first: its SetUp leaves an archive, its signature and a
// keys file on disk, and tests alter these before the check runs. Outcomes are told apart by
// return value, error number or exact log line.
std::string KeyText(const PublicKey& key) {
  char text[kPublicKeyTextSize];
  format_public_key(key, text);
  return text;
}

// Taking the array by reference fixes its length, so a buffer of another size does not compile.
// The 64 bytes become 88 characters, the last two of them padding.
std::string SignatureText(const uint8_t (&sig)[kSignatureBytes]) {
  char text[kSignatureTextSize];
  format_signature(sig, text);
  return text;
}

// A key pair made once per use.
struct KeyPair {
  SecretKey secret;
  PublicKey pub;
  KeyPair() { generate_key_pair(&secret, &pub); }
  std::string public_text() const { return KeyText(pub); }
  std::string secret_text() const {
    char text[kSecretKeyTextSize];
    format_secret_key(secret, text);
    return text;
  }
};

// Signature file text for the bytes of `path`, made with `key`.
std::string SignFile(const std::string& path, const KeyPair& key) {
  FILE* fp = fopen(path.c_str(), "rb");
  // Failures come back as text in angle brackets. That is no valid signature file, so the parse in
  // the calling test fails on it.
  if (!fp) return "<cannot open>";
  uint8_t sig[kSignatureBytes];
  int err = 0;
  const bool ok = sign_stream(fp, key.secret, sig, &err);
  fclose(fp);
  // One line: signature, blank, public key, newline. The key has to travel with the signature
  // because verify_stream is given no other key to check against.
  return ok ? SignatureText(sig) + " " + key.public_text() + "\n" : "<read error>";
}

class Signature : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no body runs after a failed
  // initialisation.
  void SetUp() override { ASSERT_TRUE(signature_init()); }
};

TEST_F(Signature, TextFormsAreStandardBase64WithPadding) {
  PublicKey key;
  // The values run from 0xf8 to 0xff and then wrap to 0x00. The start is chosen so that both
  // special characters occur: f8 f9 fa encodes as "+Pn6" and fb fc fd as "+/z9".
  for (size_t i = 0; i < kPublicKeyBytes; ++i) key.bytes[i] = static_cast<uint8_t>(0xf8 + i);
  const std::string text = KeyText(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  // The standard alphabet: "+" and "/", never "-" or "_".
  EXPECT_NE(text.find_first_of("+/"), std::string::npos) << text;
  EXPECT_EQ(text.find_first_of("-_"), std::string::npos) << text;
  KeyList list;
  int line;
  // The bare text without a newline is a complete key list of one line, which gives a way back
  // from text to bytes.
  ASSERT_EQ(parse_key_list(text.data(), text.size(), &list, &line), KeyListResult::kOk);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(memcmp(list.keys[0].bytes, key.bytes, kPublicKeyBytes), 0);
}

TEST_F(Signature, SignAndVerifyRoundTripOverAStream) {
  ScratchDir dir;
  std::string data;
  // i * 7 alone would repeat every 256 bytes; adding i / 1000 shifts the pattern each thousand
  // bytes, so blocks of the stream differ from one another.
  for (int i = 0; i < 700000; ++i) data.push_back(static_cast<char>(i * 7 + i / 1000));
  dir.write("archive", data);
  KeyPair key;
  SignatureFile sig;
  const std::string text = SignFile(dir.path("archive"), key);
  ASSERT_TRUE(parse_signature_file(text.data(), text.size(), &sig)) << text;
  EXPECT_EQ(memcmp(sig.key.bytes, key.pub.bytes, kPublicKeyBytes), 0);

  FILE* fp = fopen(dir.path("archive").c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  // Wherever the stream stands, every byte from the start is read.
  ASSERT_EQ(fseek(fp, 12345, SEEK_SET), 0);
  // Starts at false, so only verify_stream can have made it true.
  bool valid = false;
  int err = -1;
  ASSERT_TRUE(verify_stream(fp, sig, &valid, &err));
  EXPECT_TRUE(valid);
  // The end-of-file flag is set by a read that runs past the last byte, so the whole stream was
  // consumed and not just a first block.
  EXPECT_TRUE(feof(fp));
  fclose(fp);

  // One byte more, one byte less, one byte changed: all invalid.
  const std::string variants[] = {data + "x", data.substr(0, data.size() - 1),
                                  std::string(data).replace(350000, 1, 1, data[350000] ^ 1)};
  // The sizes are 700001, 699999 and 700000 bytes, the last with one bit changed in the middle.
  // The call itself succeeds each time: its return value tells whether the stream could be read,
  // valid tells whether the signature holds.
  for (const std::string& v : variants) {
    dir.write("other", v);
    fp = fopen(dir.path("other").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_TRUE(verify_stream(fp, sig, &valid, &err));
    EXPECT_FALSE(valid);
    fclose(fp);
  }

  // A different key's signature of the same bytes does not pass for this one.
  KeyPair other;
  SignatureFile forged;
  const std::string other_text = SignFile(dir.path("archive"), other);
  ASSERT_TRUE(parse_signature_file(other_text.data(), other_text.size(), &forged));
  // Without this the file would name the key that really signed, and verification would succeed.
  // It also shows that verify_stream checks only against the key inside the file; whether that key
  // is listed is a separate question for key_listed.
  memcpy(forged.key.bytes, key.pub.bytes, kPublicKeyBytes);
  fp = fopen(dir.path("archive").c_str(), "rb");
  ASSERT_TRUE(verify_stream(fp, forged, &valid, &err));
  EXPECT_FALSE(valid);
  fclose(fp);
}

// No bytes at all is still a message: hitting the end at once must count neither as a read error
// nor as a bad signature.
TEST_F(Signature, EmptyStreamSignsAndVerifies) {
  ScratchDir dir;
  dir.write("empty", "");
  KeyPair key;
  SignatureFile sig;
  const std::string text = SignFile(dir.path("empty"), key);
  ASSERT_TRUE(parse_signature_file(text.data(), text.size(), &sig));
  FILE* fp = fopen(dir.path("empty").c_str(), "rb");
  bool valid = false;
  int err;
  ASSERT_TRUE(verify_stream(fp, sig, &valid, &err));
  EXPECT_TRUE(valid);
  fclose(fp);
}

TEST_F(Signature, UnreadableStreamIsAReadFailure) {
  ScratchDir dir;
  dir.write("f", "data");
  FILE* fp = fopen(dir.path("f").c_str(), "wb");  // write-only: reads fail
  ASSERT_NE(fp, nullptr);
  SignatureFile sig = {};
  bool valid = true;
  int err = 0;
  // A false return means that no verdict was reached, unlike true with valid set to false. Reading
  // a descriptor opened only for writing gives EBADF, which has to arrive in err.
  EXPECT_FALSE(verify_stream(fp, sig, &valid, &err));
  EXPECT_EQ(err, EBADF);
  fclose(fp);
}

// The accepted form is strict: signature, blanks or tabs, key, optional blanks, and at most one
// line end. Anything after the key, even an empty second line, makes the file invalid.
TEST_F(Signature, SignatureFileForms) {
  KeyPair key;
  uint8_t raw[kSignatureBytes];
  // Any 64 bytes will do, since the parser judges form and not whether the key made the signature.
  // The largest value is 63 * 3 = 189, so nothing wraps.
  for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(i * 3);
  const std::string sig = SignatureText(raw);
  const std::string pub = key.public_text();
  // The cut positions follow from base64: a signature takes 88 characters with two of padding, a
  // key 44 with one. Cutting at 86 and 43 therefore drops just the padding, and a line cut at 100
  // keeps 11 characters of key. In the trailing-bits case the last byte, 189, leaves its bits 01
  // to the final character, 010000 or "Q"; "B" is 000001 and sets bits that must be zero.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"line with newline", sig + " " + pub + "\n", true},
      {"line without newline", sig + " " + pub, true},
      {"CRLF", sig + " " + pub + "\r\n", true},
      {"tab and extra blanks", sig + "\t  " + pub + " \n", true},
      {"empty", "", false},
      {"only a newline", "\n", false},
      {"signature alone", sig + "\n", false},
      {"key first", pub + " " + sig + "\n", false},
      {"a comment after the key", sig + " " + pub + " comment\n", false},
      {"second line", sig + " " + pub + "\n\n", false},
      {"two signature lines", sig + " " + pub + "\n" + sig + " " + pub + "\n", false},
      {"truncated", (sig + " " + pub).substr(0, 100), false},
      {"signature one char short", sig.substr(1) + " " + pub, false},
      {"no padding", sig.substr(0, 86) + " " + pub.substr(0, 43), false},
      {"URL-safe alphabet", std::string(sig).replace(0, 1, "-") + " " + pub, false},
      // libsodium 1.0.18 alone would read these bytes as "/".
      {"bytes above 127", std::string(sig).replace(4, 2, "\xa8\xa1") + " " + pub, false},
      {"non-canonical trailing bits", sig.substr(0, 85) + "B==" + " " + pub, false},
      {"NUL inside", sig + std::string(1, '\0') + " " + pub, false},
      {"garbage", "this is not a signature file at all\n", false},
  };
  for (const Case& c : cases) {
    SignatureFile out;
    EXPECT_EQ(parse_signature_file(c.text.data(), c.text.size(), &out), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(memcmp(out.signature, raw, sizeof raw), 0) << c.what;
      EXPECT_EQ(memcmp(out.key.bytes, key.pub.bytes, kPublicKeyBytes), 0) << c.what;
    }
  }
}

// Unlike a signature file, a secret key file may carry a comment after the key on the same line.
// It may not have comment lines of its own, as a key list may.
TEST_F(Signature, SecretKeyFileForms) {
  KeyPair key;
  const std::string text = key.secret_text();
  SecretKey out;
  for (const std::string& good : {text + "\n", text, text + " release key 2026\n", text + "\r\n"}) {
    ASSERT_TRUE(parse_secret_key_file(good.data(), good.size(), &out)) << good;
    EXPECT_EQ(memcmp(out.bytes, key.secret.bytes, kSecretKeyBytes), 0);
    PublicKey pub;
    // The public key is derived from the parsed secret key alone, so a secret key file need not
    // store it separately.
    public_key_of(out, &pub);
    EXPECT_EQ(memcmp(pub.bytes, key.pub.bytes, kPublicKeyBytes), 0);
  }
  // A public key, a second line, or a secret key whose halves do not belong
  // together.
  KeyPair other;
  SecretKey mixed;
  // Each half is genuine but from a different pair. The text has the right length and alphabet, so
  // only comparing the halves with each other can reveal the mismatch.
  memcpy(mixed.bytes, key.secret.bytes, 32);
  memcpy(mixed.bytes + 32, other.secret.bytes + 32, 32);
  char mixed_text[kSecretKeyTextSize];
  format_secret_key(mixed, mixed_text);
  for (const std::string& bad : {key.public_text() + "\n", text + "\n" + text + "\n",
                                 std::string(mixed_text) + "\n", std::string(""),
                                 std::string("# comment\n") + text + "\n"}) {
    EXPECT_FALSE(parse_secret_key_file(bad.data(), bad.size(), &out)) << bad;
  }
}

TEST_F(Signature, KeyListForms) {
  KeyPair a, b;
  const std::string ka = a.public_text(), kb = b.public_text();
  KeyList list;
  int line = -1;
  // One list with everything that is skipped or tolerated: a comment line, an indented one, empty
  // and blank lines, CRLF, and text after a key when a blank or tab separates them. Only the two
  // keys may count.
  const std::string both = "# release keys\n\n" + ka + " old key, retired 2026\r\n   \n\t# indented comment\n" +
                           kb + "\tnew key\n";
  ASSERT_EQ(parse_key_list(both.data(), both.size(), &list, &line), KeyListResult::kOk);
  ASSERT_EQ(list.count, 2);
  EXPECT_TRUE(key_listed(list, a.pub));
  EXPECT_TRUE(key_listed(list, b.pub));
  KeyPair c;
  EXPECT_FALSE(key_listed(list, c.pub));

  struct Case {
    const char* what;
    std::string text;
    KeyListResult result;
    int line;
  } cases[] = {
      {"one key without newline", ka, KeyListResult::kOk, 0},
      {"empty", "", KeyListResult::kEmpty, 0},
      {"blank lines only", "\n \n\t\r\n", KeyListResult::kEmpty, 0},
      {"comments only", "# a\n#b\n", KeyListResult::kEmpty, 0},
      {"bad second line", ka + "\nnot-a-key\n", KeyListResult::kMalformed, 2},
      {"secret key as a key", "\n\n" + a.secret_text() + "\n", KeyListResult::kMalformed, 3},
      {"key cut short", ka.substr(0, 40) + "\n", KeyListResult::kMalformed, 1},
      {"key glued to its comment", ka + "#comment\n", KeyListResult::kMalformed, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_key_list(c.text.data(), c.text.size(), &list, &line), c.result) << c.what;
    EXPECT_EQ(line, c.line) << c.what;
  }

  std::string many;
  // The bound is inclusive, so this writes one line more than the limit. All lines hold the same
  // key, which means repeated keys use up places like different ones, and the first line beyond
  // the limit is the one reported.
  for (int i = 0; i <= kMaxListedKeys; ++i) many += ka + "\n";
  EXPECT_EQ(parse_key_list(many.data(), many.size(), &list, &line), KeyListResult::kTooMany);
  EXPECT_EQ(line, kMaxListedKeys + 1);
}

// Four outcomes must stay distinct, because absence can have a meaning of its own: an absent keys
// file turns the archive check off, while one that cannot be read makes it fail.
TEST_F(Signature, SmallFileReader) {
  ScratchDir dir;
  char buffer[8];
  size_t size;
  int err;
  dir.write("eight", "12345678");
  // Eight bytes fill the buffer exactly. No terminator is added, so the content has to be taken
  // together with size.
  EXPECT_EQ(read_small_file(dir.path("eight").c_str(), buffer, sizeof buffer, &size, &err),
            SmallFileResult::kOk);
  EXPECT_EQ(std::string(buffer, size), "12345678");
  dir.write("nine", "123456789");
  EXPECT_EQ(read_small_file(dir.path("nine").c_str(), buffer, sizeof buffer, &size, &err),
            SmallFileResult::kTooLarge);
  EXPECT_EQ(read_small_file(dir.path("absent").c_str(), buffer, sizeof buffer, &size, &err),
            SmallFileResult::kMissing);
  // The link itself exists, so this is an error and not a missing file, although the error number
  // is the same ENOENT.
  dir.symlink("absent", "dangling");
  EXPECT_EQ(read_small_file(dir.path("dangling").c_str(), buffer, sizeof buffer, &size, &err),
            SmallFileResult::kError);
  EXPECT_EQ(err, ENOENT);
  dir.mkdir("dir");
  EXPECT_EQ(read_small_file(dir.path("dir").c_str(), buffer, sizeof buffer, &size, &err),
            SmallFileResult::kError);
  EXPECT_EQ(err, EISDIR);
}

TEST_F(Signature, KeysPathIsBesideTheProgram) {
  char path[kMaxPath];
  ASSERT_TRUE(updater_keys_path(path, sizeof path));
  // readlink writes no terminating zero. The zeroed array, with one byte held back, supplies it.
  char exe[kMaxPath] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(std::string(path), std::string(exe) + ".keys");
  char tiny[4];
  // A path that does not fit is reported as a failure and not cut short, since a shortened path
  // would name a different file.
  EXPECT_FALSE(updater_keys_path(tiny, sizeof tiny));
}

// The check as the update worker runs it, on an archive in a scratch
// directory, with the log captured.
class ArchiveSignatureCheck : public Signature {
 protected:
  void SetUp() override {
    Signature::SetUp();
    std::string error;
    ASSERT_TRUE(WriteArchive(archive(), {{"updatev3.manifest", "add \"f\"\n"}, {"f", "signed"}},
                             &error))
        << error;
    // The archive must be written first, because SignFile reads its bytes. The check finds the
    // signature by adding ".sig" to the archive's path.
    dir_.write("update.upk.sig", SignFile(archive(), key_));
    dir_.write("updater.keys", "# trusted\n" + key_.public_text() + " release\n");
  }

  std::string archive() const { return dir_.path("update.upk"); }
  std::string keys() const { return dir_.path("updater.keys"); }

  // The result, and the one line the check logged.
  int Check(std::string* line) {
    ArchiveReader reader;
    if (reader.Open(archive().c_str()) != UERR_OK) return -1;
    // The bytes checked come from the stream the reader already holds open. The archive path is
    // passed as well, for the name of the signature file and for the log text.
    const int rv = CheckArchiveSignatureWithKeys(keys().c_str(), archive().c_str(), reader.stream());
    *line = log_.take();
    return rv;
  }

  ScratchDir dir_;
  KeyPair key_;
  LogCapture log_;
};

TEST_F(ArchiveSignatureCheck, ValidSignatureByAListedKey) {
  std::string line;
  EXPECT_EQ(Check(&line), 0);
  EXPECT_EQ(line, "CheckArchiveSignature: archive signature verified, key " + key_.public_text() +
                      "\n");
}

TEST_F(ArchiveSignatureCheck, NoKeysFileChecksNothing) {
  unlink(keys().c_str());
  // The signature goes too, which shows that without a keys file its absence is no failure either.
  unlink((archive() + ".sig").c_str());
  std::string line;
  EXPECT_EQ(Check(&line), 0);
  EXPECT_EQ(line, "CheckArchiveSignature: no keys file " + keys() +
                      ": the archive signature was not checked\n");
}

TEST_F(ArchiveSignatureCheck, EveryCauseHasItsLine) {
  const std::string sig_path = archive() + ".sig";
  // Both texts are saved before the loop, since each case overwrites or removes the files.
  const std::string good_sig = dir_.read("update.upk.sig");
  const std::string good_keys = dir_.read("updater.keys");
  KeyPair stranger;
  // The bad-signature case must get past parsing and the key list to reach verification. The
  // stranger's key is therefore listed, and the first 44 characters of its signature are swapped
  // for those of the good one: 44 is a multiple of 4, so this exchanges 33 whole bytes and the
  // text stays well formed.
  struct Case {
    const char* what;
    std::string keys;      // "<dir>" makes a directory of the keys file
    std::string sig;       // "<none>" removes the signature file
    std::string expected;  // the log line
  } cases[] = {
      {"missing signature", good_keys, "<none>",
       "CheckArchiveSignature: missing signature: " + sig_path},
      {"malformed signature", good_keys, "garbage\n",
       "CheckArchiveSignature: malformed signature file: " + sig_path},
      {"oversized signature file", good_keys, std::string(4096, 'A'),
       "CheckArchiveSignature: malformed signature file: " + sig_path},
      {"key not listed", good_keys, SignFile(archive(), stranger),
       "CheckArchiveSignature: key not listed in " + keys() + ": " + stranger.public_text()},
      {"bad signature", good_keys + stranger.public_text() + "\n",
       SignFile(archive(), stranger).replace(0, 44, good_sig.substr(0, 44)),
       "CheckArchiveSignature: bad signature: " + sig_path + " does not match the archive " +
           archive()},
      {"empty keys file", "", good_sig, "CheckArchiveSignature: empty keys file, no key listed: " +
                                            keys()},
      {"comments only", "# nothing\n", good_sig,
       "CheckArchiveSignature: empty keys file, no key listed: " + keys()},
      {"malformed keys", good_keys + "oops\n", good_sig,
       "CheckArchiveSignature: malformed keys file: " + keys() + ", line 3"},
      {"oversized keys", std::string(kKeyListFileMax + 1, '#'), good_sig,
       "CheckArchiveSignature: malformed keys file: " + keys() + ": larger than " +
           std::to_string(kKeyListFileMax) + " bytes"},
      {"unreadable keys", "<dir>", good_sig,
       "CheckArchiveSignature: unreadable keys file: " + keys() + ", err: " +
           std::to_string(EISDIR)},
  };
  for (const Case& c : cases) {
    // Either a file or a directory may lie at this path. Each call removes one kind and fails
    // without effect on the other.
    unlink(keys().c_str());
    rmdir(keys().c_str());
    if (c.keys == "<dir>") {
      dir_.mkdir("updater.keys");
    } else {
      dir_.write("updater.keys", c.keys);
    }
    unlink(sig_path.c_str());
    if (c.sig != "<none>") dir_.write("update.upk.sig", c.sig);
    std::string line;
    // Every cause gives the same code, so the log line is what tells them apart.
    EXPECT_EQ(Check(&line), UERR_SIGNATURE) << c.what;
    EXPECT_EQ(line, c.expected + "\n") << c.what;
  }
}

// The file checked is the file extracted from: an archive put in the place
// of the one the reader opened is neither checked nor used.
TEST_F(ArchiveSignatureCheck, ArchiveReplacedAfterOpeningIsNotTheOneChecked) {
  std::string error;
  const std::string evil = dir_.path("evil.upk");
  ASSERT_TRUE(WriteArchive(evil, {{"updatev3.manifest", "add \"f\"\n"}, {"f", "evil"}}, &error));

  // Signed archive opened, then replaced: the check passes on the signed
  // bytes, and extraction still yields them.
  {
    ArchiveReader reader;
    ASSERT_EQ(reader.Open(archive().c_str()), UERR_OK);
    // rename changes which file the name leads to; the open stream stays on the signed one.
    ASSERT_EQ(rename(evil.c_str(), archive().c_str()), 0);
    EXPECT_EQ(CheckArchiveSignatureWithKeys(keys().c_str(), archive().c_str(), reader.stream()), 0);
    ASSERT_EQ(reader.ExtractItem("f", dir_.path("out").c_str()), UERR_OK);
    EXPECT_EQ(dir_.read("out"), "signed");
  }

  // The other way round: an unsigned archive opened, then a signed one put
  // in its place. The check reads what was opened and refuses it.
  ASSERT_TRUE(WriteArchive(dir_.path("signed.upk"),
                           {{"updatev3.manifest", "add \"f\"\n"}, {"f", "good"}}, &error));
  // This signature belongs to signed.upk, which takes over the archive's name below, so name and
  // signature will match each other but not the opened file.
  dir_.write("update.upk.sig", SignFile(dir_.path("signed.upk"), key_));
  ASSERT_TRUE(WriteArchive(archive(), {{"updatev3.manifest", "add \"f\"\n"}, {"f", "evil"}},
                           &error));
  ArchiveReader reader;
  ASSERT_EQ(reader.Open(archive().c_str()), UERR_OK);
  ASSERT_EQ(rename(dir_.path("signed.upk").c_str(), archive().c_str()), 0);
  // Opening the path again here would find a correctly signed archive and pass. Only reading the
  // reader's own stream gives the refusal.
  EXPECT_EQ(CheckArchiveSignatureWithKeys(keys().c_str(), archive().c_str(), reader.stream()),
            UERR_SIGNATURE);
  log_.take();
}

}  // namespace
