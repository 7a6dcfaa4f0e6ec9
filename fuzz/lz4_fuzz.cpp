// The bounded LZ4 block decoder on arbitrary input: the first two bytes
// give the output capacity, the rest is the compressed block. A decode
// never writes past the capacity (guard bytes behind it stay intact, which
// also covers the library's own uninstrumented code), reports 0 bytes when
// it fails, and what it produces survives a compress/decompress round trip.
#include <string.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/compression_lz4.h"

using orrery::Compression::LZ4;

namespace {

constexpr size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xCB;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t capacity = size_t(data[0]) << 8 | data[1];
  // An exact-size copy, so that a read past the block lands outside it.
  std::vector<char> block(data + 2, data + size);
  std::vector<unsigned char> out(capacity + kGuard, kGuardByte);

  size_t produced = 12345;
  const bool ok = LZ4::decompress(block.data(), block.size(), reinterpret_cast<char*>(out.data()),
                                  capacity, &produced);
  for (size_t i = capacity; i < out.size(); ++i) FUZZ_CHECK(out[i] == kGuardByte);
  if (!ok) {
    FUZZ_CHECK(produced == 0);
    return 0;
  }
  FUZZ_CHECK(produced <= capacity);

  std::vector<char> packed(produced + produced / 255 + 16);
  const size_t packed_size = LZ4::compress(reinterpret_cast<const char*>(out.data()), produced,
                                           packed.data());
  FUZZ_CHECK(packed_size > 0 && packed_size <= packed.size());
  std::vector<char> again(produced + 1);
  size_t again_size = 0;
  FUZZ_CHECK(LZ4::decompress(packed.data(), packed_size, again.data(), produced, &again_size));
  FUZZ_CHECK(again_size == produced);
  FUZZ_CHECK(memcmp(again.data(), out.data(), produced) == 0);
  // The exact-length decoder reads the data this process compressed itself.
  std::vector<char> exact(produced + 1);
  FUZZ_CHECK(LZ4::decompress(packed.data(), exact.data(), produced));
  FUZZ_CHECK(memcmp(exact.data(), out.data(), produced) == 0);
  return 0;
}
