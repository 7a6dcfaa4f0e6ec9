/*
 * Packs generated text and runs it through both decompress overloads: one is given the exact
 * decoded size, the other the packed size and an output capacity, and it reports how much it
 * produced. Sample and Compress supply the inputs, which later tests cut, corrupt or bound tightly
 * to check that failure comes back as false or 0 bytes. The tests share no state, so their order
 * does not matter.
 */
#include "support/compression_lz4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orrery::Compression::LZ4;

// Room for input that does not compress: 300000 bytes get 300000 + 1176 + 16 = 301192, and empty
// input still gets 16.
size_t WorstCase(size_t n) { return n + n / 255 + 16; }

std::vector<char> Compress(const std::string& source) {
  // compress takes no capacity, so the buffer must hold the worst case before the call; the
  // returned size then trims it.
  std::vector<char> out(WorstCase(source.size()));
  out.resize(LZ4::compress(source.data(), source.size(), out.data()));
  return out;
}

std::string Sample(size_t size) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245 + 12345;
    // Runs of repeated words and some noise, so matches and literals both occur.
    s += (x >> 16) % 3 == 0 ? std::string(1, char(x >> 24)) : "orrery ";
  }
  // The last word can overshoot by up to six characters.
  s.resize(size);
  return s;
}

TEST(LZ4, RoundTripsThroughBothDecoders) {
  for (size_t size : {size_t(0), size_t(1), size_t(17), size_t(4096), size_t(300000)}) {
    SCOPED_TRACE(size);
    std::string source = Sample(size);
    std::vector<char> packed = Compress(source);
    ASSERT_GT(packed.size(), 0u);
    if (size == 0) {
      EXPECT_EQ(packed.size(), 1u);  // the lone token
    }

    std::string fast(size, '\0');
    EXPECT_TRUE(LZ4::decompress(packed.data(), fast.data(), size));
    EXPECT_EQ(fast, source);

    // Ten spare bytes show that the count comes from the block and not from the capacity; 99 is
    // none of the sizes, so a count left unwritten fails.
    std::string safe(size + 10, '\0');
    size_t produced = 99;
    EXPECT_TRUE(LZ4::decompress(packed.data(), packed.size(), safe.data(), safe.size(), &produced));
    EXPECT_EQ(produced, size);
    EXPECT_EQ(safe.substr(0, produced), source);
  }
}

TEST(LZ4, LimitedOutputNeedsTheWholeCompressedSize) {
  std::string source = Sample(10000);
  std::vector<char> packed = Compress(source);
  std::vector<char> out(packed.size());
  EXPECT_EQ(LZ4::compressLimitedOutput(source.data(), source.size(), out.data(), out.size() - 1),
            0u);
  EXPECT_EQ(LZ4::compressLimitedOutput(source.data(), source.size(), out.data(), out.size()),
            packed.size());
  EXPECT_EQ(out, packed);
  // Incompressible input does not fit in its own size.
  std::string noise;
  for (uint32_t x = 1; noise.size() < 1000;) noise += char((x = x * 1664525 + 1013904223) >> 24);
  std::vector<char> small(noise.size());
  EXPECT_EQ(LZ4::compressLimitedOutput(noise.data(), noise.size(), small.data(), small.size()), 0u);
}

TEST(LZ4, SafeDecoderRejectsBadInput) {
  std::string source = Sample(5000);
  std::vector<char> packed = Compress(source);
  std::vector<char> corrupt = packed;
  corrupt[corrupt.size() / 2] ^= 0xFF;
  corrupt[1] = char(0xFF);  // an offset or length no valid block has here
  struct Case {
    const char* name;
    std::vector<char> input;
    size_t capacity;
  };
  const Case cases[] = {
      {"truncated", std::vector<char>(packed.begin(), packed.end() - 7), source.size()},
      {"cut to one byte", std::vector<char>(packed.begin(), packed.begin() + 1), source.size()},
      {"corrupted", corrupt, source.size()},
      {"capacity one short", packed, source.size() - 1},
      {"empty input", {}, source.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> out(source.size() + 64);
    size_t produced = 12345;
    // The capacity is the case's own, below the real buffer size, and a failed call must also
    // replace 12345 with 0.
    EXPECT_FALSE(LZ4::decompress(c.input.data(), c.input.size(), out.data(), c.capacity, &produced));
    EXPECT_EQ(produced, 0u);
  }
}

TEST(LZ4, SizesBeyondTheLibraryRangeFailCleanly) {
  char source[16] = {}, dest[64];
  size_t produced = 7;
  // Only 16 source bytes exist, so the calls below must refuse by size before touching the data.
  const size_t huge = size_t(0x7E000000) + 1;  // LZ4's largest input plus one
  EXPECT_EQ(LZ4::compress(source, huge, dest), 0u);
  EXPECT_EQ(LZ4::compressLimitedOutput(source, huge, dest, sizeof dest), 0u);
  EXPECT_FALSE(LZ4::decompress(source, dest, size_t(0x80000000u)));
  EXPECT_FALSE(LZ4::decompress(source, size_t(0x80000000u), dest, sizeof dest, &produced));
  EXPECT_EQ(produced, 0u);
  // A capacity past INT_MAX must not wrap to a negative bound.
  std::vector<char> packed = Compress("hello hello hello");
  // As a 32-bit int this capacity would be -1. The text decodes to 17 bytes, which the 64 of dest
  // hold.
  EXPECT_TRUE(LZ4::decompress(packed.data(), packed.size(), dest, size_t(0xFFFFFFFFu), &produced));
  EXPECT_EQ(std::string(dest, produced), "hello hello hello");
}

}  // namespace
