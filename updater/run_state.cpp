#include "updater/run_state.h"

#include <string.h>

RunState& run_state() {
  static RunState state;
  return state;
}

void copy_dir_argument(char (&buffer)[kMaxPath], const char* arg) {
  strncpy(buffer, arg, kMaxPath);
  buffer[kMaxPath - 1] = '\0';
  char* slash = strrchr(buffer, '/');
  if (slash && slash[1] == '\0') *slash = '\0';
}
