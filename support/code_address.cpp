// Describing code addresses through the dynamic linker, and formatting them
// as stack-trace lines.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "support/stack_walk.h"

namespace {

template <size_t N>
void CopyTerminated(char (&field)[N], const char* text) {
  size_t length = strnlen(text, N - 1);
  memcpy(field, text, length);
  field[length] = '\0';
}

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

bool OrrDescribeCodeAddress(void* pc, OrrCodeAddressDetails* details) {
  memset(details, 0, sizeof *details);
  Dl_info info;
  if (dladdr(pc, &info) == 0) return true;
  uintptr_t address = reinterpret_cast<uintptr_t>(pc);
  if (info.dli_fname != nullptr) CopyTerminated(details->library, info.dli_fname);
  details->libraryOffset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
  if (IsEmpty(info.dli_sname)) return true;
  CopyTerminated(details->function, info.dli_sname);
  details->functionOffset = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
  return true;
}

void OrrFormatCodeAddress(char* buffer, uint32_t bufferSize, uint32_t frameNumber,
                          const void* /*pc*/, const char* function, const char* library,
                          int32_t libraryOffset, const char* fileName, uint32_t lineNumber) {
  const char* shown = IsEmpty(function) ? "???" : function;
  if (!IsEmpty(fileName)) {
    snprintf(buffer, bufferSize, "#%02u: %s (%s:%u)", frameNumber, shown, fileName, lineNumber);
  } else if (!IsEmpty(library)) {
    snprintf(buffer, bufferSize, "#%02u: %s[%s +0x%x]", frameNumber, shown, library,
             unsigned(libraryOffset));
  } else {
    // Raw, so that "??)" is not taken for a trigraph.
    snprintf(buffer, bufferSize, R"(#%02u: ??? (???:???))", frameNumber);
  }
}

void OrrFormatCodeAddressDetails(char* buffer, uint32_t bufferSize, uint32_t frameNumber, void* pc,
                                 const OrrCodeAddressDetails* details) {
  OrrFormatCodeAddress(buffer, bufferSize, frameNumber, pc, details->function, details->library,
                       int32_t(details->libraryOffset), details->fileName, details->lineNumber);
}
