// Signed updates end to end: a copy of the real updater program with
// "updater.keys" beside it, applying signed archives and refusing every
// archive whose signature does not hold, with the installation unchanged
// byte for byte after each refusal; and the same program without keys doing
// what it always did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/updater/updater_run.h"
#include "updatebase/errors.h"
#include "updater/signature.h"

#if defined(ORR_UPDATER_PATH)

namespace {

// Runs a copied updater binary as a child process and judges it from outside, by exit status,
// status file, log and a snapshot of the installation tree. The fixture lays out version 1, an
// archive leading to version 2 and an empty place for keys and signature; helpers then add these
// in the combination a test needs. A table of refusals is run in both modes, each entry arranging
// one defect before the snapshot is taken. The remaining tests cover accepted signatures, a
// replace request, and runs without a keys file. Arranging comes before running throughout,
// because a signature covers the archive bytes present when it is made.
struct KeyPair {
  SecretKey secret;
  PublicKey pub;
  KeyPair() { generate_key_pair(&secret, &pub); }
  std::string public_text() const {
    char text[kPublicKeyTextSize];
    format_public_key(pub, text);
    return text;
  }
};

// kNormal updates the installation in place; kStaged builds the new version in a separate
// directory and leaves the installation as it was.
enum class Mode { kNormal, kStaged };

class SignedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signature_init());
    // Snapshots compare permission bits such as 0644, so the mask must not depend on the
    // environment. The child process inherits it.
    old_umask_ = umask(022);
    scratch_.mkdir("bin");
    scratch_.mkdir("patch");
    scratch_.mkdir("install");
    // The program beside which the keys lie: a copy of the built updater.
    const std::string program = ScratchDir::ReadFile(ORR_UPDATER_PATH);
    // Stops here if the built program could not be read, since an empty copy would make every
    // later failure misleading.
    ASSERT_GT(program.size(), 1000u);
    scratch_.write("bin/updater", program, 0755);

    // Version 1 has something for each kind of change: two files to replace, one to remove, and a
    // library and a link that the manifest does not mention and that must survive.
    scratch_.write("install/app.bin", "application 1.0", 0755);
    scratch_.write("install/readme", "readme 1.0");
    scratch_.write("install/obsolete", "old data", 0600);
    scratch_.mkdir("install/lib");
    scratch_.write("install/lib/one.so", "library one");
    scratch_.symlink("app.bin", "install/app-link");
    std::string error;
    // The manifest names four changes: app.bin and readme are replaced, lib/two.so is new,
    // obsolete goes. Updated() describes the result and has to be kept in step with this list.
    ASSERT_TRUE(WriteArchive(archive(),
                             {{"updatev3.manifest",
                               "type \"partial\"\nadd \"app.bin\"\nadd \"readme\"\n"
                               "add \"lib/two.so\"\nremove \"obsolete\"\n"},
                              {"app.bin", "application 2.0", 0755},
                              {"readme", "readme 2.0"},
                              {"lib/two.so", "library two"}},
                             &error))
        << error;
  }
  // The mask belongs to the whole test process, so it is put back for the tests that follow.
  void TearDown() override { umask(old_umask_); }

  std::string archive() const { return scratch_.path("patch/update.upk"); }
  std::string sig_path() const { return archive() + ".sig"; }
  // The program looks for its keys at its own path plus ".keys"; for bin/updater that is this
  // file.
  std::string keys_path() const { return scratch_.path("bin/updater.keys"); }

  // The signature file text of the archive as it is now, by `key`.
  std::string SignatureBy(const KeyPair& key) const {
    // Reads the archive from disk at the time of the call. A change made to the archive afterwards
    // is not covered, which the table uses on purpose. Failure gives an empty string.
    FILE* fp = fopen(archive().c_str(), "rb");
    if (!fp) return "";
    uint8_t sig[kSignatureBytes];
    int err;
    const bool ok = sign_stream(fp, key.secret, sig, &err);
    fclose(fp);
    if (!ok) return "";
    char text[kSignatureTextSize];
    format_signature(sig, text);
    return std::string(text) + " " + key.public_text() + "\n";
  }
  void Sign(const KeyPair& key) { scratch_.write("patch/update.upk.sig", SignatureBy(key)); }
  void Keys(const std::string& text) { scratch_.write("bin/updater.keys", text); }
  // The usual trusted keys: a comment, the first key, the second key.
  void TwoKeys() {
    Keys("# vendor release keys\n" + first_.public_text() + " 2025 key\n\n" +
         second_.public_text() + " 2026 key\n");
  }

  // Runs bin/updater, the copy with the keys beside it.
  Outcome Updater(const std::vector<std::string>& args) {
    const std::string err = scratch_.path("stderr");
    return WaitProgram(StartProgram(scratch_.path("bin/updater"), args, err), err);
  }

  Outcome Run(Mode mode) {
    if (mode == Mode::kStaged) {
      // The third path is where the new version is built, and "-1" goes with a staged run. In the
      // normal call below the second and third paths are the same, which makes the update happen
      // in place.
      return Updater({scratch_.path("patch"), scratch_.path("install"), scratch_.path("staged"),
                      "-1"});
    }
    return Updater({scratch_.path("patch"), scratch_.path("install"), scratch_.path("install")});
  }

  std::string Status() const { return scratch_.read("patch/update.status"); }
  std::string Log() const { return scratch_.read("patch/update.log"); }
  Tree InstallTree() const { return Snapshot(scratch_.path("install")); }

  // The log lines of the signature check.
  std::vector<std::string> CheckLines() const {
    std::vector<std::string> lines;
    const std::string log = Log();
    for (size_t start = 0; start < log.size();) {
      size_t end = log.find('\n', start);
      // A last line without a newline still counts. For "a\nb" the line ends are 1 and then 3, the
      // size; start becomes 4 and the loop stops.
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that does not scan the rest of the line.
      if (line.rfind("CheckArchiveSignature:", 0) == 0) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  // The installation after the archive was applied.
  // A finished staged copy: version 2 and the marker written last.
  static Tree Staged() {
    Tree tree = Updated();
    tree[".orr-staged"] = "file 0644 applied\n";
    return tree;
  }

  static Tree Updated() {
    // The whole tree is listed, so a leftover file fails the comparison just as a missing one
    // does. obsolete is absent because the manifest removes it.
    return Tree{{"app-link", "link -> app.bin"},
                {"app.bin", "file 0755 application 2.0"},
                {"lib", "dir 0755"},
                {"lib/one.so", "file 0644 library one"},
                {"lib/two.so", "file 0644 library two"},
                {"readme", "file 0644 readme 2.0"}};
  }

  ScratchDir scratch_;
  mode_t old_umask_ = 0;
  // TwoKeys lists first_ and second_. stranger_ stays unlisted, for signatures that are correct in
  // themselves but made by a key the updater does not know.
  KeyPair first_, second_, stranger_;
};

// ------------------------------------------------------------ refusals ----

struct Refusal {
  const char* name;
  // A plain function pointer, which works because the lambdas in the table capture nothing. It
  // receives the fixture as its base class and casts it back to RefusalTable to reach the helpers.
  void (*arrange)(SignedUpdate* t);
  const char* cause;  // what the log line says after "CheckArchiveSignature: "
};

// Names in test listings, instead of the bytes of the entry.
void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }
void PrintTo(Mode mode, std::ostream* os) { *os << (mode == Mode::kStaged ? "staged" : "normal"); }

