// Reading manifests into actions: the quoted paths, the line and token
// rules, and every way a line can be refused before anything is changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/updater/log_capture.h"
#include "tests/updater/update_fixture.h"
#include "updater/file_actions.h"
#include "updater/manifest.h"
#include "updater/manifest_text.h"
#include "updater/patch_actions.h"
#include "updater/run_state.h"

namespace {

// The '..' rule looks at the text and not at path components, so the file name b..c is refused
// like a real parent step. For a directory the trailing slash is required and then cut off before
// the '..' rule is applied: "../" is logged as "..", without its slash.
TEST(GetValidPath, AcceptsRelativePathsAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* line;
    bool is_dir;
    const char* path;  // null: refused
    const char* log;
  } cases[] = {
      {"relative file", "\"dir/file\" rest", false, "dir/file", ""},
      {"directory slash removed", "\"dir/sub/\"", true, "dir/sub", ""},
      {"absolute", "\"/etc/passwd\"", false, nullptr,
       "get_valid_path: path must be relative: /etc/passwd\n"},
      {"directory without slash", "\"dir\"", true, nullptr,
       "get_valid_path: directory paths must have a trailing forward slash: dir\n"},
      {"parent", "\"a/../../b\"", false, nullptr,
       "get_valid_path: paths must not contain '..': a/../../b\n"},
      {"two dots inside a name", "\"a/b..c\"", false, nullptr,
       "get_valid_path: paths must not contain '..': a/b..c\n"},
      {"parent in a directory", "\"../\"", true, nullptr,
       "get_valid_path: paths must not contain '..': ..\n"},
      {"nothing quoted", "\"\"", false, nullptr, "get_valid_path: unable to determine path: \"\"\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::string line = c.line;
    char* cursor = line.data();
    const char* path = get_valid_path(&cursor, c.is_dir);
    if (c.path) {
      ASSERT_NE(path, nullptr) << c.name;
      EXPECT_STREQ(path, c.path) << c.name;
    } else {
      EXPECT_EQ(path, nullptr) << c.name;
    }
    EXPECT_EQ(log.take(), c.log) << c.name;
  }
}

TEST(GetManifestContents, ReadsTheWholeFileOrLogsWhyNot) {
  InScratchDir here;
  LogCapture log;
  // The length is passed because the text holds a NUL, where a plain C string would end: 9 bytes
  // of the first line, the NUL, 10 bytes of the second line and the literal's own terminator make
  // 21.
  const std::string bytes("add \"a\"\r\n\0remove \"b\"", 21);
  here.dir().write("m", bytes);
  char* text = GetManifestContents("m");
  ASSERT_NE(text, nullptr);
  // One byte more than the file holds is compared, which proves the terminator that
  // GetManifestContents adds; EXPECT_STREQ would stop at the NUL inside the text.
  EXPECT_EQ(std::string(text, bytes.size() + 1), bytes + '\0');
  free(text);

  here.dir().write("empty", "");
  // An empty file gives an empty string that still has to be freed; null is the answer for a file
  // that cannot be opened.
  text = GetManifestContents("empty");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);

  EXPECT_EQ(GetManifestContents("missing"), nullptr);
  EXPECT_EQ(log.take(), "GetManifestContents: error opening manifest file: missing\n");
}

// A parsed list flattened to one line per action, to compare whole lists.
std::vector<std::string> Describe(const ActionList& list) {
  std::vector<std::string> out;
  for (Action* a = list.head; a; a = a->next) {
    // The conditional kinds are tried before the plain ones, because a dynamic_cast to a base
    // class also succeeds for an object derived from it: in the other order a patch-if whose class
    // derives from PatchAction would be described as a patch. An action that matches no cast adds
    // no line.
    if (auto* p = dynamic_cast<PatchIfAction*>(a)) {
      out.push_back(std::string("patch-if ") + p->test_file + " " + p->patch_item + " " + p->file);
    } else if (auto* p = dynamic_cast<PatchAction*>(a)) {
      out.push_back(std::string("patch ") + p->patch_item + " " + p->file);
    } else if (auto* r = dynamic_cast<AddIfAction*>(a)) {
      out.push_back(std::string("add-if ") + r->test_file + " " + r->file);
    } else if (auto* r = dynamic_cast<AddIfNotAction*>(a)) {
      out.push_back(std::string("add-if-not ") + r->test_file + " " + r->file);
    } else if (auto* r = dynamic_cast<AddAction*>(a)) {
      out.push_back(std::string("add ") + r->file);
    } else if (auto* r = dynamic_cast<RemoveFileAction*>(a)) {
      out.push_back(std::string("remove ") + r->file);
    } else if (auto* r = dynamic_cast<RemoveDirAction*>(a)) {
      out.push_back(std::string("rmdir ") + r->dir);
    }
  }
  return out;
}

