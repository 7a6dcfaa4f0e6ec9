// The frozen function table and the runtime's allocator.
#include <cstdlib>
#include <cstring>

#include "runtime/standin.h"

namespace standin {
namespace {

void* RuntimeAlloc(uint32_t size) {
  // STANDIN_FAULT=alloc-N makes the N-th allocation fail.
  static unsigned calls = 0;
  // Failed calls count too, and counting starts at 1: alloc-2 fails the second call, while alloc-0
  // or a suffix that is no number, which atoi reads as 0, fails none.
  ++calls;
  if (const char* fault = getenv("STANDIN_FAULT"); fault && strncmp(fault, "alloc-", 6) == 0) {
    if (unsigned(atoi(fault + 6)) == calls) return nullptr;
  }
  // A zero size still gets a real byte, so null means failure alone.
  void* block = malloc(size ? size : 1);
  if (block) BlockAllocated(block);
  return block;
}

void RuntimeFree(void* block) {
  if (!block) return;
  // The address leaves the set before free; one that is not in the set is reported and not passed
  // on to free.
  if (!BlockFreed(block)) {
    Violation("RuntimeFree of a block it did not allocate");
    return;
  }
  free(block);
}

void UnexpectedSlot() { Violation("a frozen-table slot the launcher does not use was called"); }

const char* SliceValue() {
  const char* value = getenv("G_SLICE");
  return value ? value : "(unset)";
}

}  // namespace

StartupReport& Report() {
  static StartupReport report;
  return report;
}

}  // namespace standin

using namespace standin;

extern "C" __attribute__((visibility("default")))
ResultCode OC_GetFrozenFunctions(FrozenFunctions* table, void* reserved) {
  Trace("OC_GetFrozenFunctions");
  // Kept for KRT_GlibInit, which compares it with the value it finds then.
  Report().sliceWhileLoading = SliceValue();
  if (FaultRequested("frozen")) return RESULT_FAILURE;
  // Checked before the slots are touched, since the loop below writes as many slots as this side's
  // FrozenFunctions has.
  if (table->version != kFrozenFunctionsVersion || table->size != sizeof(FrozenFunctions) ||
      reserved != nullptr) {
    Violation("frozen table version %u size %u", table->version, table->size);
    return RESULT_FAILURE;
  }
  if (FaultRequested("frozen-empty")) return RESULT_OK;

  // Fill the whole table first, then overwrite the offered slots; in the other order the loop
  // would wipe them.
  for (void*& slot : table->slots) slot = reinterpret_cast<void*>(&UnexpectedSlot);
  table->slots[SLOT_NEW_FILE_FROM_PATH] = reinterpret_cast<void*>(&NewFileFromPath);
  table->slots[SLOT_WIDE_STRING_FINISH] = reinterpret_cast<void*>(&WideStringFinish);
  table->slots[SLOT_STRING_FINISH] = reinterpret_cast<void*>(&StringFinish);
  table->slots[SLOT_RUNTIME_ALLOC] = reinterpret_cast<void*>(&RuntimeAlloc);
  table->slots[SLOT_RUNTIME_FREE] = reinterpret_cast<void*>(&RuntimeFree);
  table->slots[SLOT_WIDE_STRING_INIT] = reinterpret_cast<void*>(&WideStringInit);
  table->slots[SLOT_STRING_INIT] = reinterpret_cast<void*>(&StringInit);
  table->slots[SLOT_NOTIFY_STARTUP] = reinterpret_cast<void*>(&NotifyStartup);
  table->slots[SLOT_NOTIFY_SHUTDOWN] = reinterpret_cast<void*>(&NotifyShutdown);
  return RESULT_OK;
}

extern "C" __attribute__((visibility("default"))) void KRT_GlibInit() {
  Trace("KRT_GlibInit");
  Report().glibInitialised = true;
  // Compared as text, with an unset variable read as "(unset)", so setting, changing or removing
  // it in between is a violation.
  if (strcmp(SliceValue(), Report().sliceWhileLoading.c_str()) != 0) {
    Violation("G_SLICE changed between loading and GLib initialisation");
  }
}