// Friend-free access to the fixture's helpers for the table's functions.
class RefusalTable : public SignedUpdate,
                     public ::testing::WithParamInterface<std::tuple<Refusal, Mode>> {
 public:
  using SignedUpdate::first_;
  using SignedUpdate::Keys;
  using SignedUpdate::scratch_;
  using SignedUpdate::second_;
  using SignedUpdate::Sign;
  using SignedUpdate::SignatureBy;
  using SignedUpdate::stranger_;
  using SignedUpdate::TwoKeys;
};

// Changes the lowest bit in place, so 0x61 becomes 0x60 and the file keeps its length. The second
// fseek returns to the byte just read and is also what C requires between reading and writing one
// stream.
void FlipFileByte(const std::string& path, long offset) {
  FILE* fp = fopen(path.c_str(), "r+b");
  if (!fp) return;
  fseek(fp, offset, SEEK_SET);
  const int c = fgetc(fp);
  fseek(fp, offset, SEEK_SET);
  fputc(c ^ 0x01, fp);
  fclose(fp);
}

// Each entry breaks one thing and leaves the rest in order, so the cause in the log can only be
// the one arranged. The cause is a prefix, since paths and keys that differ from run to run follow
// it.
const Refusal kRefusals[] = {
    {"NoSignature",
     [](SignedUpdate* t) {
       static_cast<RefusalTable*>(t)->TwoKeys();
     },
     "missing signature: "},
    {"ArchiveByteChanged",
     [](SignedUpdate* t) {
       auto* r = static_cast<RefusalTable*>(t);
       r->TwoKeys();
       // Signing has to come before the flip; the other way round the signature would cover the
       // changed byte and hold.
       r->Sign(r->first_);
       // Inside the first item's data: the index still reads, so only the
       // signature can tell.
       FlipFileByte(r->scratch_.path("patch/update.upk"), 12);
     },
     "bad signature: "},
    {"SignatureByteChanged",
     [](SignedUpdate* t) {
       auto* r = static_cast<RefusalTable*>(t);
       r->TwoKeys();
       r->Sign(r->first_);
       const std::string text = r->scratch_.read("patch/update.upk.sig");
       SignatureFile sig;
       ASSERT_TRUE(parse_signature_file(text.data(), text.size(), &sig));
       // The bit is changed in the decoded signature, which is then encoded afresh. The file stays
       // well formed and reaches verification; editing the text directly could end as a malformed
       // file instead.
       sig.signature[20] ^= 0x01;
       char sig_text[kSignatureTextSize];
       format_signature(sig.signature, sig_text);
       r->scratch_.write("patch/update.upk.sig",
                         std::string(sig_text) + " " + r->first_.public_text() + "\n");
     },
     "bad signature: "},
    {"SignatureByUnlistedKey",
     [](SignedUpdate* t) {
       auto* r = static_cast<RefusalTable*>(t);
       r->TwoKeys();
       // The signature does match the archive here, so being absent from the list is the sole
       // ground for refusal.
       r->Sign(r->stranger_);
     },
     "key not listed in "},
    {"SignatureClaimingAListedKey",
     [](SignedUpdate* t) {
       auto* r = static_cast<RefusalTable*>(t);
       r->TwoKeys();
       // Made by the stranger, naming the first key.
       const std::string text = r->SignatureBy(r->stranger_);
       r->scratch_.write("patch/update.upk.sig",
                         text.substr(0, text.find(' ') + 1) + r->first_.public_text() + "\n");
     },
     "bad signature: "},
    {"TruncatedSignatureFile",
     [](SignedUpdate* t) {
       auto* r = static_cast<RefusalTable*>(t);
       r->TwoKeys();
       // 70 characters end inside the signature, which alone needs 88, so there is no key to read
       // at all.
       r->scratch_.write("patch/update.upk.sig", r->SignatureBy(r->first_).substr(0, 70));
     },
     "malformed signature file: "},
    {"GarbageSignatureFile",
     [](SignedUpdate* t) {
       auto* r = static_cast<RefusalTable*>(t);
       r->TwoKeys();
       std::string garbage;
       // A fixed formula gives the same bytes on each run: 7, 138, then 269, which wraps to 13.
       // Bytes above 127 and control characters occur among them.
       for (int i = 0; i < 300; ++i) garbage.push_back(static_cast<char>(i * 131 + 7));
       r->scratch_.write("patch/update.upk.sig", garbage);
     },
     "malformed signature file: "},
    {"EmptyKeysFile",
     [](SignedUpdate* t) {
       auto* r = static_cast<RefusalTable*>(t);
       // An empty keys file is not the same as none: it lists no key, so even a correctly signed
       // archive is refused, whereas a missing file turns checking off.
       r->Keys("");
       r->Sign(r->first_);
     },
     "empty keys file, no key listed: "},
    {"KeysFileOfCommentsOnly",
     [](SignedUpdate* t) {
       auto* r = static_cast<RefusalTable*>(t);
       r->Keys("# every key was withdrawn\n\n");
       r->Sign(r->first_);
     },
     "empty keys file, no key listed: "},
    {"MalformedKeysFile",
     [](SignedUpdate* t) {
       auto* r = static_cast<RefusalTable*>(t);
       r->Keys(r->first_.public_text() + "\n" + r->second_.public_text().substr(0, 30) + "\n");
       r->Sign(r->first_);
     },
     "malformed keys file: "},
    {"UnreadableKeysFile",
     [](SignedUpdate* t) {
       auto* r = static_cast<RefusalTable*>(t);
       // A directory in place of the file exists but cannot be read as one. That must lead to
       // refusal and not be taken for a missing keys file.
       r->scratch_.mkdir("bin/updater.keys");
       r->Sign(r->first_);
     },
     "unreadable keys file: "},
};

