// Read-ahead of a library's loadable segments before the loader maps it.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of the file header that are looked at.
constexpr size_t kReadAheadHeaderSize = 4096;

// End of the last loadable segment described by an ELF header of this
// build's class, or 0 when the file is not to be read ahead.
uint64_t LoadableExtent(const unsigned char* header, size_t bytesRead);

// Asks the kernel to read the loadable extent of a library into the page
// cache. Every failure is silent.
void ReadAheadLibrary(const char* path);
