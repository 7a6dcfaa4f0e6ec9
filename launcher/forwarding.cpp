/*
 * Gives the launcher typed calls into the runtime through gFrozenFunctions, which StartGlue has
 * the runtime fill. While a slot is null, calls with a status return RESULT_NOT_INITIALIZED,
 * RuntimeAlloc returns null and the others do nothing.
 */
#include "launcher/forwarding.h"

// Static storage starts zeroed, so every slot counts as empty until the table is filled.
FrozenFunctions gFrozenFunctions;

namespace {

// The cast is unchecked: `Fn` must be the signature that belongs to the slot.
template <typename Fn>
Fn Slot(FrozenSlot slot) {
  return reinterpret_cast<Fn>(gFrozenFunctions.slots[slot]);
}

}  // namespace

ResultCode NewFileFromPath(const StringContainer* path, bool followLinks, RuntimeObject** out) {
  auto fn = Slot<NewFileFromPathFn>(SLOT_NEW_FILE_FROM_PATH);
  // With an empty slot `out` is not written, so callers must test the result before using it.
  return fn ? fn(path, followLinks ? 1u : 0u, out) : RESULT_NOT_INITIALIZED;
}

void WideStringFinish(StringContainer* container) {
  if (auto fn = Slot<StringFinishFn>(SLOT_WIDE_STRING_FINISH)) fn(container);
}

void StringFinish(StringContainer* container) {
  if (auto fn = Slot<StringFinishFn>(SLOT_STRING_FINISH)) fn(container);
}

void* RuntimeAlloc(uint32_t size) {
  auto fn = Slot<RuntimeAllocFn>(SLOT_RUNTIME_ALLOC);
  return fn ? fn(size) : nullptr;
}

void RuntimeFree(void* block) {
  if (auto fn = Slot<RuntimeFreeFn>(SLOT_RUNTIME_FREE)) fn(block);
}

ResultCode WideStringInit(StringContainer* container, const char16_t* text, uint32_t length,
                          uint32_t flags) {
  auto fn = Slot<WideStringInitFn>(SLOT_WIDE_STRING_INIT);
  return fn ? fn(container, text, length, flags) : RESULT_NOT_INITIALIZED;
}

ResultCode StringInit(StringContainer* container, const char* text, uint32_t length,
                      uint32_t flags) {
  auto fn = Slot<StringInitFn>(SLOT_STRING_INIT);
  return fn ? fn(container, text, length, flags) : RESULT_NOT_INITIALIZED;
}

void NotifyStartup() {
  if (auto fn = Slot<NotifyFn>(SLOT_NOTIFY_STARTUP)) fn();
}

void NotifyShutdown() {
  if (auto fn = Slot<NotifyFn>(SLOT_NOTIFY_SHUTDOWN)) fn();
}
