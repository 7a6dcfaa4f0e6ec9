// The frozen function table and the calls through it. Each call reads its
// slot when it is made and falls back quietly while the slot is empty.
#pragma once

#include "launcher/runtime_abi.h"

extern FrozenFunctions gFrozenFunctions;

ResultCode NewFileFromPath(const StringContainer* path, bool followLinks, RuntimeObject** out);
void WideStringFinish(StringContainer* container);
void StringFinish(StringContainer* container);
void* RuntimeAlloc(uint32_t size);
void RuntimeFree(void* block);
ResultCode WideStringInit(StringContainer* container, const char16_t* text, uint32_t length,
                          uint32_t flags);
ResultCode StringInit(StringContainer* container, const char* text, uint32_t length,
                      uint32_t flags);
void NotifyStartup();
void NotifyShutdown();

// Flag value the launcher passes with every string it hands over.
constexpr uint32_t kStringFlags = 2;
// Length meaning "up to the terminating NUL".
constexpr uint32_t kNulTerminated = uint32_t(-1);
