/*
 * Opens a directory just to get a descriptor, then passes it to fsync or syncfs; both public
 * functions share that helper.
 */
#include "updatebase/durable.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

bool sync_open(const char* dir, bool whole_file_system) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = (whole_file_system ? syncfs(fd) : fsync(fd)) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool sync_parent_dir(const char* path) {
  char dir[PATH_MAX];
  const int n = snprintf(dir, sizeof dir, "%s", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof dir) return false;
  char* slash = strrchr(dir, '/');
  if (!slash) return sync_open(".", false);
  // "/a" keeps its slash and gives "/", while "x/a" gives "x".
  slash[slash == dir ? 1 : 0] = '\0';
  return sync_open(dir, false);
}

bool sync_file_system(const char* dir) { return sync_open(dir, true); }
