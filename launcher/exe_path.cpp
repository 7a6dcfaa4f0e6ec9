/*
 * Turns argv[0] into the canonical path of an existing file. A name containing a slash is tried as
 * it stands; failing that, the PATH directories are tried in order and the first match wins.
 */
#include "launcher/exe_path.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/holders.h"

static_assert(PATH_MAX <= kPathBufferSize, "realpath writes up to PATH_MAX bytes");

namespace {

bool ResolvesToFile(const char* candidate, char (&result)[kPathBufferSize]) {
  struct stat info;
  return realpath(candidate, result) && stat(result, &info) == 0;
}

}  // namespace

ResultCode FindExecutablePath(const char* argv0, char (&result)[kPathBufferSize]) {
  if (strchr(argv0, '/') && ResolvesToFile(argv0, result)) return RESULT_OK;

  const char* searchPath = getenv("PATH");
  if (!searchPath) return RESULT_FAILURE;
  // strtok_r writes NULs into its text, which must not happen to the environment's own string.
  ScopedMalloc<char> copy(strdup(searchPath));
  if (!copy.get()) return RESULT_OUT_OF_MEMORY;

  char* cursor = nullptr;
  for (char* dir = strtok_r(copy.get(), ":", &cursor); dir; dir = strtok_r(nullptr, ":", &cursor)) {
    char candidate[kPathBufferSize];
    int length = snprintf(candidate, sizeof(candidate), "%s/%s", dir, argv0);
    // A length of 4096 or more means the candidate was cut short, so it is skipped.
    if (length < 0 || size_t(length) >= sizeof(candidate)) continue;
    if (ResolvesToFile(candidate, result)) return RESULT_OK;
  }
  return RESULT_FAILURE;
}
