#include "launcher/run_application.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "launcher/app_data.h"
#include "launcher/entry_points.h"
#include "launcher/forwarding.h"
#include "launcher/runtime_object.h"
#include "launcher/startup.h"

namespace {

// The environment keeps pointing at this text after putenv, so it lives
// as long as the process.
char g_app_file_env[kPathBufferSize];

// True when the first argument is the app option (-app or --app, any case).
bool IsAppOption(int argc, char** argv) {
  if (argc <= 1 || argv[1][0] != '-') return false;
  const char* option = argv[1] + 1;
  if (*option == '-') ++option;
  return strcasecmp(option, "app") == 0;
}

// Takes the ini file from the app option and removes the option from the
// arguments. Returns 0, or the failure status after its message.
int TakeAppOption(int* argc, char*** argv, ObjectHolder* iniFile) {
  if (*argc == 2) {
    fprintf(stderr, "Incorrect number of arguments passed to -app");
    return kStartupFailureStatus;
  }
  char* value = (*argv)[2];
  if (Failed(KRT_GetFileFromPath(value, iniFile->StartAssignment()))) {
    fprintf(stderr, "application.ini path not recognized: '%s'", value);
    return kStartupFailureStatus;
  }
  snprintf(g_app_file_env, sizeof(g_app_file_env), "ZEK_APP_FILE=%s", value);
  if (putenv(g_app_file_env) != 0) {
    fprintf(stderr, "Couldn't set %s.\n", g_app_file_env);
    return kStartupFailureStatus;
  }
  (*argv)[2] = (*argv)[0];
  *argv += 2;
  *argc -= 2;
  return 0;
}

int RunWithIniFile(int argc, char** argv, RuntimeObject* iniFile, ObjectHolder* runtimeDirectory) {
  AppData* appData = nullptr;
  if (Failed(KRT_CreateAppData(iniFile, &appData))) {
    fprintf(stderr, "Couldn't read application.ini");
    return kStartupFailureStatus;
  }
  appData->runtimeDirectory = runtimeDirectory->Forget();
  int status = KRT_main(argc, argv, appData, 0);
  KRT_FreeAppData(appData);
  return status;
}

// The application directory of the built-in application: "browser" beside
// the launcher's real file, as a new object.
ResultCode MakeBrowserDirectory(RuntimeObject* executable, ObjectHolder* appDirectory) {
  ObjectHolder parent;
  ResultCode rv = FileParent(executable, parent.StartAssignment());
  if (Failed(rv) || !parent) return Failed(rv) ? rv : RESULT_FAILURE;
  // A copy, so that the parent object itself is not changed.
  rv = FileClone(parent.get(), appDirectory->StartAssignment());
  if (Failed(rv) || !*appDirectory) return Failed(rv) ? rv : RESULT_FAILURE;

  StringContainer component;
  WideStringInit(&component, u"browser", 7, kStringFlags);
  rv = FileAppend(appDirectory->get(), &component);
  WideStringFinish(&component);
  return rv;
}

int RunBuiltinApplication(int argc, char** argv, ObjectHolder* runtimeDirectory) {
  AppData appData;
  CopyAppData(&appData, &kBuiltinAppData);
  // Handed over at once, so that freeing the copy releases it on every path.
  appData.runtimeDirectory = runtimeDirectory->Forget();

  int status = kStartupFailureStatus;
  ObjectHolder executable;
  ObjectHolder appDirectory;
  if (Failed(GetExecutableFile(argv[0], executable.StartAssignment())) ||
      Failed(MakeBrowserDirectory(executable.get(), &appDirectory))) {
    fprintf(stderr, "Couldn't find the application directory.\n");
  } else {
    AssignObject(&appData.directory, appDirectory.get());
    status = KRT_main(argc, argv, &appData, 0);
  }

  appDirectory.Reset();
  executable.Reset();
  FreeAppDataCopy(&appData);
  return status;
}

}  // namespace

int RunApplication(int argc, char** argv, RuntimeObject* runtimeDirectoryRef) {
  ObjectHolder runtimeDirectory;
  *runtimeDirectory.StartAssignment() = runtimeDirectoryRef;
  ObjectHolder iniFile;

  const char* appFile = getenv("ZEK_APP_FILE");
  if (appFile && *appFile) {
    if (Failed(KRT_GetFileFromPath(appFile, iniFile.StartAssignment()))) {
      fprintf(stderr, "Invalid path found: '%s'", appFile);
      return kStartupFailureStatus;
    }
  } else if (IsAppOption(argc, argv)) {
    if (int status = TakeAppOption(&argc, &argv, &iniFile)) return status;
  }

  if (iniFile) return RunWithIniFile(argc, argv, iniFile.get(), &runtimeDirectory);
  return RunBuiltinApplication(argc, argv, &runtimeDirectory);
}
