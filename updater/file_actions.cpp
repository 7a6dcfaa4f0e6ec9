// The five file actions, each with the parsing of its manifest line and its
// phases. Prepare only checks; Execute moves every old file aside before
// touching its path; Finish commits or rolls back one file at a time;
// PlanChanges names for the journal what Execute may change.
#include "updater/file_actions.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive_reader.h"
#include "updatebase/parent_dir.h"
#include "updatebase/path_buffer.h"
#include "updatebase/update_log.h"
#include "updater/backup.h"
#include "updater/journal.h"
#include "updater/manifest_text.h"
#include "updater/tree_paths.h"

// ---- RemoveFileAction -----------------------------------------------

int RemoveFileAction::Parse(char* line) {
  file = get_valid_path(&line, false);
  return file ? 0 : UERR_PARSE;
}

int RemoveFileAction::Prepare() {
  const int inside = check_in_tree(file);
  if (inside) return inside;
  if (!present(file)) {
    skip = 1;
    progress_cost = 0;
    return 0;
  }
  LOG("PREPARE REMOVEFILE %s", file);

  // A link is removed as the link itself.
  struct stat st;
  if (lstat(file, &st) != 0) {
    LOG_ERRNO("failed to read file status info: %s, err: %d", file);
    return UERR_READ;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    LOG("path present, but not a file: %s", file);
    return UERR_NOT_FILE;
  }

  // Removing a file means renaming it within its directory.
  char dir[kMaxPath];
  format_path(dir, "%s", file);
  char* slash = strrchr(dir, '/');
  if (slash) {
    *slash = '\0';
  } else {
    strcpy(dir, ".");
  }
  if (access(dir, W_OK) != 0) {
    LOG("access failed: %d", errno);
    return UERR_FILE_ACCESS;
  }
  return 0;
}

int RemoveFileAction::Execute() {
  if (skip) return 0;
  LOG("EXECUTE REMOVEFILE %s", file);
  if (!present(file)) {
    LOG("file cannot be removed because it does not exist; skipping");
    skip = 1;
    return 0;
  }
  const int rv = backup_create(file);
  if (rv) {
    LOG("backup_create failed: %d", rv);
    return rv;
  }
  backed_up = true;
  return 0;
}

int RemoveFileAction::Finish(int status) {
  if (skip) return 0;
  LOG("FINISH REMOVEFILE %s", file);
  return backup_finish(file, status, backed_up);
}

void RemoveFileAction::PlanChanges(UpdateJournal& journal) const {
  if (!skip) journal.PlanFile(file);
}

// ---- RemoveDirAction ------------------------------------------------

int RemoveDirAction::Parse(char* line) {
  dir = get_valid_path(&line, true);
  return dir ? 0 : UERR_PARSE;
}

int RemoveDirAction::Prepare() {
  const int inside = check_in_tree(dir);
  if (inside) return inside;
  if (!present(dir)) {
    skip = 1;
    progress_cost = 0;
    return 0;
  }
  LOG("PREPARE REMOVEDIR %s/", dir);

  // A link, even to a directory, is not a directory of the tree.
  struct stat st;
  if (lstat(dir, &st) != 0) {
    LOG_ERRNO("failed to read directory status info: %s, err: %d", dir);
    return UERR_READ;
  }
  if (!S_ISDIR(st.st_mode)) {
    LOG("path present, but not a directory: %s", dir);
    return UERR_NOT_DIR;
  }
  const int rv = access(dir, W_OK);
  if (rv != 0) {
    LOG("access failed: %d, %d", rv, errno);
    return UERR_DIR_ACCESS;
  }
  return 0;
}

int RemoveDirAction::Execute() {
  if (skip) return 0;
  LOG("EXECUTE REMOVEDIR %s/", dir);
  if (!present(dir)) {
    LOG("directory no longer exists; skipping");
    skip = 1;
  }
  // The directory goes only once the whole update has succeeded (Finish):
  // until then the files inside it may still have to come back.
  return 0;
}

