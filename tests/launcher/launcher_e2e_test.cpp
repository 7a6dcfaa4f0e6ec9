// The launcher binary run against the stand-in runtime in throw-away
// application directories.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app_dir.h"

namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// On failure the whole text is printed with the piece. The piece is evaluated a second time then,
// so arguments should have no side effects.
#define EXPECT_CONTAINS(text, piece) EXPECT_TRUE(Contains(text, piece)) << "missing: " << (piece) << "\nin:\n" << (text)
#define EXPECT_LACKS(text, piece) EXPECT_FALSE(Contains(text, piece)) << "unexpected: " << (piece) << "\nin:\n" << (text)

// The leading spaces and the final newline make a match cover a whole entry: "argc: 3" does not
// match "argc: 31", and "directory" does not match inside another label.
std::string Line(const std::string& label, const std::string& value) {
  return "  " + label + ": " + value + "\n";
}

std::string Quoted(const std::string& value) { return "\"" + value + "\""; }

// The name differs from the built-in TARVENO, so the output shows which of the two records was
// used.
const char kIni[] = "[App]\nVendor=Tests\nName=IniApp\nVersion=9.8.7\nBuildID=20240102030405\nID={ini}\n";

}  // namespace

TEST(LauncherStart, RunsTheBuiltInApplication) {
  AppDir dir;
  RunResult r = dir.Run({.args = {"first", "second"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Without an ini file the application directory is the browser subdirectory, while the runtime
  // directory is the one holding the launcher.
  EXPECT_CONTAINS(r.out, Line("directory", dir.path() + "/browser"));
  EXPECT_CONTAINS(r.out, Line("runtimeDirectory", dir.path()));
  EXPECT_CONTAINS(r.out, Line("name", Quoted("TARVENO")));
  EXPECT_CONTAINS(r.out, Line("lowerName", Quoted("tarveno")));
  // The pointer size is that of the test program, so the check relies on the launcher being built
  // for the same width.
  EXPECT_CONTAINS(r.out, Line("size", std::to_string(sizeof(void*) == 4 ? 64 : 128)));
  EXPECT_CONTAINS(r.out, Line("extraString2", Quoted("")));
  // argv[0] counts too, so two arguments give 3.
  EXPECT_CONTAINS(r.out, Line("argc", "3"));
  EXPECT_CONTAINS(r.out, Line("argv[1]", "first"));
  EXPECT_CONTAINS(r.out, Line("argv[2]", "second"));
  EXPECT_CONTAINS(r.out, Line("run flags", "0"));
  EXPECT_CONTAINS(r.out, Line("ZEK_APP_FILE", "(unset)"));
  // The variable is set just while the libraries load; the next check expects it to be gone
  // afterwards.
  EXPECT_CONTAINS(r.out, Line("G_SLICE while loading", "always-malloc"));
  EXPECT_CONTAINS(r.out, Line("G_SLICE now", "(unset)"));
  EXPECT_CONTAINS(r.out, Line("GLib initialised", "yes"));
  EXPECT_CONTAINS(r.out, Line("dependency", "libzekdep"));
  EXPECT_CONTAINS(r.out, Line("timeline event", "1"));
  EXPECT_CONTAINS(r.out, Line("timeline stamp", "valid"));
  // Just the label is compared, because no particular value is expected after it.
  EXPECT_CONTAINS(r.out, "  probe 78: ");
  EXPECT_CONTAINS(r.out, "  probe 79: ");
}

TEST(LauncherStart, CallsTheRuntimeInOrder) {
  AppDir dir;
  RunResult r = dir.Run({.env = {{"STANDIN_TRACE", "1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole of stderr is compared, so an extra, missing or swapped call fails the test.
  // NewFileFromPath comes twice: for the directory without following links, and later for the
  // launcher itself with following.
  std::string expected =
      "runtime: OC_GetFrozenFunctions\n"
      "runtime: KRT_GlibInit\n"
      "runtime: NotifyStartup\n"
      "runtime: NewFileFromPath " + dir.path() + " follow=0\n"
      "runtime: KRT_StartupTimelineRecord 1\n"
      "runtime: KRT_TelemetryAccumulate 78\n"
      "runtime: KRT_TelemetryAccumulate 79\n"
      "runtime: NewFileFromPath " + dir.path() + "/launcher follow=1\n"
      "runtime: KRT_main\n"
      "runtime: NotifyShutdown\n";
  EXPECT_EQ(r.err, expected);
}

TEST(LauncherStart, PassesTheRuntimeResultThrough) {
  AppDir dir;
  EXPECT_EQ(dir.Run({.env = {{"STANDIN_EXIT", "7"}}}).status, 7);
  // 255 is the largest value an exit status can carry, and also the status the launcher gives for
  // its own start-up failures.
  EXPECT_EQ(dir.Run({.env = {{"STANDIN_EXIT", "255"}}}).status, 255);
}

TEST(LauncherStart, FindsItsRealDirectoryHoweverItIsStarted) {
  AppDir dir;
  std::string elsewhere = dir.path() + "/elsewhere";
  fs::create_directory(elsewhere);
  fs::create_symlink(dir.launcher(), elsewhere + "/start");

  // An empty program runs the launcher directly and changes just the argv[0] it sees. In the PATH
  // case with two colons in a row, neither the missing directory nor the working directory holds a
  // file named launcher, so the last entry must supply it. In the last case elsewhere/start is
  // looked for below the PATH entry, where it is a link to the launcher.
  struct Case {
    const char* name;
    RunOptions options;
    std::string program;
  } cases[] = {
      {"symbolic link", {}, elsewhere + "/start"},
      {"relative path with a slash", {.workingDirectory = elsewhere, .argv0 = "../launcher"}, ""},
      {"bare name found through PATH",
       {.env = {{"PATH", "/nonexistent-dir::" + dir.path()}}, .workingDirectory = elsewhere,
        .argv0 = "launcher"},
       ""},
      {"relative argv[0] that does not resolve here, found through PATH",
       {.env = {{"PATH", dir.path()}}, .workingDirectory = "/", .argv0 = "elsewhere/start"},
       ""},
  };
  for (Case& c : cases) {
    RunResult r = dir.Run(c.options, c.program);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_CONTAINS(r.out, Line("runtimeDirectory", dir.path()));
    EXPECT_CONTAINS(r.out, Line("directory", dir.path() + "/browser"));
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// Every start-up failure: one exact message (some without a newline) and 255.
TEST(LauncherStart, FailuresEndWithTheirMessageAnd255) {
  // A null prepare leaves the directory as it was built. An empty expectedErr means the launcher
  // must fail without a message.
  struct Case {
    const char* name;
    void (*prepare)(const AppDir&);
    RunOptions options;
    std::string expectedErr;
  } cases[] = {
      {"not found through PATH", nullptr,
       {.env = {{"PATH", std::nullopt}}, .argv0 = "launcher"},
       "Couldn't find the application directory.\n"},
      {"no runtime library", [](const AppDir& d) { d.Remove("libzek.so"); }, {},
       "Could not find the Orrery runtime.\n"},
      {"no library list", [](const AppDir& d) { d.Remove("dependentlibs.list"); }, {},
       "Couldn't load OCTA.\n"},
      {"list of comments only", [](const AppDir& d) { d.WriteFile("dependentlibs.list", "#a\n#b\n"); },
       {}, "Couldn't load OCTA.\n"},
      {"frozen table refused", nullptr, {.env = {{"STANDIN_FAULT", "frozen"}}},
       "Couldn't load OCTA.\n"},
      {"an entry point missing",
       [](const AppDir& d) { d.CopyIn(StandinDir() + "/libzek_nostop.so", "libzek.so"); }, {},
       "Couldn't load KRT functions.\n"},
      {"runtime directory object refused", nullptr, {.env = {{"STANDIN_FAULT", "new-file"}}}, ""},
      {"frozen table left empty", nullptr, {.env = {{"STANDIN_FAULT", "frozen-empty"}}}, ""},
      {"ZEK_APP_FILE rejected", nullptr, {.env = {{"ZEK_APP_FILE", "/no/such.ini"}}},
       "Invalid path found: '/no/such.ini'"},
      {"-app without value", nullptr, {.args = {"-app"}}, "Incorrect number of arguments passed to -app"},
      {"-app path rejected", nullptr, {.args = {"-app", "/no/such.ini"}},
       "application.ini path not recognized: '/no/such.ini'"},
      {"application.ini unreadable",
       [](const AppDir& d) { d.WriteFile("app.ini", "[App]\nVendor=NoName\n"); },
       {.args = {"-app", "app.ini"}},
       "Couldn't read application.ini"},
      {"launcher file object refused", nullptr, {.env = {{"STANDIN_FAULT", "new-file-follow"}}},
       "Couldn't find the application directory.\n"},
  };
  for (Case& c : cases) {
    // A new directory for each case, since prepare may remove or replace files the next case
    // needs.
    AppDir dir;
    if (c.prepare) c.prepare(dir);
    // Relative names such as app.ini are resolved against the working directory, so it defaults to
    // the directory where prepare wrote them.
    if (c.options.workingDirectory.empty()) c.options.workingDirectory = dir.path();
    RunResult r = dir.Run(c.options);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.err, c.expectedErr) << c.name;
    // Empty output shows that the failure came before the runtime printed its report.
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(LauncherApp, OptionSelectsTheIniFile) {
  // The option is known with one or two dashes and in either letter case, but just as the first
  // argument and as the whole word. Three dashes, "-application" or a preceding "x" leave the
  // built-in application in place.
  struct Case {
    std::vector<std::string> args;
    bool usesIni;
  } cases[] = {
      {{"-app", "app.ini"}, true},          {{"--app", "app.ini"}, true},
      {{"-APP", "app.ini"}, true},          {{"--App", "app.ini"}, true},
      {{"-application", "app.ini"}, false}, {{"x", "-app", "app.ini"}, false},
      {{"---app", "app.ini"}, false},
  };
  AppDir dir;
  dir.WriteFile("app.ini", kIni);
  for (const Case& c : cases) {
    RunResult r = dir.Run({.args = c.args, .workingDirectory = dir.path()});
    ASSERT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    if (c.usesIni) {
      EXPECT_CONTAINS(r.out, Line("name", Quoted("IniApp")));
      // With an ini file the application directory is the one holding that file, not browser. The
      // option and its value are taken out of the arguments, which leaves argc at 1.
      EXPECT_CONTAINS(r.out, Line("directory", dir.path()));
      EXPECT_CONTAINS(r.out, Line("runtimeDirectory", dir.path()));
      EXPECT_CONTAINS(r.out, Line("ZEK_APP_FILE", "app.ini"));
      EXPECT_CONTAINS(r.out, Line("argc", "1"));
    } else {
      EXPECT_CONTAINS(r.out, Line("name", Quoted("TARVENO")));
      // An unrecognised option stays among the arguments: {"x", "-app", "app.ini"} gives 3 + 1 =
      // 4.
      EXPECT_CONTAINS(r.out, Line("argc", std::to_string(c.args.size() + 1)));
      EXPECT_CONTAINS(r.out, Line("argv[1]", c.args[0]));
    }
  }
}

TEST(LauncherApp, OptionIsRemovedFromTheArguments) {
  AppDir dir;
  dir.WriteFile("x", kIni);
  // Five entries go in, counting argv[0], and two are removed, so y and z move up to positions 1
  // and 2.
  RunResult r = dir.Run({.args = {"-app", "x", "y", "z"}, .workingDirectory = dir.path(),
                         .argv0 = dir.launcher()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(r.out, Line("argc", "3"));
  EXPECT_CONTAINS(r.out, Line("argv[0]", dir.launcher()));
  EXPECT_CONTAINS(r.out, Line("argv[1]", "y"));
  EXPECT_CONTAINS(r.out, Line("argv[2]", "z"));
  EXPECT_CONTAINS(r.out, Line("ZEK_APP_FILE", "x"));
}

TEST(LauncherApp, EnvironmentVariableWinsOverTheOption) {
  AppDir dir;
  dir.WriteFile("env.ini", kIni);
  // A name is enough for this file to be accepted, whereas the start-up failure test has one with
  // just a vendor refused.
  dir.WriteFile("opt.ini", "[App]\nName=OptionApp\n");

  RunResult fromEnv = dir.Run({.args = {"-app", "opt.ini"},
                               .env = {{"ZEK_APP_FILE", dir.path() + "/env.ini"}},
                               .workingDirectory = dir.path()});
  ASSERT_EQ(fromEnv.status, 0) << fromEnv.err;
  EXPECT_CONTAINS(fromEnv.out, Line("name", Quoted("IniApp")));
  // When the variable decides, the option is not consumed, so it reaches the application with its
  // value and argc stays 3.
  EXPECT_CONTAINS(fromEnv.out, Line("argc", "3"));
  EXPECT_CONTAINS(fromEnv.out, Line("argv[1]", "-app"));

  // An empty variable counts as not set, so the option takes effect and its path ends up in the
  // variable.
  RunResult emptyEnv = dir.Run({.args = {"-app", "opt.ini"}, .env = {{"ZEK_APP_FILE", ""}},
                                .workingDirectory = dir.path()});
  ASSERT_EQ(emptyEnv.status, 0) << emptyEnv.err;
  EXPECT_CONTAINS(emptyEnv.out, Line("name", Quoted("OptionApp")));
  EXPECT_CONTAINS(emptyEnv.out, Line("ZEK_APP_FILE", "opt.ini"));
}

TEST(LauncherLibraries, ListLinesAreTakenAsTheyStand) {
  AppDir dir;
  // Names are joined to the directory without trimming, so a carriage return becomes part of the
  // file name and a bare newline leaves the directory path itself. The over-long line ends the
  // load without a message about a file.
  struct Case {
    const char* name;
    std::string list;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string errStart;
  } cases[] = {
      {"comments and empty lines passed over", "# first\nlibzekdep.so\n#\nlibzek.so\n", {}, 0, ""},
      {"last line without newline", "libzekdep.so\nlibzek.so", {}, 0, ""},
      {"carriage return kept in the name", "libzekdep.so\r\nlibzek.so\n", {}, 255,
       "OCTAGlueLoad error for file " + dir.path() + "/libzekdep.so\r:\n"},
      {"a bare newline names the directory", "libzekdep.so\n\nlibzek.so\n", {}, 255,
       "OCTAGlueLoad error for file " + dir.path() + "/:\n"},
      {"over-long line", "libzekdep.so\n" + std::string(5000, 'a') + "\nlibzek.so\n", {}, 255,
       "Couldn't load OCTA.\n"},
      {"G_SLICE set by the user", "libzekdep.so\nlibzek.so\n", {{"G_SLICE", "debug-blocks"}}, 0, ""},
  };
  for (const Case& c : cases) {
    dir.WriteFile("dependentlibs.list", c.list);
    RunResult r = dir.Run({.env = c.env});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    // Just the start is compared, because the text that follows comes from the dynamic loader. For
    // the successful cases errStart is empty and this check holds for whatever was printed.
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.name;
    if (c.status == 255) {
      EXPECT_TRUE(r.err.ends_with("Couldn't load OCTA.\n")) << c.name;
    }
  }
  dir.WriteFile("dependentlibs.list", "libzekdep.so\nlibzek.so\n");
  // A value the user set must survive both during and after loading, unlike the launcher's own,
  // which is removed again.
  RunResult userSlice = dir.Run({.env = {{"G_SLICE", "debug-blocks"}}});
  EXPECT_CONTAINS(userSlice.out, Line("G_SLICE while loading", "debug-blocks"));
  EXPECT_CONTAINS(userSlice.out, Line("G_SLICE now", "debug-blocks"));
}

TEST(LauncherLibraries, TestListIsChosenByOrrRunGtest) {
  AppDir dir;
  dir.WriteFile("dependentlibs.list.gtest", "libzekdep.so\nlibzek.so\n");
  // The ordinary list names a library that does not exist, so success proves that the other list
  // was read. The empty value shows that the variable's presence is enough.
  dir.WriteFile("dependentlibs.list", "libmissing.so\n");
  RunResult r = dir.Run({.env = {{"ORR_RUN_GTEST", ""}}});
  EXPECT_EQ(r.status, 0) << r.err;

  dir.Remove("dependentlibs.list.gtest");
  // There is no fallback: the ordinary list would have added an error about libmissing.so in front
  // of this message.
  EXPECT_EQ(dir.Run({.env = {{"ORR_RUN_GTEST", "1"}}}).err, "Couldn't load OCTA.\n");
}

TEST(LauncherLibraries, FailedLoadUnloadsNewestFirst) {
  AppDir dir;
  dir.CopyIn(StandinDir() + "/libprobe_one.so", "libprobe_one.so");
  dir.CopyIn(StandinDir() + "/libprobe_two.so", "libprobe_two.so");
  // The two probes load, the third name fails, and the last two are not reached. The probes report
  // their own unloading, so the order can be read from stderr.
  dir.WriteFile("dependentlibs.list",
                "libprobe_one.so\nlibprobe_two.so\nlibmissing.so\nlibzekdep.so\nlibzek.so\n");
  RunResult r = dir.Run({});
  EXPECT_EQ(r.status, 255);
  std::string missing = dir.path() + "/libmissing.so";
  ASSERT_TRUE(r.err.starts_with("OCTAGlueLoad error for file " + missing + ":\n")) << r.err;
  // The inner find locates the end of the first line, and adding 2 steps past ":\n" to the
  // loader's own message. The outer find takes the newline ending that message, so afterError is
  // where the unload reports begin. This relies on the loader's message being a single line.
  size_t afterError = r.err.find('\n', r.err.find(":\n") + 2) + 1;
  EXPECT_EQ(r.err.substr(afterError), "unloaded probe_two\nunloaded probe_one\nCouldn't load OCTA.\n");
}

// The dynamic symbol table holds exactly the export list: the runtime binds
// these names, and nothing else of the launcher leaks out.
TEST(LauncherExports, DefinedDynamicSymbolsAreExactlyTheList) {
  std::string command = "nm -D --defined-only " + StageDir() + "/launcher";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[4096];
  while (fgets(line, sizeof(line), pipe)) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The symbol name is the text after the last space. Without a space rfind gives npos, and
    // adding 1 wraps to 0, so the whole line is taken.
    exported.insert(text.substr(text.rfind(' ') + 1));
  }
  // popen can succeed even when the shell cannot run nm, so the exit status is what proves the
  // listing was made.
  ASSERT_EQ(pclose(pipe), 0);

  std::ifstream listFile(StageDir() + "/launcher.exports.txt");
  std::set<std::string> listed;
  for (std::string name; std::getline(listFile, name);) {
    if (!name.empty()) listed.insert(name);
  }
  // A list file that cannot be opened leaves the set empty, and without this check it would match
  // an equally empty symbol table.
  EXPECT_FALSE(listed.empty());
  EXPECT_EQ(exported, listed);
}
