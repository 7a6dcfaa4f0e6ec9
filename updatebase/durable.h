// Making changes last: what is flushed to disk before the updater says that
// an update is done. A rename or a new file is only sure to survive a power
// loss once the directory holding it has been flushed; file data once the
// file (or its whole file system) has been.
#pragma once

// Flushes the directory that holds `path`. False when that failed.
bool sync_parent_dir(const char* path);

// Flushes every file and directory of the file system that holds `dir`:
// cheaper than one flush per file for a tree of thousands of files, and it
// covers the directories whose entries changed. False when that failed.
bool sync_file_system(const char* dir);
