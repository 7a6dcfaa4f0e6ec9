#include "updater/wait_process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool is_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A child that has exited stays a zombie until it is reaped, and a zombie
// still answers kill(): reap it if it is ours.
bool reaped_child(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

// Kernels before 5.3 have no process descriptors: ask every 50 ms.
bool poll_by_signal(pid_t pid, long long deadline) {
  for (;;) {
    if (reaped_child(pid) || is_gone(pid)) return true;
    if (now_ms() >= deadline) return false;
    const timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

int wait_seconds_from_environment() {
  const char* text = getenv(kWaitSecondsVariable);
  if (!text || !*text) return kDefaultWaitSeconds;
  char* end = nullptr;
  const long seconds = strtol(text, &end, 10);
  if (*end != '\0' || seconds < 0 || seconds > 86400) return kDefaultWaitSeconds;
  return static_cast<int>(seconds);
}

bool wait_for_process(pid_t pid, int seconds) {
  const long long deadline = now_ms() + static_cast<long long>(seconds) * 1000;
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // No such process: it has already gone.
    if (errno == ESRCH) return true;
    return poll_by_signal(pid, deadline);
  }
  // The descriptor becomes readable once the process has exited.
  bool exited = false;
  for (;;) {
    const long long left = deadline - now_ms();
    pollfd p = {fd, POLLIN, 0};
    const int n = poll(&p, 1, left > 0 ? static_cast<int>(left > 60000 ? 60000 : left) : 0);
    if (n > 0) {
      exited = true;
      break;
    }
    if (n < 0 && errno != EINTR) {
      close(fd);
      return poll_by_signal(pid, deadline);
    }
    if (left <= 0) break;
  }
  close(fd);
  if (exited) reaped_child(pid);
  return exited;
#else
  return poll_by_signal(pid, deadline);
#endif
}