int RemoveDirAction::Finish(int status) {
  if (skip || status != 0) return 0;
  LOG("FINISH REMOVEDIR %s/", dir);
  if (!present(dir)) {
    LOG("directory no longer exists; skipping");
    return 0;
  }
  if (rmdir(dir) != 0) {
    LOG("non-fatal error removing directory: %s/, rv: %d, err: %d", dir, 0, errno);
  }
  return 0;
}

void RemoveDirAction::PlanChanges(UpdateJournal& journal) const {
  if (!skip) journal.PlanRemoveDir(dir);
}

// ---- AddAction ------------------------------------------------------

int AddAction::Parse(char* line) {
  file = get_valid_path(&line, false);
  return file ? 0 : UERR_PARSE;
}

int AddAction::Prepare() {
  LOG("PREPARE ADD %s", file);
  return check_in_tree(file);
}

int AddAction::Execute() {
  LOG("EXECUTE ADD %s", file);
  int rv;
  // Whatever is at the path, a dangling link too, goes to the backup: the
  // new file is never written through it.
  if (!present(file)) {
    char path[kMaxPath];
    format_path(path, "%s", file);
    rv = ensure_parent_dir(path);
  } else {
    rv = backup_create(file);
    backed_up = rv == 0;
  }
  if (rv) return rv;

  rv = ArchiveReader::Instance().ExtractItem(file, file);
  // A failed extraction can leave a partly written file at the path, which
  // a rollback must delete as surely as a complete one; the old file, if
  // any, is safe in its backup by now.
  struct stat st;
  if (lstat(file, &st) == 0) {
    added = true;
    added_dev = st.st_dev;
    added_ino = st.st_ino;
  }
  return rv;
}

int AddAction::Finish(int status) {
  LOG("FINISH ADD %s", file);
  // When an earlier removal of the same path has already put the old file
  // back, the path no longer holds what this action added: deleting it
  // would lose the file that was just restored.
  struct stat st;
  if (status != 0 && added && lstat(file, &st) == 0 && st.st_dev == added_dev &&
      st.st_ino == added_ino) {
    unlink(file);
  }
  return backup_finish(file, status, backed_up);
}

void AddAction::PlanChanges(UpdateJournal& journal) const {
  journal.PlanParents(file);
  journal.PlanFile(file);
}

// ---- AddIfAction ----------------------------------------------------

int AddIfAction::Parse(char* line) {
  test_file = get_valid_path(&line, false);
  if (!test_file || !skip_separator(&line)) return UERR_PARSE;
  return AddAction::Parse(line);
}

int AddIfAction::Prepare() {
  const int inside = check_in_tree(test_file);
  if (inside) return inside;
  if (!exists(test_file)) {
    test_file = nullptr;
    return 0;
  }
  return AddAction::Prepare();
}

int AddIfAction::Execute() { return test_file ? AddAction::Execute() : 0; }

int AddIfAction::Finish(int status) { return test_file ? AddAction::Finish(status) : 0; }

void AddIfAction::PlanChanges(UpdateJournal& journal) const {
  if (test_file) AddAction::PlanChanges(journal);
}

// ---- AddIfNotAction -------------------------------------------------

int AddIfNotAction::Parse(char* line) {
  test_file = get_valid_path(&line, false);
  if (!test_file || !skip_separator(&line)) return UERR_PARSE;
  return AddAction::Parse(line);
}

int AddIfNotAction::Prepare() {
  const int inside = check_in_tree(test_file);
  if (inside) return inside;
  if (exists(test_file)) {
    test_file = nullptr;
    return 0;
  }
  return AddAction::Prepare();
}

int AddIfNotAction::Execute() { return test_file ? AddAction::Execute() : 0; }

int AddIfNotAction::Finish(int status) { return test_file ? AddAction::Finish(status) : 0; }

void AddIfNotAction::PlanChanges(UpdateJournal& journal) const {
  if (test_file) AddAction::PlanChanges(journal);
}
