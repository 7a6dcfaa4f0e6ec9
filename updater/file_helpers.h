// The file-system operations every update action rests on. Each logs its own
// failure as one line that begins with its name, then returns a UERR_ code
// or, where noted, the -1 of the failed system call. Paths the helpers build
// go into kMaxPath buffers (updatebase/path_buffer.h).
#pragma once

#include <stdio.h>
#include <sys/types.h>

// Adds the owner-write bit when it is missing. Silent; follows links.
void make_owner_writable(const char* path);

// Opens `path` after making it owner-writable. A stream opened for writing
// then gets exactly `mode` (a full mode, type bits included); if the file
// does not end up with that mode, it is closed and null is returned.
FILE* open_with_mode(const char* path, const char* open_mode, mode_t mode);

// Opens a regular file for reading, never through a link and never waiting
// on a pipe or device that took its place; changes nothing about it. Null
// (errno set) otherwise.
FILE* open_source_file(const char* path);

// Removes a file or an empty directory, read-only or not. 0 or -1.
int ensure_remove(const char* path);

// Renames `source` onto `destination`, creating the destination's missing
// parents and removing whatever is already there. A source that is not a
// regular file is renamed after a log line, except that with
// `allow_dirs` only directories are. `destination` is cut and restored
// while this runs, so it must be writable.
int rename_file(const char* source, char* destination, bool allow_dirs);

// Copies a file with its permissions; a symbolic link is copied as a link.
// 0, UERR_READ, UERR_WRITE, UERR_MEM, UERR_COPY_WRITE, or -1 when the
// final mode cannot be set.
int ensure_copy(const char* source, const char* destination);

// Creates at `destination` a link with the same target as `link`.
// 0 or UERR_READ.
int ensure_copy_symlink(const char* link, const char* destination);

// Copies a tree, links as links, leaving out every path that equals one of
// the two exclusions regardless of letter case (a null exclusion matches
// nothing). Stops at the first failure and returns it.
int ensure_copy_recursive(const char* source, const char* destination,
                          const char* const (&exclusions)[2]);

// Removes a tree. A missing path is -1, unlogged. Nested directories stop
// at their first failure; the top level does too unless
// `continue_after_failure` is set, in which case every entry is tried.
int ensure_remove_recursive(const char* path, bool continue_after_failure);
