#include "updatebase/update_log.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include "updatebase/path_buffer.h"

namespace {

void close_at_exit() { UpdateLog::Instance().Close(); }

}  // namespace

UpdateLog& UpdateLog::Instance() {
  // The compiler guards this one-time construction against two threads
  // arriving together. The object is never destroyed (its destructor is
  // trivial), so a line written while the process exits is dropped rather
  // than written into a dead object.
  static UpdateLog log;
  return log;
}

UpdateLog::UpdateLog() { atexit(close_at_exit); }

void UpdateLog::Open(const char* dir, const char* file_name, const char* fallback_name,
                     bool append) {
  if (file_) return;

  if (!format_path(path_, "%s/%s", dir, file_name)) return;
  if (fallback_name && access(path_, F_OK) != 0) {
    if (!format_path(path_, "%s/%s", dir, fallback_name)) return;
  }
  // Never through a link planted at the log's name: the log would then
  // overwrite whatever file the link points to.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = open(path_, flags, 0644);
  if (fd < 0) return;
  file_ = fdopen(fd, append ? "a" : "w");
  if (!file_) close(fd);
}

void UpdateLog::Write(const char* format, ...) {
  if (!file_) return;
  va_list args;
  va_start(args, format);
  vfprintf(file_, format, args);
  va_end(args);
  fputc('\n', file_);
}

void UpdateLog::Warn(const char* format, ...) {
  if (!file_) return;
  fputs("*** Warning: ", file_);
  va_list args;
  va_start(args, format);
  vfprintf(file_, format, args);
  va_end(args);
  fputs("***\n", file_);
}

void UpdateLog::Flush() {
  if (file_) fflush(file_);
}

void UpdateLog::Close() {
  if (!file_) return;
  fclose(file_);
  file_ = nullptr;
}
