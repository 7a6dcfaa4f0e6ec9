/*
 * Defines the launcher's constant application record and makes and frees working copies of such
 * records. CopyAppData duplicates strings with the runtime's allocator and takes a reference on
 * objects; FreeAppDataCopy undoes both by assigning null through the same helpers. Copying has to
 * wait until the frozen function table is filled, because RuntimeAlloc returns null before that
 * and the strings would come out null.
 */
#include "launcher/app_data.h"

#include <cstring>

#include "launcher/build_info.h"
#include "launcher/forwarding.h"
#include "launcher/runtime_object.h"

// The values follow the field order of AppData. Both directory fields are null here;
// RunBuiltinApplication sets them in its copy.
const AppData kBuiltinAppData = {
    sizeof(AppData),
    nullptr,
    "TARVENO",
    "TARVENO",
    "tarveno",
    kBuildVersion,
    kBuildId,
    "6f0c1a52-93d4-4b7e-a1c8-2d5e7f30b9a4",
    nullptr,
    2,
    nullptr,
    kBuildVersion,
    kBuildVersion,
    "",
    nullptr,
    nullptr,
};

namespace {

// A failed allocation leaves the field null; the record is still usable.
void AssignString(const char** field, const char* value) {
  // The old string is freed first, so `value` must not point into it.
  RuntimeFree(const_cast<char*>(*field));
  *field = nullptr;
  if (!value) return;
  size_t length = strlen(value);
  // The extra byte is for the NUL: "tarveno" has 7 characters and takes 8 bytes.
  auto* copy = static_cast<char*>(RuntimeAlloc(uint32_t(length + 1)));
  if (!copy) return;
  memcpy(copy, value, length + 1);
  *field = copy;
}

}  // namespace

void CopyAppData(AppData* dest, const AppData* source) {
  // The helpers free or release whatever a field held before, so stale bytes here would be taken
  // for pointers.
  memset(dest, 0, sizeof(*dest));
  dest->size = source->size;

  AssignString(&dest->vendor, source->vendor);
  AssignString(&dest->name, source->name);
  AssignString(&dest->lowerName, source->lowerName);
  AssignString(&dest->version, source->version);
  AssignString(&dest->buildId, source->buildId);
  AssignString(&dest->appId, source->appId);
  AssignString(&dest->extraString1, source->extraString1);
  AssignString(&dest->extraString3, source->extraString3);

  AssignObject(&dest->directory, source->directory);
  dest->flags = source->flags;

  // On i386 this field starts at 40, so a source of size 40 skips the group and leaves it null.
  if (source->size > offsetof(AppData, runtimeDirectory)) {
    AssignObject(&dest->runtimeDirectory, source->runtimeDirectory);
    AssignString(&dest->minVersion, source->minVersion);
    AssignString(&dest->maxVersion, source->maxVersion);
  }
  if (source->size > offsetof(AppData, extraString2)) {
    AssignString(&dest->extraString2, source->extraString2);
  }
  if (source->size > offsetof(AppData, extraString4)) {
    AssignString(&dest->extraString4, source->extraString4);
  }
}

void FreeAppDataCopy(AppData* record) {
  AssignString(&record->vendor, nullptr);
  AssignString(&record->name, nullptr);
  AssignString(&record->lowerName, nullptr);
  AssignString(&record->version, nullptr);
  AssignString(&record->buildId, nullptr);
  AssignString(&record->appId, nullptr);
  AssignString(&record->extraString1, nullptr);
  AssignString(&record->extraString3, nullptr);
  AssignObject(&record->directory, nullptr);
  // In RunBuiltinApplication's copy, this drops the reference that was handed over with Forget.
  AssignObject(&record->runtimeDirectory, nullptr);
  AssignString(&record->minVersion, nullptr);
  AssignString(&record->maxVersion, nullptr);
  AssignString(&record->extraString2, nullptr);
  AssignString(&record->extraString4, nullptr);
}
