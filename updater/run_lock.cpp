#include "updater/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The directories this process holds. Two opens of one directory are two
// locks that exclude each other, so a directory named twice (the
// installation is often the apply-to directory too) is locked once.
struct Held {
  dev_t dev;
  ino_t ino;
};
Held g_held[4];
int g_held_count = 0;

bool already_held(const struct stat& st) {
  for (int i = 0; i < g_held_count; i++) {
    if (g_held[i].dev == st.st_dev && g_held[i].ino == st.st_ino) return true;
  }
  return false;
}

}  // namespace

bool lock_directory(const char* dir) {
  // The lock sits on the directory itself, so no file is left anywhere. The
  // descriptor stays open until the process ends, which releases it.
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st;
  if (fstat(fd, &st) != 0 || already_held(st) || g_held_count == 4) {
    close(fd);
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  g_held[g_held_count++] = {st.st_dev, st.st_ino};
  return true;
}
