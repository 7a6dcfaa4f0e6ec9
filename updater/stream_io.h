// Small helpers for the stdio streams the updater reads whole files through.
#pragma once

#include <stddef.h>
#include <stdio.h>

// Closes the stream on every path out of a scope.
struct FileCloser {
  FILE* file;
  ~FileCloser() {
    if (file) fclose(file);
  }
  // Closes now; false when buffered output could not be written.
  bool Close() {
    const int rv = fclose(file);
    file = nullptr;
    return rv == 0;
  }
};

// Reads exactly `size` bytes, in requests that never exceed what one read
// can report. False on a short read.
bool read_exactly(FILE* fp, void* buffer, size_t size);
