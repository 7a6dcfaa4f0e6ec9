/*
 * Wraps vsnprintf and turns its result into a yes or no.
 */
#include "updatebase/path_buffer.h"

#include <stdarg.h>
#include <stdio.h>

bool format_path(char (&buffer)[kMaxPath], const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buffer, kMaxPath, format, args);
  va_end(args);
  if (n < 0) {
    buffer[0] = '\0';
    return false;
  }
  // n is the uncut length: 1023 fits, 1024 does not.
  return static_cast<size_t>(n) < kMaxPath;
}