TEST(ParseManifest, EveryActionKindWithAnyLineEnds) {
  InScratchDir here;
  LogCapture log;
  // The lines end in CR LF, LF, a bare CR, a run of three LFs and nothing at all. The comment does
  // not use up the first line, so type is still accepted after it, and words after the last
  // argument are ignored.
  std::string text =
      "# a comment line\r\n"
      "type \"partial\"\r\n"
      "add \"a/b\"\n"
      "add-if \"test\" \"c\" trailing words\r"
      "add-if-not \"t2\" \"d\"\n\n\n"
      "patch \"p.patch\" \"e\"\n"
      "patch-if \"t3\" \"q.patch\" \"f\"\n"
      "\tremove \"g\"\n"
      "rmdir \"h/i/\"";
  ActionList list;
  ASSERT_EQ(ParseManifest(text.data(), &list), 0);
  EXPECT_EQ(Describe(list), (std::vector<std::string>{
                                "add a/b", "add-if test c", "add-if-not t2 d", "patch p.patch e",
                                "patch-if t3 q.patch f", "remove g", "rmdir h/i"}));
  EXPECT_EQ(list.count, 7);
  EXPECT_EQ(log.take(), "UPDATE TYPE partial\n");
}

// A refusal is tested by its code and its exact log text; an empty text means the line is refused
// without a message. The blank line case needs its spaces and tab: bare line ends are skipped as
// one run, as the test above shows, but a line of blanks is a line with no token.
TEST(ParseManifest, RefusesEveryMalformedLine) {
  struct Case {
    const char* name;
    const char* text;
    int code;
    const char* log;
  } cases[] = {
      {"blank line", "add \"a\"\n \t \nadd \"b\"", UERR_PARSE,
       "DoUpdate: token not found in manifest\n"},
      {"unknown token", "copy \"a\"", UERR_PARSE, "DoUpdate: unknown token: copy\n"},
      {"type after the first line", "add \"a\"\ntype \"complete\"", UERR_PARSE,
       "DoUpdate: unknown token: type\n"},
      {"type without a value", "type", UERR_PARSE, "DoUpdate: update type not found in manifest\n"},
      {"rmrfdir without slash", "rmrfdir \"dir\"", UERR_PARSE, ""},
      {"rmrfdir without path", "rmrfdir", UERR_PARSE, ""},
      {"patch with one argument", "patch \"p\"", UERR_PARSE, ""},
      {"add-if without file", "add-if \"t\"", UERR_PARSE, ""},
      {"patch-if without patch", "patch-if \"t\" ", UERR_PARSE, ""},
      {"remove absolute", "remove \"/x\"", UERR_PARSE, "get_valid_path: path must be relative: /x\n"},
      {"add with parent", "add \"../x\"", UERR_PARSE,
       "get_valid_path: paths must not contain '..': ../x\n"},
      {"rmdir without slash", "rmdir \"d\"", UERR_PARSE,
       "get_valid_path: directory paths must have a trailing forward slash: d\n"},
      {"add without argument", "add", UERR_PARSE, "get_valid_path: unable to determine path: \n"},
  };
  for (const Case& c : cases) {
    InScratchDir here;
    LogCapture log;
    std::string text = c.text;
    ActionList list;
    EXPECT_EQ(ParseManifest(text.data(), &list), c.code) << c.name;
    EXPECT_EQ(log.take(), c.log) << c.name;
  }
}

TEST(ParseManifest, OnlyACompleteTypeOnTheFirstLineReadsPrecomplete) {
  InScratchDir here;
  // The remove-cc line is passed over without an action or an error, as is the comment.
  here.dir().write("precomplete",
                   "# old install\nremove \"old\"\nremove-cc \"cc\"\nrmdir \"olddir/\"\n");
  struct Case {
    const char* text;
    std::vector<std::string> actions;
  } cases[] = {
      {"type \"complete\"\nadd \"n\"", {"remove old", "rmdir olddir", "add n"}},
      {"# comments do not count\ntype \"complete\"\nadd \"n\"",
       {"remove old", "rmdir olddir", "add n"}},
      {"type \"partial\"\nadd \"n\"", {"add n"}},
      {"type complete\nadd \"n\"", {"remove old", "rmdir olddir", "add n"}},
  };
  // The actions from precomplete come before the manifest's own, so the old files are listed for
  // removal ahead of the new ones to add. The last case shows that the quotes around the type are
  // optional.
  for (const Case& c : cases) {
    std::string text = c.text;
    ActionList list;
    ASSERT_EQ(ParseManifest(text.data(), &list), 0) << c.text;
    EXPECT_EQ(Describe(list), c.actions) << c.text;
  }

  // An OS update leaves the installation's own list alone.
  run_state().os_update = true;
  std::string text = "type \"complete\"\nadd \"n\"";
  ActionList list;
  // EXPECT and not ASSERT here: an early return would leave the global os_update set for the tests
  // that follow.
  EXPECT_EQ(ParseManifest(text.data(), &list), 0);
  run_state().os_update = false;
  EXPECT_EQ(Describe(list), std::vector<std::string>{"add n"});
}

