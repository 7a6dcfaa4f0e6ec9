// Removals that do not come one to one from the update manifest: the
// installation's "precomplete" list at the start of a complete update, and
// the expansion of an "rmrfdir" line into every file and directory below it.
// Both append RemoveFileAction and RemoveDirAction entries that go through
// the same passes, with backups, as every other action.
#pragma once

#include "updater/actions.h"

// Appends the removals listed in "precomplete" in the working directory.
// A missing list adds nothing and is not an error; an OS update skips it.
int AddPreCompleteActions(ActionList* list);

// Appends removals of everything below `dir_path` (written with its
// trailing "/"), contents before their directory, the directory last.
int add_dir_entries(const char* dir_path, ActionList* list);

// A malloc'd copy of `path` between double quotes, or null.
char* quote_path(const char* path);
