#include "updater/status.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "updater/errors.h"
#include "updater/update_log.h"

namespace {

const char* g_patch_dir = "";

// Closes the stream on every path out of write_status.
struct FileCloser {
  FILE* file;
  ~FileCloser() {
    if (file) fclose(file);
  }
};

}  // namespace

bool format_path(char (&buffer)[kMaxPath], const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, kMaxPath, format, args);
  va_end(args);
  if (n < 0) {
    buffer[0] = '\0';
    return false;
  }
  return static_cast<size_t>(n) < kMaxPath;
}

void set_patch_directory(const char* dir) { g_patch_dir = dir ? dir : ""; }

const char* patch_directory() { return g_patch_dir; }

bool write_status(const char* text) {
  char path[kMaxPath] = {};
  if (!format_path(path, "%s/update.status", g_patch_dir)) return false;
  if (ensure_parent_dir(path) != 0) return false;

  FileCloser out{fopen(path, "wb+")};
  if (!out.file) return false;
  const size_t size = strlen(text);
  if (fwrite(text, size, 1, out.file) != 1) return false;
  // The text sits in the stream's buffer until the close; a full disk shows
  // up only there, and a status that never reached the file is no success.
  const int closed = fclose(out.file);
  out.file = nullptr;
  return closed == 0;
}

int ensure_parent_dir(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) return 0;

  *slash = '\0';
  int rv = ensure_parent_dir(path);
  if (rv == 0 && path[0] != '\0') {
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
      LOG_ERRNO("ensure_parent_dir: failed to create directory: %s, err: %d", path);
      rv = UERR_WRITE;
    }
  }
  *slash = '/';
  return rv;
}
