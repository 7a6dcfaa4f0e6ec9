#include "launcher/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "support/holders.h"

namespace {

template <typename T>
T Read(const unsigned char* at) {
  T value;
  memcpy(&value, at, sizeof(value));
  return value;
}

// Header offsets of the ELF class this launcher is built for: a launcher
// reads ahead the libraries it could load itself.
#if defined(__LP64__)
constexpr unsigned char kElfClass = 2;
constexpr size_t kPhOffAt = 32, kPhEntSizeAt = 54, kPhNumAt = 56;
constexpr size_t kPhStep = 56, kPhFileOffAt = 8, kPhFileSizeAt = 32;
using ElfWord = uint64_t;
#else
constexpr unsigned char kElfClass = 1;
constexpr size_t kPhOffAt = 28, kPhEntSizeAt = 42, kPhNumAt = 44;
constexpr size_t kPhStep = 32, kPhFileOffAt = 4, kPhFileSizeAt = 16;
using ElfWord = uint32_t;
#endif
constexpr uint32_t kLoadableSegment = 1;

}  // namespace

uint64_t LoadableExtent(const unsigned char* header, size_t bytesRead) {
  if (bytesRead < 5 || memcmp(header, "\x7f" "ELF", 4) != 0 || header[4] != kElfClass) return 0;
  if (bytesRead < kPhNumAt + 2) return 0;

  uint64_t tableOffset = Read<ElfWord>(header + kPhOffAt);
  uint64_t entrySize = Read<uint16_t>(header + kPhEntSizeAt);
  uint64_t count = Read<uint16_t>(header + kPhNumAt);
  // With the offset inside the header, none of the sums below can wrap.
  if (tableOffset >= kReadAheadHeaderSize) return 0;
  if (tableOffset + count * entrySize > kReadAheadHeaderSize - 1) return 0;
  if (tableOffset + count * entrySize > bytesRead) return 0;
  // The walk uses the fixed header size whatever the header claims, so a
  // short entry size must not let it run past what was read.
  if (tableOffset + count * kPhStep > bytesRead) return 0;

  uint64_t end = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* entry = header + tableOffset + i * kPhStep;
    if (Read<uint32_t>(entry) != kLoadableSegment) continue;
    uint64_t segmentEnd;
    if (__builtin_add_overflow(uint64_t(Read<ElfWord>(entry + kPhFileOffAt)),
                               uint64_t(Read<ElfWord>(entry + kPhFileSizeAt)), &segmentEnd)) {
      segmentEnd = UINT64_MAX;
    }
    if (segmentEnd > end) end = segmentEnd;
  }
  return end;
}

void ReadAheadLibrary(const char* path) {
  if (!path) return;
  ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;

  unsigned char header[kReadAheadHeaderSize];
  ssize_t got = read(fd.get(), header, sizeof(header));
  if (got <= 0) return;

  uint64_t end = LoadableExtent(header, size_t(got));
  if (end > SIZE_MAX) end = SIZE_MAX;
  if (end > 0) readahead(fd.get(), 0, size_t(end));
}
