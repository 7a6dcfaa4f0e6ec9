/*
 * Builds a temporary directory with a copy of the launcher and its libraries, runs the launcher
 * there as a child process and returns its exit status and output. The constructor fills the
 * directory from StageDir, and tests then change its files before calling Run. Run sends both
 * output streams to files in that directory, waits for the child and reads them back. The
 * destructor deletes the whole tree.
 */
#include "app_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;

std::string StageDir() { return ORR_TEST_STAGE_DIR; }
std::string StandinDir() { return ORR_TEST_STANDIN_DIR; }

namespace {

// A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Inherited STANDIN_ variables are dropped so that the caller's shell cannot influence a test. An
// entry without a value removes the variable, while an empty string sets it to empty.
std::vector<std::string> Environment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (options.env.count(name) == 0 && name.rfind("STANDIN_", 0) != 0) env.push_back(text);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into the strings' own buffers, so the vector must stay alive and unchanged
// until execve. The final null ends the array, as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

AppDir::AppDir() {
  std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
  path_ = mkdtemp(pattern.data());
  for (const char* name : {"launcher", "libzek.so", "libzekdep.so", "dependentlibs.list"}) {
    CopyIn(StageDir() + "/" + name, name);
  }
  fs::create_directory(path_ + "/browser");
}

AppDir::~AppDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void AppDir::WriteFile(const std::string& name, const std::string& content) const {
  std::ofstream(path_ + "/" + name, std::ios::binary) << content;
}

void AppDir::Remove(const std::string& name) const { fs::remove(path_ + "/" + name); }

void AppDir::CopyIn(const std::string& from, const std::string& name) const {
  fs::copy_file(from, path_ + "/" + name, fs::copy_options::overwrite_existing);
}

RunResult AppDir::Run(const RunOptions& options, const std::string& programPath) const {
  std::string program = programPath.empty() ? launcher() : programPath;
  std::string argv0 = options.argv0.empty() ? program : options.argv0;
  std::string outPath = path_ + "/.stdout", errPath = path_ + "/.stderr";

  std::vector<std::string> args;
  std::string emulator = ORR_TEST_EMULATOR;
  if (!emulator.empty()) {
    // Here execve starts the emulator, so the wanted argv[0] goes to it through -0, ahead of the
    // program's path.
    args = {emulator, "-0", argv0, program};
  } else {
    args = {argv0};
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  // Everything that allocates is prepared before fork, which leaves just system calls for the
  // child.
  std::vector<std::string> env = Environment(options);
  std::vector<char*> argvPointers = Pointers(args), envPointers = Pointers(env);
  std::string executable = emulator.empty() ? program : emulator;

  pid_t child = fork();
  if (child == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    // _exit skips the exit handlers and the buffered output inherited from the test process. 126
    // marks a failed chdir, 127 a failed execve.
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    execve(executable.c_str(), argvPointers.data(), envPointers.data());
    _exit(127);
  }
  RunResult result;
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  // Death by a signal is reported the shell's way: signal 11 becomes 139.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = ReadAll(outPath);
  result.err = ReadAll(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return result;
}