// A precomplete file that is missing is logged and skipped, and parsing still succeeds; one that
// exists but holds a bad line fails the whole manifest.
TEST(ParseManifest, PrecompleteProblems) {
  InScratchDir here;
  {
    LogCapture log;
    std::string text = "type \"complete\"\nadd \"n\"";
    ActionList list;
    EXPECT_EQ(ParseManifest(text.data(), &list), 0);
    EXPECT_EQ(Describe(list), std::vector<std::string>{"add n"});
    EXPECT_EQ(log.take(),
              "UPDATE TYPE complete\n"
              "GetManifestContents: error opening manifest file: precomplete\n"
              "AddPreCompleteActions: error getting contents of precomplete manifest\n");
  }
  struct Case {
    const char* list;
    const char* log;
  } cases[] = {
      {"add \"x\"\n", "AddPreCompleteActions: unknown token: add\n"},
      {"remove \"a\"\n  \n", "AddPreCompleteActions: token not found in manifest\n"},
      {"remove \"/abs\"\n", "get_valid_path: path must be relative: /abs\n"},
  };
  for (const Case& c : cases) {
    here.dir().write("precomplete", c.list);
    LogCapture log;
    std::string text = "type \"complete\"";
    ActionList list;
    EXPECT_EQ(ParseManifest(text.data(), &list), UERR_PARSE) << c.list;
    EXPECT_EQ(log.take(), std::string("UPDATE TYPE complete\n") + c.log) << c.list;
  }
}

TEST(ParseManifest, RmrfdirExpandsDepthFirstWithTheDirectoryLast) {
  InScratchDir here;
  const ScratchDir& d = here.dir();
  d.mkdir("top");
  d.mkdir("top/sub");
  d.mkdir("top/sub/deeper");
  d.write("top/sub/deeper/f1", "1");
  d.write("top/f2", "2");
  d.mkdir("elsewhere");
  d.write("elsewhere/keep", "k");
  d.symlink("../elsewhere", "top/link");

  // A directory that does not exist yields no action and no error.
  std::string text = "rmrfdir \"top/\"\nrmrfdir \"missing/\"";
  ActionList list;
  ASSERT_EQ(ParseManifest(text.data(), &list), 0);
  const std::vector<std::string> actions = Describe(list);
  // Three entries to remove (f1, f2 and link) and three directories make six; anything found
  // through the link or for missing/ would raise the number. It is an ASSERT because back() needs
  // a list that is not empty.
  ASSERT_EQ(actions.size(), 6u);
  EXPECT_EQ(actions.back(), "rmdir top");
  auto position = [&](const std::string& s) {
    for (size_t i = 0; i < actions.size(); i++) {
      if (actions[i] == s) return static_cast<int>(i);
    }
    return -1;
  };
  // What matters is that a child comes before its parent, as rmdir needs an empty directory;
  // nothing is asked of the order among siblings.
  EXPECT_LT(position("remove top/sub/deeper/f1"), position("rmdir top/sub/deeper"));
  EXPECT_LT(position("rmdir top/sub/deeper"), position("rmdir top/sub"));
  EXPECT_GE(position("remove top/f2"), 0);
  // The link is removed as a file; what it points at is not entered.
  EXPECT_GE(position("remove top/link"), 0);
}

TEST(ParseManifest, RmrfdirEntriesMustStayRelative) {
  InScratchDir here;
  here.dir().mkdir("d");
  here.dir().write("d/f", "x");
  // The directory exists and has a file in it, since a missing one would parse without error, as
  // "missing/" does above.
  const std::string outside = here.dir().root() + "/d/";
  std::string text = "rmrfdir \"" + outside + "\"";
  LogCapture log;
  ActionList list;
  EXPECT_EQ(ParseManifest(text.data(), &list), UERR_PARSE);
  EXPECT_NE(log.take().find("get_valid_path: path must be relative: "), std::string::npos);
}

}  // namespace
