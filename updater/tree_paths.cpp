/*
 * Looks each path up afresh and keeps no state, so an answer holds only for that moment.
 */
#include "updater/tree_paths.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updatebase/errors.h"
#include "updatebase/path_buffer.h"
#include "updatebase/update_log.h"

int check_in_tree(const char* path) {
  char prefix[kMaxPath];
  if (!format_path(prefix, "%s", path)) return UERR_OUTSIDE_TREE;
  // For "a/b/c" this checks "a", then "a/b"; "c" has no slash after it and is never looked at.
  for (char* slash = strchr(prefix, '/'); slash; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    struct stat st;
    const bool found = lstat(prefix, &st) == 0;
    const bool link = found && S_ISLNK(st.st_mode);
    *slash = '/';
    // Below a missing directory nothing exists yet either.
    if (!found) return 0;
    if (link) {
      UpdateLog::Instance().Write("check_in_tree: path leads through a symbolic link: %s", path);
      return UERR_OUTSIDE_TREE;
    }
  }
  return 0;
}

bool present(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// access() follows links, so a dangling link is present() but does not exist here.
bool exists(const char* path) { return access(path, F_OK) == 0; }
