#include "updater/replace_request.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updatebase/durable.h"
#include "updatebase/errors.h"
#include "updatebase/path_buffer.h"
#include "updatebase/update_log.h"
#include "updater/file_helpers.h"
#include "updater/run_state.h"
#include "updater/tree_paths.h"

namespace {

struct SwapPaths {
  char dest[kMaxPath];     // the installation
  char tmp[kMaxPath];      // where the old installation goes
  char new_dir[kMaxPath];  // the staged copy once the installation is aside
  char staged[kMaxPath];   // the staged copy inside the installation
};

// False when a path had to be cut: it would name some other directory.
bool swap_paths(SwapPaths* p) {
  const char* install = run_state().install_dir;
  return format_path(p->dest, "%s", install) && format_path(p->tmp, "%s.orr-old", install) &&
         format_path(p->new_dir, "%s.orr-old/updated", install) &&
         format_path(p->staged, "%s/updated", install);
}

bool is_real_dir(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_marker(const char* dir) {
  char marker[kMaxPath];
  struct stat st;
  return format_path(marker, "%s/%s", dir, kStagedMarker) && lstat(marker, &st) == 0 &&
         S_ISREG(st.st_mode);
}

void remove_marker(const char* dir) {
  char marker[kMaxPath];
  if (!format_path(marker, "%s/%s", dir, kStagedMarker)) return;
  if (unlink(marker) == 0) sync_parent_dir(marker);
}

// One move of the swap, flushed at both ends before the next step relies on
// it.
int move_dir(const char* from, const char* to) {
  char destination[kMaxPath];
  format_path(destination, "%s", to);
  const int rv = rename_file(from, destination, true);
  if (rv == 0) {
    sync_parent_dir(from);
    sync_parent_dir(to);
  }
  return rv;
}

// The old installation goes only once the new one is in place; the marker
// goes last, so that an interrupted removal is taken up again by the next run.
void remove_old_installation(const SwapPaths& p) {
  LOG("Now, remove the tmpDir");
  const int removed = ensure_remove_recursive(p.tmp, true);
  if (removed) {
    LOG("Removing tmpDir failed, err: %d", removed);
    return;
  }
  remove_marker(p.dest);
}

}  // namespace

int MarkStagedCopy() {
  const char* dir = run_state().apply_to_dir;
  char marker[kMaxPath];
  if (!format_path(marker, "%s/%s", dir, kStagedMarker)) return UERR_WRITE;
  // Everything of the copy is on disk before the marker says it is finished.
  if (!sync_file_system(dir)) {
    LOG_ERRNO("MarkStagedCopy: failed to flush the staged copy: %s, err: %d", dir);
    return UERR_WRITE;
  }
  const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, "applied\n", 8) == 8 && fsync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok || !sync_parent_dir(marker)) {
    LOG_ERRNO("MarkStagedCopy: failed to write the marker: %s, err: %d", marker);
    unlink(marker);
    return UERR_WRITE;
  }
  return 0;
}

bool contains_installation(const char* dir) {
  char install[PATH_MAX];
  char candidate[PATH_MAX];
  if (!realpath(run_state().install_dir, install) || !realpath(dir, candidate)) return false;
  const size_t n = strlen(candidate);
  if (strcmp(candidate, "/") == 0) return true;
  return strncmp(install, candidate, n) == 0 && (install[n] == '\0' || install[n] == '/');
}

SwapRecovery RecoverReplaceRequest() {
  SwapPaths p;
  if (!swap_paths(&p)) return SwapRecovery::kNone;
  SwapRecovery done = SwapRecovery::kNone;
  if (!present(p.dest) && is_real_dir(p.tmp)) {
    if (!is_real_dir(p.new_dir) || !has_marker(p.new_dir)) {
      return move_dir(p.tmp, p.dest) == 0 ? SwapRecovery::kUndone : SwapRecovery::kFailed;
    }
    if (move_dir(p.new_dir, p.dest) != 0) return SwapRecovery::kFailed;
    done = SwapRecovery::kFinished;
  }
  if (is_real_dir(p.dest) && has_marker(p.dest)) {
    if (done == SwapRecovery::kNone) done = SwapRecovery::kCleanedUp;
    if (!present(p.tmp)) {
      remove_marker(p.dest);
    } else if (ensure_remove_recursive(p.tmp, true) == 0) {
      remove_marker(p.dest);
    } else {
      done = SwapRecovery::kFailed;
    }
  }
  return done;
}

int ReplaceRequest(bool* swap_tried) {
  *swap_tried = false;
  SwapPaths p;
  if (!swap_paths(&p)) return UERR_WRITE;
  // Only a copy whose staging finished may replace the installation, and
  // the old installation never goes where something else already is.
  if (!is_real_dir(p.staged) || !has_marker(p.staged)) {
    LOG("Replace request: no finished staged copy at %s", p.staged);
    return UERR_NO_STAGED_COPY;
  }
  if (present(p.tmp)) {
    LOG("Replace request: the name for the old installation is taken: %s", p.tmp);
    return UERR_NO_STAGED_COPY;
  }

  *swap_tried = true;
  LOG("Begin moving destDir (%s) to tmpDir (%s)", p.dest, p.tmp);
  int rv = move_dir(p.dest, p.tmp);
  if (rv) {
    LOG("Moving destDir to tmpDir failed, err: %d", rv);
    return rv;
  }

  LOG("Begin moving newDir (%s) to destDir (%s)", p.new_dir, p.dest);
  rv = move_dir(p.new_dir, p.dest);
  if (rv) {
    LOG("Moving newDir to destDir failed, err: %d", rv);
    LOG("Now, try to move tmpDir back to destDir");
    const int back = move_dir(p.tmp, p.dest);
    if (back) LOG("Moving tmpDir back to destDir failed, err: %d", back);
    return rv;
  }

  remove_old_installation(p);
  run_state().succeeded = true;
  return 0;
}
