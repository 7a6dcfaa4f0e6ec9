/*
 * Brings the runtime up from argv[0] and makes file objects for the launcher's paths.
 * LocateRuntime replaces the launcher's file name with the library name, then loads, binds and
 * notifies the runtime, in that order. GetExecutableFile searches for the path again and needs the
 * function table that LocateRuntime got filled.
 */
#include "launcher/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "launcher/entry_points.h"
#include "launcher/exe_path.h"
#include "launcher/forwarding.h"
#include "launcher/glue.h"
#include "launcher/runtime_object.h"

namespace {

constexpr char kRuntimeLibrary[] = "libzek.so";
// The last '/' must leave room for the library name and its NUL.
constexpr ptrdiff_t kMaxSlashPosition = kPathBufferSize - sizeof(kRuntimeLibrary) - 1;

// A narrow string container that is finished when it goes out of scope.
class PathString {
 public:
  explicit PathString(const char* path) { StringInit(&container_, path, kNulTerminated, kStringFlags); }
  ~PathString() { StringFinish(&container_); }
  const StringContainer* get() const { return &container_; }

 private:
  StringContainer container_;
};

}  // namespace

ResultCode LocateRuntime(const char* argv0, RuntimeObject** runtimeDirectory) {
  char path[kPathBufferSize];
  ResultCode rv = FindExecutablePath(argv0, path);
  if (Failed(rv)) {
    fprintf(stderr, "Couldn't find the application directory.\n");
    return rv;
  }

  char* slash = strrchr(path, '/');
  // The limit is 4096 - 10 - 1 = 4085; a slash there leaves bytes 4086 to 4095 for the ten bytes
  // of name and NUL.
  if (!slash || slash - path > kMaxSlashPosition) return RESULT_FAILURE;
  memcpy(slash + 1, kRuntimeLibrary, sizeof(kRuntimeLibrary));
  if (access(path, R_OK) != 0) {
    fprintf(stderr, "Could not find the Orrery runtime.\n");
    return RESULT_FAILURE;
  }

  // Must precede StartGlue, which checks the setting before each library it opens.
  EnableReadAhead();
  rv = StartGlue(path);
  if (Failed(rv)) {
    fprintf(stderr, "Couldn't load OCTA.\n");
    return rv;
  }
  // Looks in the library StartGlue loaded last.
  rv = BindRuntimeFunctions();
  if (Failed(rv)) {
    fprintf(stderr, "Couldn't load KRT functions.\n");
    return rv;
  }

  // No runtime object may exist before this call.
  NotifyStartup();

  *slash = '\0';
  // With the slash overwritten, "/opt/app/libzek.so" has become "/opt/app".
  PathString directory(path);
  return NewFileFromPath(directory.get(), false, runtimeDirectory);
}

ResultCode GetExecutableFile(const char* argv0, RuntimeObject** file) {
  char path[kPathBufferSize];
  ResultCode rv = FindExecutablePath(argv0, path);
  if (Failed(rv)) return rv;

  ObjectHolder executable;
  {
    PathString pathString(path);
    rv = NewFileFromPath(pathString.get(), true, executable.StartAssignment());
  }
  if (Failed(rv)) return rv;
  *file = executable.get();
  // The holder drops its own reference on return, so the caller needs this second one to keep the
  // object.
  AddRefObject(*file);
  return RESULT_OK;
}
