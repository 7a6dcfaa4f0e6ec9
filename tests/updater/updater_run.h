// Running the real updater program on a temporary installation: the
// scratch layout (patch/, install/), the archive, the run itself and what it
// leaves (status, log, tree).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/updater/update_fixture.h"

#if defined(ORR_UPDATER_PATH)

extern char** environ;

using Tree = std::map<std::string, std::string>;

struct Outcome {
  int exit_status = -1;
  std::string err;
};

// Starts `program` (through the emulator on a cross build) with `args`, its
// standard error going to `err_path`. `env` entries are added to the
// environment, replacing inherited ones of the same name; the environment
// never carries a display or the updater's own variables. `cwd`, when
// given, is the program's working directory; `wrapper`, when given, a
// command line the program runs under.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& err_path, const std::vector<std::string>& env = {},
                          const std::string& cwd = "",
                          const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv_text = wrapper;
  const std::string emulator = ORR_EMULATOR;
  if (!emulator.empty()) argv_text.push_back(emulator);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());

  std::vector<std::string> env_text;
  const auto overridden = [&env](const std::string& entry) {
    for (const std::string& mine : env) {
      const size_t name = mine.find('=');
      if (name != std::string::npos && entry.compare(0, name + 1, mine, 0, name + 1) == 0) {
        return true;
      }
    }
    return false;
  };
  for (char** e = environ; *e; e++) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("ORR_", 0) == 0 ||
        entry.rfind("NO_EM_RESTART=", 0) == 0 || overridden(entry)) {
      continue;
    }
    env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());

  std::vector<char*> argv_ptrs, env_ptrs;
  for (std::string& s : argv_text) argv_ptrs.push_back(s.data());
  argv_ptrs.push_back(nullptr);
  for (std::string& s : env_text) env_ptrs.push_back(s.data());
  env_ptrs.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  return pid;
}

// Waits for a program StartProgram started; a program ended by a signal
// has the exit status -1.
inline Outcome WaitProgram(pid_t pid, const std::string& err_path) {
  Outcome run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ScratchDir::ReadFile(err_path);
  return run;
}

class UpdaterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    scratch_.mkdir("patch");
    scratch_.mkdir("install");
  }
  void TearDown() override { umask(old_umask_); }

  std::string patch_dir() const { return scratch_.path("patch"); }
  std::string install() const { return scratch_.path("install"); }
  std::string in_install(const std::string& rel) const { return "install/" + rel; }

  // Writes patch/update.upk.
  void Archive(const std::vector<ArchiveItem>& items) {
    std::string error;
    ASSERT_TRUE(WriteArchive(patch_dir() + "/update.upk", items, &error)) << error;
  }

  // Runs the updater with `args`; see StartProgram for the rest.
  Outcome Updater(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::string& cwd = "", const std::vector<std::string>& wrapper = {}) {
    return Wait(Start(args, env, cwd, wrapper));
  }

  // The same in two steps, for a test that acts while the updater runs.
  pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string& cwd = "", const std::vector<std::string>& wrapper = {}) {
    return StartProgram(ORR_UPDATER_PATH, args, scratch_.path("stderr"), env, cwd, wrapper);
  }

  Outcome Wait(pid_t pid) { return WaitProgram(pid, scratch_.path("stderr")); }

  Outcome Normal() { return Updater({patch_dir(), install(), install()}); }

  std::string Status() const { return scratch_.read("patch/update.status"); }
  std::string Log() const { return scratch_.read("patch/update.log"); }
  Tree InstallTree() const { return Snapshot(install()); }

  // The log lines of one action kind and phase, e.g. "EXECUTE ADD ".
  std::vector<std::string> LogLines(const std::string& prefix) const {
    std::vector<std::string> lines;
    const std::string log = Log();
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  ScratchDir scratch_;
  mode_t old_umask_ = 0;
};


#endif  // ORR_UPDATER_PATH
