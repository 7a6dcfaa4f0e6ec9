// A program the window test starts, with its standard output collected
// line by line without blocking. Killed and reaped if the test ends first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

inline double monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class ChildProcess {
 public:
  // Starts `args[0]` (searched in PATH) with its output read by `lines()`
  // when `capture` is set, else passed through.
  ChildProcess(const std::vector<std::string>& args, bool capture) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture && pipe2(fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0) close(fds[1]);
    out_ = fds[0];
    if (out_ >= 0) fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~ChildProcess() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // True until the child has been reaped; collects its output meanwhile.
  bool running() {
    drain();
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      drain();
    }
    return !exited_;
  }

  // Waits up to `ms` for the child to end; true with its exit status.
  bool wait(double ms, int* exit_status) {
    double until = monotonic_ms() + ms;
    while (running() && monotonic_ms() < until) usleep(5000);
    if (running()) return false;
    *exit_status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return true;
  }

  void stop() {
    if (running()) kill(pid_, SIGTERM);
    int ignored;
    wait(2000, &ignored);
  }

  const std::vector<std::string>& lines() {
    drain();
    return lines_;
  }

 private:
  void drain() {
    if (out_ < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) {
      partial_.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string partial_;
  std::vector<std::string> lines_;
};
