// SHA-1 as in FIPS 180, with the block transform unrolled at compile time.
#include "support/sha1.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace orrery {

namespace {

constexpr int kBlockSize = 64;
constexpr int kScheduleWord = 5;  // first schedule word in stateWords

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembling the word from single bytes gives the big-endian value on any host and at any
// alignment, which matters because blocks can lie anywhere in the caller's memory.
inline uint32_t LoadBigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Word t of the message schedule, kept in a rolling window of 16 words.
template <int t>
[[gnu::always_inline]] inline uint32_t ScheduleWord(uint32_t* w, const uint8_t* block) {
  if constexpr (t < 16) {
    w[t] = LoadBigEndian32(block + 4 * t);
  } else {
    // Before the assignment, slot t & 15 still holds word t - 16, the oldest of the window. For t
    // = 16 the slots read are 13, 8, 2 and 0, and slot 0 is then overwritten. This only works when
    // the words are produced in ascending order of t.
    w[t & 15] = Rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
  }
  return w[t & 15];
}

template <int t>
[[gnu::always_inline]] inline uint32_t RoundFunction(uint32_t b, uint32_t c, uint32_t d) {
  if constexpr (t < 20) return (b & c) | (~b & d);
  else if constexpr (t < 40) return b ^ c ^ d;
  else if constexpr (t < 60) return (b & c) | (b & d) | (c & d);
  else return b ^ c ^ d;
}

template <int t>
constexpr uint32_t kRoundConstant = t < 20   ? 0x5A827999
                                    : t < 40 ? 0x6ED9EBA1
                                    : t < 60 ? 0x8F1BBCDC
                                             : 0xCA62C1D6;

// Updates only e and b instead of shifting all five variables along; the caller passes them in
// rotated order for the next round. The sum must come first, since it needs b before its rotation.
template <int t>
[[gnu::always_inline]] inline void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t d,
                                         uint32_t& e, uint32_t* w, const uint8_t* block) {
  e += Rotl(a, 5) + RoundFunction<t>(b, c, d) + kRoundConstant<t> + ScheduleWord<t>(w, block);
  b = Rotl(b, 30);
}

// Five rounds rename the working variables back to where they started.
template <int t>
[[gnu::always_inline]] inline void FiveRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                                              uint32_t& e, uint32_t* w, const uint8_t* block) {
  // The new leading value is in e after this round, so the next call passes e in the place of a,
  // and so on down.
  Round<t>(a, b, c, d, e, w, block);
  Round<t + 1>(e, a, b, c, d, w, block);
  Round<t + 2>(d, e, a, b, c, w, block);
  Round<t + 3>(c, d, e, a, b, w, block);
  Round<t + 4>(b, c, d, e, a, w, block);
}

// The fold over the comma operator runs strictly left to right, starting the groups at t = 0, 5,
// up to 75, as the rolling schedule requires.
template <size_t... group>
[[gnu::always_inline]] inline void EightyRounds(uint32_t& a, uint32_t& b, uint32_t& c,
                                                uint32_t& d, uint32_t& e, uint32_t* w,
                                                const uint8_t* block,
                                                std::index_sequence<group...>) {
  (FiveRounds<5 * int(group)>(a, b, c, d, e, w, block), ...);
}

}  // namespace

SHA1Sum::SHA1Sum() : inputBuffer{}, byteCount(0), stateWords{}, finished(false) {
#if defined(__i386__)
  static_assert(sizeof(SHA1Sum) == 164);
#elif defined(__x86_64__)
  static_assert(sizeof(SHA1Sum) == 168);
#endif
  static_assert(offsetof(SHA1Sum, inputBuffer) == 0);
  static_assert(offsetof(SHA1Sum, byteCount) == 64);
  static_assert(offsetof(SHA1Sum, stateWords) == 72);
  static_assert(offsetof(SHA1Sum, finished) == 160);
  stateWords[0] = 0x67452301;
  stateWords[1] = 0xEFCDAB89;
  stateWords[2] = 0x98BADCFE;
  stateWords[3] = 0x10325476;
  stateWords[4] = 0xC3D2E1F0;
}

// The schedule goes into stateWords 5 to 20, so words 0 to 4 keep the previous chaining value
// until the additions below.
void SHA1Sum::TransformBlock(const uint8_t* block) {
  uint32_t a = stateWords[0], b = stateWords[1], c = stateWords[2], d = stateWords[3],
           e = stateWords[4];
  EightyRounds(a, b, c, d, e, stateWords + kScheduleWord, block, std::make_index_sequence<16>());
  stateWords[0] += a;
  stateWords[1] += b;
  stateWords[2] += c;
  stateWords[3] += d;
  stateWords[4] += e;
}

void SHA1Sum::update(const void* data, unsigned int length) {
  if (length == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Has to be taken before byteCount grows, as the fill level is stored nowhere else.
  unsigned int fill = unsigned(byteCount % kBlockSize);
  byteCount += length;
  if (fill > 0) {
    // With 60 bytes pending and 10 given, take is 4: the block is completed and transformed, and
    // the other 6 bytes end up at the start of the buffer.
    unsigned int take = kBlockSize - fill < length ? kBlockSize - fill : length;
    memcpy(inputBuffer + fill, p, take);
    p += take;
    length -= take;
    if (fill + take < kBlockSize) return;
    TransformBlock(inputBuffer);
  }
  // Whole blocks are transformed where they lie, unaligned or not.
  for (; length >= kBlockSize; p += kBlockSize, length -= kBlockSize) TransformBlock(p);
  memcpy(inputBuffer, p, length);
}

void SHA1Sum::finish(Hash& digest) {
  static const uint8_t kPadding[kBlockSize] = {0x80};
  // Saved first because the padding also goes through update, which adds it to byteCount.
  uint64_t messageBytes = byteCount;
  // Brings the pending bytes to 56, with a whole extra block when 56 or more
  // were pending, leaving room for the bit count.
  update(kPadding, unsigned((119 - messageBytes) % kBlockSize) + 1);
  // After 3 message bytes the padding is 52 + 1 = 53 bytes, after 56 it is 63 + 1 = 64; both leave
  // exactly 56 pending.
  uint64_t bits = messageBytes * 8;
  StoreBigEndian32(inputBuffer + 56, uint32_t(bits >> 32));
  StoreBigEndian32(inputBuffer + 60, uint32_t(bits));
  TransformBlock(inputBuffer);
  // The digest is built in inputBuffer, over the last block, which has already been transformed.
  for (int i = 0; i < 5; ++i) StoreBigEndian32(inputBuffer + 4 * i, stateWords[i]);
  memcpy(digest, inputBuffer, kHashSize);
  finished = true;
}

}  // namespace orrery
