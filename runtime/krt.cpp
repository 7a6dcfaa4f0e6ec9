// The runtime's named entry points.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "runtime/standin.h"
#include "support/time_stamp.h"

// Provided by the library listed before this one; found only because the
// launcher loads the list in order with global visibility.
extern "C" const char* zekdep_name();

using namespace standin;

namespace {

// The [App] section of an application.ini.
std::map<std::string, std::string> ReadAppSection(const std::string& path) {
  // A file that cannot be opened gives an empty map, the same as one without an [App] section.
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  bool inApp = false;
  while (std::getline(in, line)) {
    // getline removes only the "\n", so a file with "\r\n" line ends would otherwise fail the
    // "[App]" comparison and carry "\r" into the values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Each header line switches the section on or off, and only an exact "[App]" switches it on;
      // a trailing blank is enough to miss.
      inApp = line == "[App]";
      continue;
    }
    size_t eq = line.find('=');
    // Splits at the first "=", so "ID=a=b" gives the key "ID" and the value "a=b". Blanks are
    // kept, and a repeated key takes the last value.
    if (inApp && eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Null for a missing key, otherwise a strdup copy that the AppData owns and KRT_FreeAppData passes
// to free.
const char* Duplicate(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : strdup(it->second.c_str());
}

void PrintString(const char* label, const char* value) {
  // The quotes tell an empty value from a null one, which must not reach "%s".
  if (value) {
    printf("  %s: \"%s\"\n", label, value);
  } else {
    printf("  %s: (null)\n", label);
  }
}

void PrintObject(const char* label, const RuntimeObject* object) {
  printf("  %s: %s\n", label, object ? FilePath(object).c_str() : "(null)");
}

void PrintAppData(const AppData* data) {
  printf("  size: %u\n", data->size);
  PrintObject("directory", data->directory);
  PrintString("vendor", data->vendor);
  PrintString("name", data->name);
  PrintString("lowerName", data->lowerName);
  PrintString("version", data->version);
  PrintString("buildId", data->buildId);
  PrintString("appId", data->appId);
  PrintString("extraString1", data->extraString1);
  printf("  flags: %u\n", data->flags);
  PrintObject("runtimeDirectory", data->runtimeDirectory);
  PrintString("minVersion", data->minVersion);
  PrintString("maxVersion", data->maxVersion);
  PrintString("extraString2", data->extraString2);
  PrintString("extraString3", data->extraString3);
  PrintString("extraString4", data->extraString4);
}

void ReleaseIfSet(RuntimeObject* object) {
  // Goes through the object's own table, so the release is counted like one made by the launcher.
  if (object) reinterpret_cast<ObjectRefFn>(object->ops[OP_RELEASE])(object);
}

}  // namespace

#define KRT_EXPORT extern "C" __attribute__((visibility("default")))

KRT_EXPORT ResultCode KRT_GetFileFromPath(const char* path, RuntimeObject** out) {
  Trace("KRT_GetFileFromPath %s", path);
  char resolved[PATH_MAX];
  // realpath makes the path absolute, follows links and fails when the file does not exist; on
  // failure the caller's pointer is not written.
  if (FaultRequested("file-from-path") || !realpath(path, resolved)) return RESULT_FAILURE;
  *out = NewFile(resolved);
  return RESULT_OK;
}

KRT_EXPORT ResultCode KRT_CreateAppData(RuntimeObject* iniFile, AppData** out) {
  Trace("KRT_CreateAppData %s", FilePath(iniFile).c_str());
  if (FaultRequested("create-app-data")) return RESULT_FAILURE;
  const std::string& path = FilePath(iniFile);
  auto values = ReadAppSection(path);
  // Name is the one required key. The check comes before the first allocation, so this return has
  // nothing to give back.
  if (values.find("Name") == values.end()) return RESULT_FAILURE;

  // The braces initialise the fields not assigned below, so PrintAppData and KRT_FreeAppData find
  // no garbage in them.
  auto* data = new AppData{};
  data->size = sizeof(AppData);
  // "/opt/app/application.ini" gives "/opt/app". The new object's single reference belongs to the
  // data.
  data->directory = NewFile(path.substr(0, path.rfind('/')));
  data->vendor = Duplicate(values, "Vendor");
  data->name = Duplicate(values, "Name");
  data->version = Duplicate(values, "Version");
  data->buildId = Duplicate(values, "BuildID");
  data->appId = Duplicate(values, "ID");
  // Both limits come from Version, each as its own copy because each is freed separately.
  data->minVersion = Duplicate(values, "Version");
  data->maxVersion = Duplicate(values, "Version");
  *out = data;
  return RESULT_OK;
}

KRT_EXPORT void KRT_FreeAppData(AppData* data) {
  Trace("KRT_FreeAppData");
  // These are the strings KRT_CreateAppData duplicates; free ignores the null of a missing key.
  // Whatever a caller puts into one of these fields must come from malloc or strdup.
  for (const char* text : {data->vendor, data->name, data->version, data->buildId, data->appId,
                           data->minVersion, data->maxVersion}) {
    free(const_cast<char*>(text));
  }
  ReleaseIfSet(data->directory);
  // KRT_CreateAppData does not fill this field; a reference the caller stores in it is given up
  // here.
  ReleaseIfSet(data->runtimeDirectory);
  delete data;
}

KRT_EXPORT void KRT_TelemetryAccumulate(uint32_t probe, uint32_t sample) {
  Trace("KRT_TelemetryAccumulate %u", probe);
  // A later sample replaces an earlier one. The flags let KRT_main tell a sample of 0 from no
  // sample.
  if (probe == 78) {
    Report().haveProbe78 = true;
    Report().probe78 = sample;
  } else if (probe == 79) {
    Report().haveProbe79 = true;
    Report().probe79 = sample;
  } else {
    Violation("unknown telemetry probe %u", probe);
  }
}

KRT_EXPORT void KRT_StartupTimelineRecord(int event, orrery::TimeStamp when) {
  Trace("KRT_StartupTimelineRecord %d", event);
  Report().timelineEvent = event;
  Report().timelineStamp = when.RawValue();
}

#if !defined(STANDIN_WITHOUT_STOP_LATE_WRITE_CHECKS)
// Being called at all is the violation; with the macro defined, the symbol is absent from the
// library.
KRT_EXPORT void KRT_StopLateWriteChecks() { Violation("KRT_StopLateWriteChecks called"); }
#endif

KRT_EXPORT int KRT_main(int argc, char** argv, const AppData* appData, uint32_t flags) {
  Trace("KRT_main");
  const StartupReport& report = Report();
  printf("KRT_main\n");
  PrintAppData(appData);
  printf("  argc: %d\n", argc);
  for (int i = 0; i < argc; ++i) printf("  argv[%d]: %s\n", i, argv[i]);
  // argv must have argc + 1 readable entries, the last one null.
  if (argv[argc] != nullptr) Violation("argv is not null-terminated");
  printf("  run flags: %u\n", flags);
  const char* appFile = getenv("ZEK_APP_FILE");
  printf("  ZEK_APP_FILE: %s\n", appFile ? appFile : "(unset)");
  printf("  G_SLICE while loading: %s\n", report.sliceWhileLoading.c_str());
  // Read again here, so a change made after KRT_GlibInit shows in the output.
  const char* slice = getenv("G_SLICE");
  printf("  G_SLICE now: %s\n", slice ? slice : "(unset)");
  printf("  GLib initialised: %s\n", report.glibInitialised ? "yes" : "no");
  printf("  dependency: %s\n", zekdep_name());
  printf("  timeline event: %d\n", report.timelineEvent);
  // 0 is the report's initial value and means nothing was recorded; a stamp later than now cannot
  // have come from this clock.
  bool stampValid = report.timelineStamp != 0 &&
                    report.timelineStamp <= orrery::TimeStamp::Now(false).RawValue();
  printf("  timeline stamp: %s\n", stampValid ? "valid" : "invalid");
  if (report.haveProbe78) printf("  probe 78: %u\n", report.probe78);
  if (report.haveProbe79) printf("  probe 79: %u\n", report.probe79);
  fflush(stdout);
  const char* status = getenv("STANDIN_EXIT");
  // Text that is no number gives 0 through atoi.
  return status ? atoi(status) : 0;
}
