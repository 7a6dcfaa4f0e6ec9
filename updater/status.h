// The status file "update.status" that tells whoever started the update how
// it ended, and the path handling every updater part shares: the 1024-byte
// path buffer, its one formatter, and the creation of missing parent
// directories.
#pragma once

#include <stddef.h>

// Every path the updater builds lives in a buffer of this size; longer
// results are cut at kMaxPath - 1 bytes.
constexpr size_t kMaxPath = 1024;

// Formats into a path buffer, always NUL-terminated. Returns false when the
// result had to be cut: the buffer then names a different path from the
// one meant, and callers must not act on it.
bool format_path(char (&buffer)[kMaxPath], const char* format, ...)
    __attribute__((format(printf, 2, 3)));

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

// Creates, outermost first and with mode 0755, every missing directory
// above the last "/" of `path`; never the last component. Returns 0 or
// UERR_WRITE. The path is cut with a NUL at each "/" while this runs and
// restored before it returns, so it must be writable.
int ensure_parent_dir(char* path);
