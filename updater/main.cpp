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
#include <sys/wait.h>
#include <unistd.h>

#include "progressui/progress_ui.h"
#include "updater/do_update.h"
#include "updater/file_helpers.h"
#include "updater/run_state.h"
#include "updater/status.h"
#include "updater/update_log.h"

#define LOG(...) UpdateLog::Instance().Write(__VA_ARGS__)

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
    char dir[kMaxPath];
    format_path(dir, "%s/updated/updates", rs.install_dir);
    UpdateLog::Instance().Open(dir, "last-update.log", "update.log", true);
  } else {
    UpdateLog::Instance().Open(patch_directory(), "update.log", nullptr, false);
  }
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
  set_patch_directory(argv[1]);
  copy_dir_argument(rs.install_dir, argv[2]);
  copy_dir_argument(rs.apply_to_dir, argv[3]);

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

  if (wait_pid > 0) waitpid(wait_pid, nullptr, 0);

  if (rs.staged_update) ensure_remove_recursive(rs.apply_to_dir, false);
  if (!rs.replace_request && !enter_apply_to_dir(rs.apply_to_dir)) return 1;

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
