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

// How an action's Finish ends: the backup is deleted after success
// (`status` 0) and restored after a failure, but only if this action
// `created` it. Whatever else carries the backup name was there before the
// run and must not take the file's place.
int backup_finish(const char* path, int status, bool created);
