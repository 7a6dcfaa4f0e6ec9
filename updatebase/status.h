// The status file "update.status" that tells whoever started the update how
// it ended.
#pragma once

// The directory that holds update.status. The text is used in place, not
// copied, so it must outlive every write_status call (the updater's main sets
// it from its command line before the first status is written).
void set_patch_directory(const char* dir);
const char* patch_directory();

// Replaces the whole content of "<patch dir>/update.status" with `text`
// (without its NUL), creating missing directories first. The file changes at
// once from the old value to the new one, flushed to disk. True only if the
// text reached the file.
bool write_status(const char* text);
