// The backups that make every file change of an update undoable: the old
// file moves aside to "%s.orr-backup" before anything replaces or removes
// it, and is deleted once the update has succeeded or renamed back if it
// failed. Paths are relative to the working directory.
#pragma once

// Moves `path` to its backup name, replacing a stale backup. 0 or a code.
int backup_create(const char* path);
// Moves the backup back over `path`. A missing backup is logged, not an
// error: the action never got as far as making one.
int backup_restore(const char* path);
// Deletes the backup if there is one; UERR_BACKUP_REMOVE if that fails.
int backup_remove(const char* path);
