#include "updater/backup.h"

#include <stdio.h>
#include <sys/stat.h>

#include "updatebase/errors.h"
#include "updatebase/path_buffer.h"
#include "updatebase/update_log.h"
#include "updater/file_helpers.h"
#include "updater/journal.h"

// A backup name that had to be cut would name some other file, which the
// rename would then overwrite: such a path is refused instead.
static bool backup_name(char (&backup)[kMaxPath], const char* path, const char* helper) {
  if (format_path(backup, "%s.orr-backup", path)) return true;
  UpdateLog::Instance().Write("%s: path too long for a backup: %s", helper, path);
  return false;
}

// The backup of a symbolic link is the link itself, which may dangle once the
// update has moved its target aside too; it still has to be found.
static bool backup_exists(const char* backup) {
  struct stat st;
  return lstat(backup, &st) == 0;
}

static bool backup_dangles(const char* backup) {
  struct stat st;
  return stat(backup, &st) != 0;
}

int backup_create(const char* path) {
  char backup[kMaxPath];
  if (!backup_name(backup, path, "backup_create")) return UERR_WRITE;
  // A path changed a second time in one run holds what the run itself made;
  // its backup already holds the only copy of the old file and must stay.
  UpdateJournal& journal = UpdateJournal::Instance();
  if (journal.BackedUp(path)) return ensure_remove(path) == 0 ? 0 : UERR_RENAME_DEST;
  const int rv = rename_file(path, backup, false);
  if (rv == 0) journal.NoteBackup(path);
  return rv;
}

int backup_restore(const char* path) {
  char backup[kMaxPath];
  if (!backup_name(backup, path, "backup_restore")) return UERR_WRITE;
  if (!backup_exists(backup)) {
    UpdateLog::Instance().Write("backup_restore: backup file doesn't exist: %s", backup);
    return 0;
  }
  // rename_file cuts its destination while it works, so it gets a copy.
  char destination[kMaxPath];
  format_path(destination, "%s", path);
  if (!backup_dangles(backup)) return rename_file(backup, destination, false);

  // rename_file checks its source through links and would refuse a link
  // whose target has not been restored yet.
  struct stat st;
  if (lstat(destination, &st) == 0 && ensure_remove(destination) != 0) return UERR_RENAME_DEST;
  if (rename(backup, destination) != 0) {
    LOG_ERRNO("backup_restore: failed to rename the link back: %s, err: %d", backup);
    return UERR_WRITE;
  }
  return 0;
}

int backup_remove(const char* path) {
  char backup[kMaxPath];
  if (!backup_name(backup, path, "backup_remove")) return UERR_BACKUP_REMOVE;
  if (!backup_exists(backup)) return 0;
  return ensure_remove(backup) == 0 ? 0 : UERR_BACKUP_REMOVE;
}

int backup_finish(const char* path, int status, bool created) {
  if (status == 0) return backup_remove(path);
  if (created) return backup_restore(path);
  char backup[kMaxPath];
  if (backup_name(backup, path, "backup_restore") && !backup_exists(backup)) {
    UpdateLog::Instance().Write("backup_restore: backup file doesn't exist: %s", backup);
  }
  return 0;
}
