/*
 * Checks where LoadableExtent says the file data of the loadable segments ends, using ELF headers
 * built in memory instead of real files. ElfHeader lays out the file header and program header
 * table through Put, and Extent passes the bytes on with their actual length. An extent of 0 means
 * nothing to read, and is also the answer expected for malformed input.
 */
#include "launcher/read_ahead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds an ELF header of this launcher's class with the given program
// headers (type, file offset, file size).
struct Segment {
  uint32_t type;
  uint64_t offset;
  uint64_t size;
};

#if defined(__LP64__)
constexpr unsigned char kClass = 2, kOtherClass = 1;
constexpr size_t kPhOffAt = 32, kPhEntSizeAt = 54, kPhNumAt = 56, kStep = 56, kOffAt = 8, kSizeAt = 32;
using Word = uint64_t;
#else
constexpr unsigned char kClass = 1, kOtherClass = 2;
constexpr size_t kPhOffAt = 28, kPhEntSizeAt = 42, kPhNumAt = 44, kStep = 32, kOffAt = 4, kSizeAt = 16;
using Word = uint32_t;
#endif

template <typename T>
void Put(std::vector<unsigned char>& bytes, size_t at, T value) {
  memcpy(bytes.data() + at, &value, sizeof(value));
}

std::vector<unsigned char> ElfHeader(const std::vector<Segment>& segments, uint64_t tableOffset = 64,
                                     uint16_t entrySize = kStep, size_t fileSize = 4096) {
  std::vector<unsigned char> bytes(4096, 0);
  memcpy(bytes.data(), "\x7f" "ELF", 4);
  bytes[4] = kClass;
  bytes[5] = 1;
  Put<Word>(bytes, kPhOffAt, Word(tableOffset));
  Put<uint16_t>(bytes, kPhEntSizeAt, entrySize);
  Put<uint16_t>(bytes, kPhNumAt, uint16_t(segments.size()));
  for (size_t i = 0; i < segments.size(); ++i) {
    // Entries are spaced by kStep even when the header declares another entrySize, so the two can
    // disagree.
    uint64_t at = tableOffset + i * kStep;
    // Stops at the first entry that does not fit. With 56-byte entries from offset 64, 72 of 200
    // are written, while the count field still says 200.
    if (at >= bytes.size() || bytes.size() - at < kStep) break;
    Put<uint32_t>(bytes, at, segments[i].type);
    Put<Word>(bytes, at + kOffAt, Word(segments[i].offset));
    Put<Word>(bytes, at + kSizeAt, Word(segments[i].size));
  }
  // Cut last, so that the fields above have room even when the result is only 20 bytes long.
  bytes.resize(fileSize);
  return bytes;
}

uint64_t Extent(const std::vector<unsigned char>& bytes) {
  return LoadableExtent(bytes.data(), bytes.size());
}

}  // namespace

TEST(ReadAhead, ReachesTheEndOfTheFurthestLoadableSegment) {
  // PT_LOAD = 1; PT_DYNAMIC (2) and PT_NOTE (4) segments do not count.
  auto header = ElfHeader({{1, 0, 0x1000}, {2, 0, 0x900000}, {1, 0x3000, 0x2500}, {4, 0x10, 0x800000}});
  EXPECT_EQ(Extent(header), 0x5500u);
}

TEST(ReadAhead, IsSkippedForFilesThatAreNotOfThisClass) {
  auto notElf = ElfHeader({{1, 0, 0x1000}});
  notElf[1] = 'X';
  EXPECT_EQ(Extent(notElf), 0u);

  auto otherClass = ElfHeader({{1, 0, 0x1000}});
  otherClass[4] = kOtherClass;
  EXPECT_EQ(Extent(otherClass), 0u);

  EXPECT_EQ(Extent(ElfHeader({})), 0u) << "no program headers, nothing to read";
  EXPECT_EQ(Extent(ElfHeader({{3, 0, 0x1000}})), 0u) << "no loadable segment";
}

TEST(ReadAhead, RefusesHeaderTablesOutsideWhatWasRead) {
  // With 56-byte entries, the second case holds 119 bytes where its entry ends at 120. In the
  // fourth, 200 entries of declared size 1 seem to need 200 bytes, but real steps would cover
  // 11200.
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"table past 4095 bytes", ElfHeader({{1, 0, 0x1000}}, 4090)},
      {"table past the bytes read", ElfHeader({{1, 0, 0x1000}}, 64, kStep, 64 + kStep - 1)},
      {"short file", ElfHeader({}, 64, kStep, 20)},
      // A header that claims tiny entries must not make the fixed-size walk
      // read beyond the buffer.
      {"entry size lies", ElfHeader(std::vector<Segment>(200, {1, 0, 0x1000}), 64, 1)},
      {"offset near the top of the word", ElfHeader({{1, 0, 0x1000}}, ~Word(0) - 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(Extent(c.bytes), 0u) << c.name;
}

TEST(ReadAhead, SegmentEndsDoNotWrap) {
  // In one word, big + 0x100 would wrap to 0xEF and the other segment's end, 0x1000, would win, so
  // a wrapped sum cannot go unnoticed.
  Word big = ~Word(0) - 0x10;
  auto header = ElfHeader({{1, big, 0x100}, {1, 0, 0x1000}});
  // 32-bit words add up in 64 bits; 64-bit ones saturate.
  uint64_t expected = sizeof(Word) == 4 ? uint64_t(big) + 0x100 : UINT64_MAX;
  EXPECT_EQ(Extent(header), expected);
}
