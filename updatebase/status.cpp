#include "updatebase/status.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "updatebase/durable.h"
#include "updatebase/parent_dir.h"
#include "updatebase/path_buffer.h"

namespace {

const char* g_patch_dir = "";

bool write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void set_patch_directory(const char* dir) { g_patch_dir = dir ? dir : ""; }

const char* patch_directory() { return g_patch_dir; }

bool write_status(const char* text) {
  char path[kMaxPath] = {};
  char temporary[kMaxPath] = {};
  if (!format_path(path, "%s/update.status", g_patch_dir) ||
      !format_path(temporary, "%s/.update.status.new", g_patch_dir)) {
    return false;
  }
  if (ensure_parent_dir(path) != 0) return false;

  // The new value is written in full under a name of its own and then
  // renamed over the old one, so update.status always holds one complete
  // value, even when the process dies or the disk fills midway; and the
  // rename replaces a link planted at the name instead of writing through it.
  unlink(temporary);
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const size_t size = strlen(text);
  bool ok = write_all(fd, text, size) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary, path) == 0;
  if (!ok) {
    unlink(temporary);
    return false;
  }
  // The rename itself lasts once the directory is on disk.
  sync_parent_dir(path);
  return true;
}
