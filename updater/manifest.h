// Reading a manifest: the whole file into memory, and the quoted paths its
// lines carry. The same rules serve the update manifests inside the archive
// and the installation's "precomplete" list.
#pragma once

// The whole file at `path` with one NUL after it, allocated with malloc and
// owned by the caller; null (after logging why) when it cannot be read.
char* GetManifestContents(const char* path);

// Takes the next double-quoted argument from `*line` and returns it if it is
// a relative path without "..". A directory path must end in "/", which is
// cut off. Null, after logging the reason, for anything else.
char* get_valid_path(char** line, bool is_dir);
