// The update log: one plain-text file per run, written line by line by every
// part of the updater. Lines carry no time stamp, prefix or level.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdio.h>

class UpdateLog {
 public:
  // The one process-wide log. Safe to call first from any thread; the stream
  // is closed at process exit if it is still open.
  static UpdateLog& Instance();

  // Opens "<dir>/<file_name>", or "<dir>/<fallback_name>" when a fallback is
  // given and the first file does not exist. Does nothing while a file is
  // open. A failed open is not reported: later lines are dropped.
  void Open(const char* dir, const char* file_name, const char* fallback_name, bool append);

  // Writes the formatted text and one "\n".
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes "*** Warning: ", the formatted text and "***\n".
  void Warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Flush();
  // Closes and forgets the stream; a later Open opens again.
  void Close();

  bool IsOpen() const { return file_ != nullptr; }
  // The path built by the last Open, empty before the first.
  const char* Path() const { return path_; }

  UpdateLog(const UpdateLog&) = delete;
  UpdateLog& operator=(const UpdateLog&) = delete;

 private:
  UpdateLog();

  FILE* file_ = nullptr;
  char path_[1024] = {};
};

// One line into the process-wide log.
#define LOG(...) UpdateLog::Instance().Write(__VA_ARGS__)

// The one way to log a failed system call: `format` ends with the error
// number's conversion ("..., err: %d"), which gets errno as it was when the
// line was started, before formatting can change it.
#define LOG_ERRNO(format, ...)                                       \
  do {                                                               \
    const int log_errno_saved_ = errno;                              \
    UpdateLog::Instance().Write(format, __VA_ARGS__, log_errno_saved_); \
  } while (0)
