/*
 * Checks crc32_bzip2 against fixed values, then shows that small changes to a large buffer change
 * its result.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "updater/crc.h"

namespace {

TEST(Crc32Bzip2Test, KnownVectors) {
  struct Case {
    std::string data;
    uint32_t crc;
  };
  std::string all_bytes;
  // Values from 128 up would give a wrong result if the bytes were taken as signed somewhere.
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0x19939b6bu},
      {"123456789", 0xfc891918u},  // the standard check value of CRC-32/BZIP2
      {"The quick brown fox jumps over the lazy dog", 0x459dee61u},
      {all_bytes, 0xb6b5ee95u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 16));
    EXPECT_EQ(crc32_bzip2(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()),
              c.crc);
  }
}

TEST(Crc32Bzip2Test, SeesEveryByteAndItsPosition) {
  std::vector<unsigned char> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
  const uint32_t base = crc32_bzip2(data.data(), data.size());
  data[data.size() - 1] ^= 1;
  EXPECT_NE(crc32_bzip2(data.data(), data.size()), base);
  // Takes the first change back, so that the swap alone is measured against base.
  data[data.size() - 1] ^= 1;
  // The swapped bytes differ (61 and 92), but their sum stays the same, so a checksum that ignored
  // positions would miss this.
  std::swap(data[10], data[11]);
  EXPECT_NE(crc32_bzip2(data.data(), data.size()), base);
}

}  // namespace
