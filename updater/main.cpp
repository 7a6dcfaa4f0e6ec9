// The updater program: reads its command line, picks the run mode, marks the
// update as being applied, runs DoUpdate on a worker thread while the main
// thread shows the progress window, and finally starts the callback
// application.
//
//   updater patch-dir install-dir apply-to-dir
//           [wait-pid [callback-working-dir callback-path args...]]
//
// A wait-pid of -1 asks for a staged update; one containing "/replace" for a
// replace request.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "progressui/progress_ui.h"
#include "updatebase/errors.h"
#include "updatebase/path_buffer.h"
#include "updatebase/status.h"
#include "updatebase/update_log.h"
#include "updater/do_update.h"
#include "updater/file_helpers.h"
#include "updater/progress_sink.h"
#include "updater/replace_request.h"
#include "updater/run_lock.h"
#include "updater/run_state.h"
#include "updater/wait_process.h"

namespace {

void* update_thread(void*) {
  DoUpdate();
  return nullptr;
}

// putenv keeps the pointer: these texts must live as long as the process.
char kNoEmRestart[] = "NO_EM_RESTART=";
char kLaunchedChild[] = "ORR_LAUNCHED_CHILD=1";
char kOsUpdateCleared[] = "ORR_OS_UPDATE=";

void open_log(const RunState& rs) {
  if (rs.replace_request) {
    // The log lies inside the staged copy and moves with it into place.
    // Without a staged copy the refusal still has to be told somewhere: the
    // patch directory's log takes it.
    char dir[kMaxPath];
    format_path(dir, "%s/updated/updates", rs.install_dir);
    UpdateLog::Instance().Open(dir, "last-update.log", "update.log", true);
    if (!UpdateLog::Instance().IsOpen()) {
      UpdateLog::Instance().Open(patch_directory(), "update.log", nullptr, true);
    }
  } else {
    UpdateLog::Instance().Open(patch_directory(), "update.log", nullptr, false);
  }
}

// The directory arguments, absolute: the updater changes its working
// directory before it uses most of them.
bool read_directories(RunState& rs, char** argv) {
  char cwd[kMaxPath];
  char install[kMaxPath];
  char apply_to[kMaxPath];
  if (!getcwd(cwd, sizeof cwd) || !absolute_dir_argument(rs.patch_dir, argv[1], cwd) ||
      !absolute_dir_argument(install, argv[2], cwd) ||
      !absolute_dir_argument(apply_to, argv[3], cwd)) {
    fprintf(stderr, "updater: a directory argument is too long\n");
    return false;
  }
  set_patch_directory(rs.patch_dir);
  copy_dir_argument(rs.install_dir, install);
  copy_dir_argument(rs.apply_to_dir, apply_to);
  return true;
}

// A second updater on the same directories would mix two runs in one tree,
// status and log: it stops before it touches any of them.
bool lock_directories(const RunState& rs) {
  const char* const dirs[] = {rs.install_dir, rs.apply_to_dir, rs.patch_dir};
  for (const char* dir : dirs) {
    if (!lock_directory(dir)) {
      fprintf(stderr, "updater: another update is running on %s\n", dir);
      return false;
    }
  }
  return true;
}

void log_swap_recovery(SwapRecovery swap, const RunState& rs) {
  switch (swap) {
    case SwapRecovery::kNone:
      break;
    case SwapRecovery::kFinished:
      LOG("Finished the swap of an interrupted replace request: %s", rs.install_dir);
      break;
    case SwapRecovery::kUndone:
      LOG("Undid the swap of an interrupted replace request: %s", rs.install_dir);
      break;
    case SwapRecovery::kCleanedUp:
      LOG("Removed what an interrupted replace request left: %s.orr-old", rs.install_dir);
      break;
    case SwapRecovery::kFailed:
      LOG("Could not repair an interrupted replace request: %s", rs.install_dir);
      break;
  }
}

// Ends a run that was refused before anything changed.
int refuse(int code) {
  ReportFailure(code);
  UpdateLog::Instance().Close();
  return 1;
}

// A normal or staged update works inside the apply-to directory.
bool enter_apply_to_dir(const char* dir) {
  if (chdir(dir) == 0) return true;
  return mkdir(dir, 0755) == 0 && chdir(dir) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  SetupProgressUI(&argc, &argv);

  if (argc < 4) {
    fprintf(stderr,
            "Usage: updater patch-dir install-dir apply-to-dir "
            "[wait-pid [callback-working-dir callback-path args...]]\n");
    return 1;
  }

  RunState& rs = run_state();
  if (!read_directories(rs, argv)) return 1;

  int wait_pid = 0;
  if (argc >= 5) {
    wait_pid = atoi(argv[4]);
    if (wait_pid == -1) {
      rs.staged_update = true;
    } else if (strstr(argv[4], "/replace")) {
      rs.replace_request = true;
    }
  }

  const char* os_update = getenv("ORR_OS_UPDATE");
  if (os_update && *os_update) {
    rs.os_update = true;
    putenv(kOsUpdateCleared);
  }

  if (!lock_directories(rs)) return 1;
  // A swap that an earlier replace request could not finish is finished or
  // undone before anything looks at the installation: the log and the
  // status may lie inside it.
  const SwapRecovery swap = RecoverReplaceRequest();
  if (swap == SwapRecovery::kFailed && access(rs.install_dir, F_OK) != 0) {
    // Writing the status could make an empty installation where the old
    // one has to come back to.
    fprintf(stderr, "updater: could not repair an interrupted replace request on %s\n",
            rs.install_dir);
    return 1;
  }
  open_log(rs);
  if (!write_status("applying")) {
    LOG("failed setting status to 'applying'");
    return 1;
  }

  if (rs.staged_update) LOG("Performing a staged update");
  if (rs.replace_request) LOG("Performing a replace request");
  LOG("PATCH DIRECTORY %s", patch_directory());
  LOG("INSTALLATION DIRECTORY %s", rs.install_dir);
  LOG("WORKING DIRECTORY %s", rs.apply_to_dir);
  log_swap_recovery(swap, rs);

  if (wait_pid > 0) {
    // Files the application still uses must not change under it.
    const int seconds = wait_seconds_from_environment();
    LOG("Waiting for process %d to exit", wait_pid);
    if (!wait_for_process(wait_pid, seconds)) {
      LOG("process %d is still running after %d seconds", wait_pid, seconds);
      return refuse(UERR_WAIT_TIMEOUT);
    }
  }

  if (rs.staged_update) {
    // The apply-to directory is removed first: it must never be the
    // installation itself or a directory holding it.
    if (contains_installation(rs.apply_to_dir)) {
      LOG("the apply-to directory holds the installation: %s", rs.apply_to_dir);
      return refuse(UERR_APPLY_TO_INSTALL);
    }
    ensure_remove_recursive(rs.apply_to_dir, false);
  }
  if (!rs.replace_request && !enter_apply_to_dir(rs.apply_to_dir)) return 1;

  // The worker reports to the window, which runs on this thread.
  set_progress_sink({SetProgress, QuitProgressUI});
  pthread_t worker;
  if (pthread_create(&worker, nullptr, update_thread, nullptr) == 0) {
    if (!rs.staged_update && !rs.replace_request) ShowProgressWindow();
    pthread_join(worker, nullptr);
  }

  if (argc >= 7) {
    putenv(kNoEmRestart);
    putenv(kLaunchedChild);
    if (chdir(argv[5]) != 0) LOG("Warning: chdir failed");
    UpdateLog::Instance().Close();
    execv(argv[6], argv + 6);
  } else {
    UpdateLog::Instance().Close();
  }
  return rs.succeeded ? 0 : 1;
}
