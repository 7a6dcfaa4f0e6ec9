// The replace request: the staged copy, already updated inside the
// installation's "updated" directory, takes the installation's place.
#include "updater/do_update.h"
#include "updater/file_helpers.h"
#include "updater/run_state.h"
#include "updater/status.h"
#include "updater/update_log.h"

#define LOG(...) UpdateLog::Instance().Write(__VA_ARGS__)

int ReplaceRequest() {
  RunState& rs = run_state();
  char tmp_dir[kMaxPath];
  char new_dir[kMaxPath];
  char dest_dir[kMaxPath];
  // A cut path could name the installation itself, which is then removed.
  if (!format_path(tmp_dir, "%s.bak", rs.install_dir) ||
      !format_path(new_dir, "%s.bak/updated", rs.install_dir) ||
      !format_path(dest_dir, "%s", rs.install_dir)) {
    return UERR_WRITE;
  }

  ensure_remove_recursive(tmp_dir, false);
  LOG("Begin moving destDir (%s) to tmpDir (%s)", dest_dir, tmp_dir);
  int rv = rename_file(dest_dir, tmp_dir, true);
  if (rv) {
    LOG("Moving destDir to tmpDir failed, err: %d", rv);
    return rv;
  }

  LOG("Begin moving newDir (%s) to destDir (%s)", new_dir, dest_dir);
  rv = rename_file(new_dir, dest_dir, true);
  if (rv) {
    LOG("Moving newDir to destDir failed, err: %d", rv);
    LOG("Now, try to move tmpDir back to destDir");
    ensure_remove_recursive(dest_dir, false);
    const int back = rename_file(tmp_dir, dest_dir, true);
    if (back) LOG("Moving tmpDir back to destDir failed, err: %d", back);
    return rv;
  }

  LOG("Now, remove the tmpDir");
  const int removed = ensure_remove_recursive(tmp_dir, true);
  if (removed) LOG("Removing tmpDir failed, err: %d", removed);
  rs.succeeded = true;
  return 0;
}
