// What crosses between the launcher and the runtime: the frozen function
// table, string containers and reference-counted runtime objects. The
// runtime reads these layouts by position, so they are pinned per target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/result_code.h"

// Caller-provided storage that the runtime turns into one of its strings.
// The launcher never looks inside.
struct StringContainer {
  uintptr_t words[3];
};

// A runtime object starts with a pointer to its operation table.
struct RuntimeObject {
  void* const* ops;
};

// Positions in a runtime object's operation table.
enum RuntimeObjectOp : unsigned {
  OP_QUERY_INTERFACE = 0,
  OP_ADD_REF = 1,
  OP_RELEASE = 2,
  OP_FILE_APPEND = 3,   // (wide string container) -> ResultCode
  OP_FILE_CLONE = 45,   // (out object) -> ResultCode
  OP_FILE_PARENT = 48,  // (out object) -> ResultCode
};

using ObjectRefFn = uint32_t (*)(RuntimeObject* self);
using FileAppendFn = ResultCode (*)(RuntimeObject* self, const StringContainer* component);
using FileNewObjectFn = ResultCode (*)(RuntimeObject* self, RuntimeObject** out);

constexpr unsigned kFrozenSlotCount = 57;

// Slots of the frozen table that the launcher calls.
enum FrozenSlot : unsigned {
  SLOT_NEW_FILE_FROM_PATH = 7,
  SLOT_WIDE_STRING_FINISH = 13,
  SLOT_STRING_FINISH = 19,
  SLOT_RUNTIME_ALLOC = 28,
  SLOT_RUNTIME_FREE = 30,
  SLOT_WIDE_STRING_INIT = 31,
  SLOT_STRING_INIT = 32,
  SLOT_NOTIFY_STARTUP = 37,
  SLOT_NOTIFY_SHUTDOWN = 38,
};

using NewFileFromPathFn = ResultCode (*)(const StringContainer* path, uint32_t followLinks,
                                         RuntimeObject** out);
using StringFinishFn = void (*)(StringContainer* container);
using RuntimeAllocFn = void* (*)(uint32_t size);
using RuntimeFreeFn = void (*)(void* block);
using WideStringInitFn = ResultCode (*)(StringContainer* container, const char16_t* text,
                                        uint32_t length, uint32_t flags);
using StringInitFn = ResultCode (*)(StringContainer* container, const char* text, uint32_t length,
                                    uint32_t flags);
using NotifyFn = void (*)();

struct FrozenFunctions {
  uint32_t version;
  uint32_t size;
  void* slots[kFrozenSlotCount];
};

constexpr uint32_t kFrozenFunctionsVersion = 1;

static_assert(offsetof(FrozenFunctions, slots) == 8);
static_assert(sizeof(FrozenFunctions) == 8 + kFrozenSlotCount * sizeof(void*));
#if defined(__i386__)
static_assert(sizeof(FrozenFunctions) == 236);
static_assert(sizeof(StringContainer) == 12);
#endif

// Entry points looked up by name in the runtime library loaded last.
using OC_GetFrozenFunctionsFn = ResultCode (*)(FrozenFunctions* table, void* reserved);
using KRT_GlibInitFn = void (*)();
