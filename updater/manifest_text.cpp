/*
 * Loads a manifest into one heap buffer and takes quoted arguments from its lines by cutting the
 * text in place. The returned paths point into that text, so the buffer must outlive them.
 * get_valid_path and skip_separator advance the same line cursor and are called in turn: for "a/b"
 * "c" the first call yields a/b, the separator call consumes the blank, and the next yields c.
 */
#include "updater/manifest_text.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "support/holders.h"
#include "updatebase/next_token.h"
#include "updatebase/stream_io.h"
#include "updatebase/update_log.h"

char* GetManifestContents(const char* path) {
  ScopedFile in{fopen(path, "rb")};
  if (!in) {
    UpdateLog::Instance().Write("GetManifestContents: error opening manifest file: %s", path);
    return nullptr;
  }
  struct stat st;
  if (fstat(fileno(in.get()), &st) != 0) {
    UpdateLog::Instance().Write("GetManifestContents: error stating manifest file: %s", path);
    return nullptr;
  }
  // The size and its NUL must fit in size_t on a 32-bit target too.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) >= SIZE_MAX) return nullptr;
  const size_t size = static_cast<size_t>(st.st_size);

  ScopedMalloc<char> buffer{static_cast<char*>(malloc(size + 1))};
  if (!buffer) return nullptr;
  if (!read_exactly(in.get(), buffer.get(), size)) {
    UpdateLog::Instance().Write("GetManifestContents: error reading manifest file: %s", path);
    return nullptr;
  }
  // The extra byte allocated above holds this NUL, so an empty file yields an empty string, not
  // null.
  buffer.get()[size] = '\0';
  return buffer.release();
}

char* get_valid_path(char** line, bool is_dir) {
  // The rest of the line as it stood, for the message; next_token may move
  // the cursor to null.
  const char* before = *line ? *line : "";
  char* path = next_token("\"", line);
  if (!path) {
    UpdateLog::Instance().Write("get_valid_path: unable to determine path: %s", before);
    return nullptr;
  }
  if (path[0] == '/') {
    UpdateLog::Instance().Write("get_valid_path: path must be relative: %s", path);
    return nullptr;
  }
  if (is_dir) {
    const size_t length = strlen(path);
    if (path[length - 1] != '/') {
      UpdateLog::Instance().Write(
          "get_valid_path: directory paths must have a trailing forward slash: %s", path);
      return nullptr;
    }
    // For "updated/" the length is 8, so index 7 is cleared and "updated" remains.
    path[length - 1] = '\0';
  }
  // This is a plain substring test, so it refuses a name such as "a..b" as well as a climb such as
  // "a/../b".
  if (strstr(path, "..") != nullptr) {
    UpdateLog::Instance().Write("get_valid_path: paths must not contain '..': %s", path);
    return nullptr;
  }
  return path;
}

bool skip_separator(char** line) { return next_token("\"", line) != nullptr; }
