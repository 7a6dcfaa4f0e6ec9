// Stack traces by frame pointers, and the description and formatting of
// code addresses. The record layout crosses into the runtime.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void (*StackFrameCallback)(uint32_t frameNumber, void* pc, void* sp, void* closure);

struct OrrCodeAddressDetails {
  char library[256];
  uintptr_t libraryOffset;
  char fileName[256];  // never filled on this platform
  uint32_t lineNumber;  // never filled on this platform
  char function[256];  // as the dynamic linker reports it, not demangled
  uintptr_t functionOffset;
};

#if defined(__i386__)
static_assert(sizeof(OrrCodeAddressDetails) == 780);
static_assert(offsetof(OrrCodeAddressDetails, libraryOffset) == 256);
static_assert(offsetof(OrrCodeAddressDetails, fileName) == 260);
static_assert(offsetof(OrrCodeAddressDetails, lineNumber) == 516);
static_assert(offsetof(OrrCodeAddressDetails, function) == 520);
static_assert(offsetof(OrrCodeAddressDetails, functionOffset) == 776);
#elif defined(__x86_64__)
static_assert(sizeof(OrrCodeAddressDetails) == 792);
static_assert(offsetof(OrrCodeAddressDetails, libraryOffset) == 256);
static_assert(offsetof(OrrCodeAddressDetails, fileName) == 264);
static_assert(offsetof(OrrCodeAddressDetails, lineNumber) == 520);
static_assert(offsetof(OrrCodeAddressDetails, function) == 524);
static_assert(offsetof(OrrCodeAddressDetails, functionOffset) == 784);
#endif

// Walks the calling thread, starting with the frame of the caller's caller.
// The thread handle and platform data are accepted and ignored.
bool OrrStackWalk(StackFrameCallback callback, uint32_t skipFrames, uint32_t maxFrames,
                  void* closure, uintptr_t thread, void* platformData);

void StackWalkInitCriticalAddress();

// Always true; an address the dynamic linker does not know leaves the record empty.
bool OrrDescribeCodeAddress(void* pc, OrrCodeAddressDetails* details);

// One stack-trace line, cut to bufferSize like snprintf.
void OrrFormatCodeAddress(char* buffer, uint32_t bufferSize, uint32_t frameNumber, const void* pc,
                          const char* function, const char* library, int32_t libraryOffset,
                          const char* fileName, uint32_t lineNumber);
void OrrFormatCodeAddressDetails(char* buffer, uint32_t bufferSize, uint32_t frameNumber, void* pc,
                                 const OrrCodeAddressDetails* details);

namespace orrery {

// Follows frame records (saved frame pointer, then return address) from
// framePointer, stopping at the first link that does not lead strictly up
// the stack, aligned, and no further than stackEnd.
bool FramePointerStackWalk(StackFrameCallback callback, uint32_t skipFrames, uint32_t maxFrames,
                           void* closure, void** framePointer, void* stackEnd);

}  // namespace orrery
