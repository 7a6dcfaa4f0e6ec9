/*
 * Recurses towards the root by cutting the path at its last slash, then creates directories on the
 * way back.
 */
#include "updatebase/parent_dir.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "updatebase/errors.h"
#include "updatebase/update_log.h"

int ensure_parent_dir(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) return 0;

  *slash = '\0';
  int rv = ensure_parent_dir(path);
  if (rv == 0 && path[0] != '\0') {
    // An existing name counts as success, so repeated calls work.
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
      LOG_ERRNO("ensure_parent_dir: failed to create directory: %s, err: %d", path);
      rv = UERR_WRITE;
    }
  }
  *slash = '/';
  return rv;
}
