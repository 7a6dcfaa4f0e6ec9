// DoUpdate: one normal or staged update from the archive to the final
// status, and the reading of the manifest into actions.
#include "updater/do_update.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "archive/archive_reader.h"
#include "progressui/progress_ui.h"
#include "updater/archive_signature.h"
#include "updater/file_helpers.h"
#include "updater/manifest.h"
#include "updater/next_token.h"
#include "updater/precomplete.h"
#include "updater/run_state.h"
#include "updater/status.h"
#include "updater/update_log.h"

#define LOG(...) UpdateLog::Instance().Write(__VA_ARGS__)

namespace {

// Closes the archive and removes the work area, whatever the update reached.
struct WorkArea {
  ~WorkArea() {
    ArchiveReader::Instance().Close();
    char path[kMaxPath];
    // A cut path would name some other directory, which must not go.
    if (format_path(path, "%s/updating", run_state().apply_to_dir)) {
      ensure_remove_recursive(path, false);
    }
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

int apply_update() {
  char archive_path[kMaxPath];
  if (!format_path(archive_path, "%s/update.upk", patch_directory())) return UERR_READ;
  int rv = ArchiveReader::Instance().Open(archive_path);
  if (rv) return rv;
  // Signed updates: the bytes that the reader will extract are checked
  // through its own stream, before anything in the apply-to directory changes.
  rv = CheckArchiveSignature(archive_path, ArchiveReader::Instance().stream());
  if (rv) return rv;
  // Declared before the action list so that it is cleaned up after it: the
  // patch actions delete their files in the work area as they go.
  WorkArea work_area;

  const RunState& rs = run_state();
  if (rs.staged_update && !rs.os_update) {
    rv = copy_installation();
    if (rv) return rv;
  }

  char* text = load_manifest(&rv);
  if (!text) return rv;
  ActionList list;
  if (!list.Keep(text)) return UERR_MEM;
  rv = ParseManifest(text, &list);
  if (rv) return rv;
  rv = RunActions(&list);
  if (rv == 0) run_state().succeeded = true;
  return rv;
}

}  // namespace

int ParseManifest(char* text, ActionList* list) {
  bool first_line = true;
  char* rest = text;
  while (char* line = next_token("\r\n", &rest)) {
    if (line[0] == '#') continue;
    const bool is_first = first_line;
    first_line = false;

    char* token = next_token(" \t", &line);
    if (!token) {
      LOG("DoUpdate: token not found in manifest");
      return UERR_PARSE;
    }

    if (is_first && strcmp(token, "type") == 0) {
      const char* type = next_token("\"", &line);
      // Without a type the manifest cannot say whether the precomplete
      // removals are wanted; guessing either way could remove or keep the
      // wrong files, so it is refused like any malformed line.
      if (!type) {
        LOG("DoUpdate: update type not found in manifest");
        return UERR_PARSE;
      }
      LOG("UPDATE TYPE %s", type);
      if (strcmp(type, "complete") == 0) {
        const int rv = AddPreCompleteActions(list);
        if (rv) return rv;
      }
      continue;
    }

    if (strcmp(token, "rmrfdir") == 0) {
      const char* dir = next_token("\"", &line);
      if (!dir || dir[strlen(dir) - 1] != '/') return UERR_PARSE;
      const int rv = add_dir_entries(dir, list);
      if (rv) return rv;
      continue;
    }

    Action* action = NewActionForToken(token);
    if (!action) {
      LOG("DoUpdate: unknown token: %s", token);
      return UERR_PARSE;
    }
    const int rv = list->ParseAndAppend(action, line);
    if (rv) return rv;
  }
  return 0;
}

void DoUpdate() {
  RunState& rs = run_state();
  const int rv = rs.replace_request ? ReplaceRequest() : apply_update();

  if (rv && !rs.replace_request) {
    LOG("failed: %d", rv);
    char status[32];
    snprintf(status, sizeof status, "failed: %d\n", rv);
    write_status(status);
  } else if (rv) {
    ensure_remove_recursive(rs.apply_to_dir, false);
    write_status("pending");
  } else {
    LOG("succeeded");
    write_status(rs.staged_update ? "applied\n" : "succeeded\n");
  }
  LOG("calling QuitProgressUI");
  QuitProgressUI();
}
