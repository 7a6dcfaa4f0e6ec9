/*
 * Checks SHA-1 digests and byte hashes against known values, and that neither depends on how the
 * input is delivered. Digest drives a SHA1Sum through its whole life: update any number of times,
 * then finish once into a 20-byte array, which Hex turns into text for comparison. Splitting a
 * message or shifting its address must leave the result unchanged.
 */
#include "support/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/hash_bytes.h"

namespace {

std::string Hex(const unsigned char (&digest)[20]) {
  std::string hex;
  // Two hex digits and the terminating null.
  char byte[3];
  for (unsigned char b : digest) {
    snprintf(byte, sizeof byte, "%02x", b);
    hex += byte;
  }
  return hex;
}

// Digest of `message` fed in pieces of the given sizes (the last piece takes the rest).
std::string Digest(const std::string& message, std::vector<size_t> pieces = {}) {
  orrery::SHA1Sum sum;
  size_t at = 0;
  for (size_t piece : pieces) {
    // Cuts a piece to what is left, so sizes adding up to more than the message can't read past
    // its end.
    size_t n = std::min(piece, message.size() - at);
    sum.update(message.data() + at, unsigned(n));
    at += n;
  }
  // Has length zero when the message is empty or the pieces already covered it, so empty updates
  // are exercised too.
  sum.update(message.data() + at, unsigned(message.size() - at));
  unsigned char digest[20];
  sum.finish(digest);
  return Hex(digest);
}

TEST(SHA1Sum, Fips180Vectors) {
  // The lengths surround the padding limit: 55 bytes plus the 0x80 byte and the 8-byte length fill
  // one 64-byte block exactly, while 56 bytes need a second block.
  const std::pair<std::string, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const auto& [message, digest] : cases) {
    EXPECT_EQ(Digest(message), digest) << message.size() << " bytes";
  }
}

TEST(SHA1Sum, PiecewiseFeedingGivesTheSameDigest) {
  std::string thousand;
  // The pattern repeats every 53 bytes, out of step with the 64-byte blocks, so a block that is
  // skipped or taken twice changes the data hashed.
  for (int i = 0; i < 1000; ++i) thousand += char('A' + i * 7 % 53);
  const std::string whole = Digest(thousand);
  // In the first split, 1 + 63 completes a buffered block, 64 arrives as a whole block, and 65
  // leaves one byte over.
  const std::vector<size_t> splits[] = {
      {1, 63, 64, 65}, {64, 64}, {0, 0, 5}, {63, 1, 127, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  for (const auto& pieces : splits) {
    EXPECT_EQ(Digest(thousand, pieces), whole);
  }
  EXPECT_EQ(Digest("abc", {1, 1, 1}), Digest("abc"));
}

TEST(SHA1Sum, BlocksAtAnUnalignedAddress) {
  // The extra leading byte shifts the message by one; 200 bytes make three whole blocks and a
  // remainder of 8.
  std::string buffer(1 + 200, 'q');
  std::string aligned(200, 'q');
  orrery::SHA1Sum sum;
  sum.update(buffer.data() + 1, 200);
  unsigned char digest[20];
  sum.finish(digest);
  EXPECT_EQ(Hex(digest), Digest(aligned));
}

TEST(HashBytes, KnownValues) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 0},
      {"a", 0xF3051F19},
      {"abc", 0x1194BC8E},
      {"abcd", 0x59970494},
      {"abcde", 0x5EDEABFE},
      {"\xFF", 0x61C88647},  // the byte mixes in sign-extended
  };
  for (const auto& [bytes, hash] : cases) {
    EXPECT_EQ(orrery::HashBytes(bytes.data(), unsigned(bytes.size())), hash) << bytes;
  }
}

TEST(HashBytes, UnalignedDataHashesAlike) {
  char buffer[16] = "xabcdefgh";
  EXPECT_EQ(orrery::HashBytes(buffer + 1, 8), orrery::HashBytes("abcdefgh", 8));
}

}  // namespace
