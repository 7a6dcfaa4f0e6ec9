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

bool absolute_dir_argument(char (&buffer)[kMaxPath], const char* arg, const char* cwd) {
  // The updater changes its working directory before it uses most of its
  // arguments, so a relative one would name another directory by then.
  if (arg[0] == '/') return format_path(buffer, "%s", arg);
  if (strcmp(arg, ".") == 0) return format_path(buffer, "%s", cwd);
  if (strncmp(arg, "./", 2) == 0) arg += 2;
  return format_path(buffer, "%s/%s", strcmp(cwd, "/") == 0 ? "" : cwd, arg);
}
