// The path buffer every part of the updater builds its paths in, and the one
// formatter that fills it.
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
