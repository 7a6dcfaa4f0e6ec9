#include "launcher/glue.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/forwarding.h"
#include "launcher/read_ahead.h"
#include "support/holders.h"

namespace {

struct LoadedLibrary {
  void* handle;
  LoadedLibrary* next;
};

// Most recently loaded first; unchanged for the life of the process once
// start-up succeeded.
LoadedLibrary* g_loaded_libraries = nullptr;
bool g_read_ahead_enabled = false;

constexpr char kListName[] = "dependentlibs.list";
constexpr char kGtestSuffix[] = ".gtest";
// The longest directory that still leaves room for "/dependentlibs.list".
constexpr size_t kMaxListDirectory = kPathBufferSize - 1 - (sizeof(kListName) - 1) - 1;

// Writes the list's path into `path` and returns where library names go
// (just after the directory's '/'), or null when the path does not fit.
char* FormatListPath(const char* runtimePath, char (&path)[kPathBufferSize]) {
  char* namePosition = path;
  size_t used = 0;
  if (const char* slash = strrchr(runtimePath, '/')) {
    size_t directoryLength = size_t(slash - runtimePath);
    if (directoryLength > kMaxListDirectory) return nullptr;
    memcpy(path, runtimePath, directoryLength);
    path[directoryLength] = '/';
    used = directoryLength + 1;
    namePosition = path + used;
  }
  memcpy(path + used, kListName, sizeof(kListName));
  used += sizeof(kListName) - 1;

  if (getenv("ORR_RUN_GTEST")) {
    if (used + sizeof(kGtestSuffix) > kPathBufferSize) return nullptr;
    memcpy(path + used, kGtestSuffix, sizeof(kGtestSuffix));
  }
  return namePosition;
}

// Reads the next library name, passing over comments and empty lines and
// removing one trailing newline. A line longer than the buffer comes back
// in pieces.
bool NextLibraryName(FILE* list, char (&line)[kPathBufferSize]) {
  while (fgets(line, sizeof(line), list)) {
    if (line[0] == '#' || line[0] == '\0') continue;
    size_t length = strlen(line);
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    return true;
  }
  return false;
}

void PushLoadedLibrary(void* handle) {
  g_loaded_libraries = new LoadedLibrary{handle, g_loaded_libraries};
}

}  // namespace

void EnableReadAhead() { g_read_ahead_enabled = true; }

void* LastLoadedLibrary() { return g_loaded_libraries ? g_loaded_libraries->handle : nullptr; }

void UnloadDependentLibs() {
  while (LoadedLibrary* node = g_loaded_libraries) {
    dlclose(node->handle);
    g_loaded_libraries = node->next;
    delete node;
  }
}

OC_GetFrozenFunctionsFn OCTAGlueLoad(const char* runtimePath) {
  char path[kPathBufferSize];
  char* namePosition = FormatListPath(runtimePath, path);
  if (!namePosition) return nullptr;

  ScopedFile list(fopen(path, "r"));
  if (!list.get()) return nullptr;
  *namePosition = '\0';
  size_t directoryLength = size_t(namePosition - path);

  char line[kPathBufferSize];
  while (NextLibraryName(list.get(), line)) {
    size_t nameLength = strlen(line);
    // Libraries loaded so far stay loaded here, as the runtime may still
    // be initialised from the last of them.
    if (nameLength >= kPathBufferSize - directoryLength) return nullptr;
    memcpy(namePosition, line, nameLength + 1);

    if (g_read_ahead_enabled) ReadAheadLibrary(path);
    void* handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
      fprintf(stderr, "OCTAGlueLoad error for file %s:\n%s\n", path, dlerror());
      UnloadDependentLibs();
      return nullptr;
    }
    PushLoadedLibrary(handle);
  }

  if (!g_loaded_libraries) return nullptr;
  auto getFrozen =
      reinterpret_cast<OC_GetFrozenFunctionsFn>(dlsym(LastLoadedLibrary(), "OC_GetFrozenFunctions"));
  if (!getFrozen) UnloadDependentLibs();
  return getFrozen;
}

ResultCode StartGlue(const char* runtimePath) {
  bool sliceWasSet = getenv("G_SLICE") != nullptr;
  if (!sliceWasSet) setenv("G_SLICE", "always-malloc", 1);

  gFrozenFunctions.version = kFrozenFunctionsVersion;
  gFrozenFunctions.size = sizeof(FrozenFunctions);

  ResultCode rv = RESULT_NOT_AVAILABLE;
  if (OC_GetFrozenFunctionsFn getFrozen = OCTAGlueLoad(runtimePath ? runtimePath : "libzek.so")) {
    rv = getFrozen(&gFrozenFunctions, nullptr);
    if (Failed(rv)) {
      UnloadDependentLibs();
    } else {
      rv = RESULT_OK;
    }
  }

  if (void* last = LastLoadedLibrary()) {
    if (auto glibInit = reinterpret_cast<KRT_GlibInitFn>(dlsym(last, "KRT_GlibInit"))) glibInit();
  }

  if (!sliceWasSet) unsetenv("G_SLICE");
  return rv;
}
