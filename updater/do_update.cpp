// DoUpdate: one normal or staged update, or a replace request, from the
// archive to the final status.
#include "updater/do_update.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive_reader.h"
#include "updatebase/parent_dir.h"
#include "updatebase/path_buffer.h"
#include "updatebase/status.h"
#include "updatebase/update_log.h"
#include "updater/action_passes.h"
#include "updater/archive_signature.h"
#include "updater/file_helpers.h"
#include "updater/journal.h"
#include "updater/manifest.h"
#include "updater/manifest_text.h"
#include "updater/progress_sink.h"
#include "updater/replace_request.h"
#include "updater/run_state.h"
#include "updater/tree_paths.h"

namespace {

void remove_work_area() {
  char path[kMaxPath];
  // A cut path would name some other directory, which must not go.
  if (format_path(path, "%s/updating", run_state().apply_to_dir) && present(path)) {
    ensure_remove_recursive(path, false);
  }
}

// Closes the archive and removes the work area, whatever the update reached.
struct WorkArea {
  ~WorkArea() {
    ArchiveReader::Instance().Close();
    remove_work_area();
  }
};

// Copies the installation into the apply-to directory, leaving out the
// staged copy and the pending update that live inside the installation.
int copy_installation() {
  const RunState& rs = run_state();
  char updated[kMaxPath];
  char pending[kMaxPath];
  if (!format_path(updated, "%s/%s", rs.install_dir, "updated") ||
      !format_path(pending, "%s/%s", rs.install_dir, "updates/0")) {
    return UERR_WRITE;
  }
  const char* const exclusions[2] = {updated, pending};
  return ensure_copy_recursive(rs.install_dir, rs.apply_to_dir, exclusions);
}

// The work area is made fresh, never taken over: whatever carries its name
// (a directory of an earlier run, or a link to somewhere else) goes first.
int create_work_area() {
  char path[kMaxPath];
  if (!format_path(path, "%s/updating", run_state().apply_to_dir)) return UERR_WRITE;
  if (present(path)) ensure_remove_recursive(path, false);
  if (mkdir(path, 0755) != 0) {
    LOG_ERRNO("DoUpdate: failed to create the work area: %s, err: %d", path);
    return UERR_WRITE;
  }
  return 0;
}

// Extracts the manifest into the work area and reads it; null (with *rv set)
// when neither manifest can be had.
char* load_manifest(int* rv) {
  char path[kMaxPath];
  if (!format_path(path, "%s/updating/update.manifest", run_state().apply_to_dir)) {
    *rv = UERR_WRITE;
    return nullptr;
  }
  ensure_parent_dir(path);
  ArchiveReader& archive = ArchiveReader::Instance();
  *rv = archive.ExtractItem("updatev3.manifest", path);
  if (*rv) *rv = archive.ExtractItem("updatev2.manifest", path);
  if (*rv) {
    LOG("DoUpdate: error extracting manifest file");
    unlink(path);
    return nullptr;
  }
  char* text = GetManifestContents(path);
  unlink(path);
  if (!text) {
    LOG("DoUpdate: error opening manifest file: %s", path);
    *rv = UERR_READ;
  }
  return text;
}

// Names the archive by what changes when it is replaced, so that a journal
// can tell whether it belonged to this very update.
void update_id(char (&id)[96], const char* archive_path) {
  struct stat st;
  if (stat(archive_path, &st) != 0) {
    snprintf(id, sizeof id, "none");
    return;
  }
  snprintf(id, sizeof id, "%llu-%llu-%lld.%09ld", static_cast<unsigned long long>(st.st_ino),
           static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
           static_cast<long>(st.st_mtim.tv_nsec));
}

int apply_update() {
  char archive_path[kMaxPath];
  if (!format_path(archive_path, "%s/update.upk", patch_directory())) return UERR_READ;
  const RunState& rs = run_state();

  // An earlier run on this tree that died is undone (or completed) before
  // anything else happens here.
  char id[96];
  update_id(id, archive_path);
  bool done = false;
  int rv = UpdateJournal::Recover(id, &done);
  if (rv) return rv;
  // The work area of a run that died goes with it.
  remove_work_area();
  if (done) {
    LOG("the interrupted update had been committed: it is complete");
    return 0;
  }

  rv = ArchiveReader::Instance().Open(archive_path);
  if (rv) return rv;
  // Signed updates: the bytes that the reader will extract are checked
  // through its own stream, before anything in the apply-to directory changes.
  rv = CheckArchiveSignature(archive_path, ArchiveReader::Instance().stream());
  if (rv) return rv;
  // Declared before the action list so that it is cleaned up after it: the
  // patch actions delete their files in the work area as they go.
  WorkArea work_area;
  UpdateJournal::Instance().Begin(id);

  if (rs.staged_update && !rs.os_update) {
    rv = copy_installation();
    if (rv) return rv;
  }

  rv = create_work_area();
  if (rv) return rv;
  char* text = load_manifest(&rv);
  if (!text) return rv;
  ActionList list;
  if (!list.Keep(text)) return UERR_MEM;
  rv = ParseManifest(text, &list);
  if (rv) return rv;
  // RunActions flushes and commits the update before it finishes it.
  return RunActions(&list);
}

// A staged copy is finished once its work area and journal are gone: only
// then does it get the marker that lets a replace request use it.
int finish_staged_copy() {
  UpdateJournal::Instance().Discard();
  return MarkStagedCopy();
}

}  // namespace

void ReportFailure(int code) {
  LOG("failed: %d", code);
  char status[32];
  snprintf(status, sizeof status, "failed: %d\n", code);
  write_status(status);
}

void DoUpdate() {
  RunState& rs = run_state();
  bool swap_tried = false;
  int rv = rs.replace_request ? ReplaceRequest(&swap_tried) : apply_update();
  if (rv == 0 && rs.staged_update) rv = finish_staged_copy();
  if (rv == 0 && !rs.replace_request) rs.succeeded = true;

  if (rv && !rs.replace_request) {
    ReportFailure(rv);
  } else if (rv) {
    // A staged copy that failed to move in is dropped; a refused request
    // changes nothing, and the installation itself is never removed.
    if (swap_tried && !contains_installation(rs.apply_to_dir)) {
      ensure_remove_recursive(rs.apply_to_dir, false);
    }
    write_status("pending");
  } else {
    LOG("succeeded");
    write_status(rs.staged_update ? "applied\n" : "succeeded\n");
  }
  // Only once the outcome is recorded: a run that dies before that finds
  // the journal and completes (or undoes) the update again; a committed one
  // stays, so that the same update run again is found done.
  UpdateJournal::Instance().Close();
  LOG("calling QuitProgressUI");
  report_done();
}
