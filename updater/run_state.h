// What the updater's main learns from its command line and environment
// before the worker starts, read by the worker and the actions. The patch
// directory lives with the status file (updatebase/status.h).
#pragma once

#include "updatebase/path_buffer.h"

struct RunState {
  // The patch directory as an absolute path (updatebase/status.h points at it).
  char patch_dir[kMaxPath] = {};
  // Both absolute and trimmed of one trailing "/"; the apply-to directory is also the
  // working directory of a normal or staged update.
  char install_dir[kMaxPath] = {};
  char apply_to_dir[kMaxPath] = {};
  bool staged_update = false;
  bool replace_request = false;
  bool os_update = false;
  // Written by the worker only; main reads it after the join.
  bool succeeded = false;
  // Numbers the patch files of one run in the work area, in list order.
  int next_patch_index = 0;
};

// The one process-wide instance.
RunState& run_state();

// Copies a directory argument into a path buffer, bounded, and drops one
// trailing "/" if the text ends with it.
void copy_dir_argument(char (&buffer)[kMaxPath], const char* arg);

// Makes a relative directory argument absolute against `cwd`, the working
// directory the updater started in; an absolute one is copied unchanged.
// False when the result does not fit a path buffer.
bool absolute_dir_argument(char (&buffer)[kMaxPath], const char* arg, const char* cwd);
