// Runs the staged programs of the build tree (the tools and the updater) as
// separate processes, with their output captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/archive/archive_fixture.h"

extern char** environ;

struct ToolRun {
  int status;  // exit status, -1 when it did not run or was killed
  std::string out;
  std::string err;
};

// Runs `program` with `args`; its output goes through files in `scratch`.
// The environment is this process's, less DISPLAY, so that the updater never
// opens a window.
inline ToolRun run_program(const std::string& scratch, const std::string& program,
                           std::vector<std::string> args) {
  const std::string out = scratch + "/stdout", err = scratch + "/stderr";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) {
      envp.push_back(*e);
    }
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  ToolRun run{-1, "", ""};
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = str(read_file(out));
  run.err = str(read_file(err));
  unlink(out.c_str());
  unlink(err.c_str());
  return run;
}

// Runs ORR_STAGE_DIR/`name` as run_program does.
inline ToolRun run_staged(const std::string& scratch, const std::string& name,
                          std::vector<std::string> args) {
  return run_program(scratch, std::string(ORR_STAGE_DIR) + "/" + name, std::move(args));
}

// Tests of the staged programs: each runs them in a scratch directory of its
// own.
class StagedPrograms : public ::testing::Test {
 protected:
  ToolRun Tool(const std::string& name, std::vector<std::string> args) {
    return run_staged(dir_.path(), name, std::move(args));
  }

  // A failure: status 1 and one line on stderr that holds `text`.
  void ExpectFailure(const ToolRun& run, const std::string& text) {
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }

  ScratchDir dir_;
};
