// Stack walking by frame pointers.
#include "support/stack_walk.h"

// The top of the main thread's stack, recorded by the C library at start-up.
extern "C" void* __libc_stack_end;

namespace {

// Set by StackWalkInitCriticalAddress; there is nothing else to prepare here.
bool gStackWalkInitialized;

}  // namespace

void StackWalkInitCriticalAddress() { gStackWalkInitialized = true; }

namespace orrery {

bool FramePointerStackWalk(StackFrameCallback callback, uint32_t skipFrames, uint32_t maxFrames,
                           void* closure, void** framePointer, void* stackEnd) {
  uint32_t count = 0;
  int64_t skip = skipFrames;
  void** bp = framePointer;
  while (bp != nullptr) {
    void** next = static_cast<void**>(bp[0]);
    uintptr_t link = reinterpret_cast<uintptr_t>(next);
    if (link > reinterpret_cast<uintptr_t>(stackEnd) || link <= reinterpret_cast<uintptr_t>(bp) ||
        (link & 3) != 0) {
      break;
    }
    void* pc = bp[1];
    if (--skip < 0) {
      ++count;
      callback(count, pc, bp + 2, closure);
      if (maxFrames != 0 && count == maxFrames) break;
    }
    bp = next;
  }
  return count != 0;
}

}  // namespace orrery

// Not inlined, so that it has a frame record of its own whose saved link is
// exactly the frame pointer its caller had at the call.
[[gnu::noinline]] bool OrrStackWalk(StackFrameCallback callback, uint32_t skipFrames,
                                    uint32_t maxFrames, void* closure, uintptr_t /*thread*/,
                                    void* /*platformData*/) {
  StackWalkInitCriticalAddress();
  void** ownRecord = static_cast<void**>(__builtin_frame_address(0));
  return orrery::FramePointerStackWalk(callback, skipFrames, maxFrames, closure,
                                       static_cast<void**>(ownRecord[0]), __libc_stack_end);
}