TEST_P(RefusalTable, RefusedBeforeAnythingChanges) {
  const Refusal& refusal = std::get<0>(GetParam());
  const Mode mode = std::get<1>(GetParam());
  refusal.arrange(this);
  // A fatal assertion inside arrange only leaves the lambda, so the test has to stop itself.
  if (HasFatalFailure()) return;
  // Taken after arranging and before the run, so any difference later is the updater's doing.
  const Tree before = InstallTree();

  const Outcome run = Run(mode);
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_EQ(Status(), "failed: " + std::to_string(UERR_SIGNATURE) + "\n");
  EXPECT_EQ(InstallTree(), before);
  const std::vector<std::string> lines = CheckLines();
  // Exactly one line: the check stops at the first cause it finds and does not report further
  // ones.
  ASSERT_EQ(lines.size(), 1u) << Log();
  EXPECT_EQ(lines[0].rfind(std::string("CheckArchiveSignature: ") + refusal.cause, 0), 0u)
      << lines[0];
  // Both lines are searched for as one text, which proves that the failure follows the check's
  // line directly with nothing logged in between.
  EXPECT_NE(Log().find(lines[0] + "\nfailed: " + std::to_string(UERR_SIGNATURE) + "\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("PREPARE"), std::string::npos) << Log();
  if (mode == Mode::kStaged) {
    // The staged copy was not even begun.
    EXPECT_EQ(Snapshot(scratch_.path("staged")), Tree{});
  } else {
    EXPECT_FALSE(scratch_.exists("install/updating"));
  }
}

// Combine pairs each of the 11 refusals with both modes, giving 22 tests.
INSTANTIATE_TEST_SUITE_P(
    Signatures, RefusalTable,
    ::testing::Combine(::testing::ValuesIn(kRefusals),
                       ::testing::Values(Mode::kNormal, Mode::kStaged)),
    [](const ::testing::TestParamInfo<RefusalTable::ParamType>& info) {
      // GoogleTest allows only letters, digits and underscores in these names and needs them
      // unique; an example is NoSignature_Staged.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Mode::kStaged ? "_Staged" : "_Normal");
    });

// ------------------------------------------------------------ accepted ----

TEST_F(SignedUpdate, SecondOfTwoListedKeysSignedIsApplied) {
  TwoKeys();
  // Signing with the later key shows that the search goes on past the first listed key that does
  // not match.
  Sign(second_);
  const Outcome run = Run(Mode::kNormal);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(InstallTree(), Updated());
  EXPECT_EQ(CheckLines(), std::vector<std::string>{"CheckArchiveSignature: archive signature "
                                                   "verified, key " +
                                                   second_.public_text()});
}

TEST_F(SignedUpdate, SignedStagedUpdateThenReplaceRequest) {
  TwoKeys();
  Sign(first_);
  const Tree original = InstallTree();
  const Outcome staged = Run(Mode::kStaged);
  EXPECT_EQ(staged.exit_status, 0) << staged.err;
  EXPECT_EQ(Status(), "applied\n");
  EXPECT_EQ(Snapshot(scratch_.path("staged")), Staged());
  EXPECT_EQ(InstallTree(), original);

  // The replace request reads no archive: with the archive and its
  // signature gone it still swaps the staged copy in, and checks nothing.
  ASSERT_EQ(unlink(archive().c_str()), 0);
  ASSERT_EQ(unlink(sig_path().c_str()), 0);
  // Moves the staged copy to where the replace request is told to find it. Both paths lie in the
  // same scratch directory.
  ASSERT_EQ(rename(scratch_.path("staged").c_str(), scratch_.path("install/updated").c_str()), 0);
  // The replace run's log turns up in install/updates after the swap, so the staged copy is given
  // that directory beforehand.
  scratch_.mkdir("install/updated/updates");
  const Outcome replace = Updater({scratch_.path("patch"), scratch_.path("install"),
                                   scratch_.path("install/updated"), "0/replace"});
  EXPECT_EQ(replace.exit_status, 0) << replace.err;
  EXPECT_EQ(Status(), "succeeded\n");
  const std::string log = scratch_.read("install/updates/update.log");
  EXPECT_NE(log.find("Performing a replace request"), std::string::npos) << log;
  EXPECT_EQ(log.find("CheckArchiveSignature"), std::string::npos) << log;
  // Built on Updated() and not on Staged(), so the marker file must be gone after the swap.
  Tree expected = Updated();
  expected["updates"] = "dir 0755";
  // The log's own text is put into the expected tree, because its wording is not fixed here but
  // the file is part of the snapshot.
  expected["updates/update.log"] = "file 0644 " + log;
  EXPECT_EQ(InstallTree(), expected);
}

// Without updater.keys the program behaves as it always did, whatever lies
// beside the archive, and says once that it checked nothing.
TEST_F(SignedUpdate, WithoutKeysNothingIsChecked) {
  struct Case {
    const char* what;
    std::string sig;  // "<none>": no signature file
  } cases[] = {{"no signature", "<none>"},
               {"garbage signature", "garbage\n"},
               {"signature by a stranger", SignatureBy(stranger_)}};
  const Tree original = InstallTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(sig_path().c_str());
    if (c.sig != "<none>") scratch_.write("patch/update.upk.sig", c.sig);
    // The staged run follows the normal one and so starts from version 2, where obsolete is
    // already gone; it still has to succeed. Finding a single check line after each run also
    // requires that the log starts afresh each time.
    for (Mode mode : {Mode::kNormal, Mode::kStaged}) {
      const Outcome run = Run(mode);
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(Status(), mode == Mode::kStaged ? "applied\n" : "succeeded\n");
      EXPECT_EQ(CheckLines(), std::vector<std::string>{"CheckArchiveSignature: no keys file " +
                                                       keys_path() +
                                                       ": the archive signature was not checked"});
    }
    EXPECT_EQ(InstallTree(), Updated());
    EXPECT_EQ(Snapshot(scratch_.path("staged")), Staged());
    // Back to version 1 for the next case.
    scratch_.write("install/app.bin", "application 1.0", 0755);
    scratch_.write("install/readme", "readme 1.0");
    scratch_.write("install/obsolete", "old data", 0600);
    // Undoes what the update added. The library and the link were left alone by it and need no
    // repair.
    unlink(scratch_.path("install/lib/two.so").c_str());
    // Guards the reset itself: a missed file would otherwise let the next case start from a mixed
    // version.
    ASSERT_EQ(InstallTree(), original);
  }
}

// A keys file that appears later is honoured by the same program.
TEST_F(SignedUpdate, KeysFileAddedLaterIsHonoured) {
  // Staged runs leave the installation at version 1, so the three runs need no reset between them.
  // Each is a new process, and the keys file is looked for anew each time.
  const Outcome unchecked = Run(Mode::kStaged);
  EXPECT_EQ(unchecked.exit_status, 0) << unchecked.err;
  Keys(first_.public_text() + "\n");
  // The archive has no signature yet, so the mere arrival of a keys file turns success into
  // refusal.
  const Outcome refused = Run(Mode::kStaged);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(Status(), "failed: " + std::to_string(UERR_SIGNATURE) + "\n");
  // Only the signature is added; archive and keys stay as they were in the refused run.
  Sign(first_);
  const Outcome signed_run = Run(Mode::kStaged);
  EXPECT_EQ(signed_run.exit_status, 0) << signed_run.err;
  EXPECT_EQ(Status(), "applied\n");
}

}  // namespace

#endif  // ORR_UPDATER_PATH
