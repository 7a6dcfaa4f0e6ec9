// The LZ4 entry points over liblz4. Sizes are size_t here and int in liblz4,
// so every size is range-checked before it is narrowed.
#include "support/compression_lz4.h"

// The exact-length decoder is deprecated upstream for untrusted input; this
// system keeps it for the runtime's own data.
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <lz4.h>

#include <climits>

namespace orrery::Compression {

namespace {

int ClampToInt(size_t size) { return size > size_t(INT_MAX) ? INT_MAX : int(size); }

}  // namespace

size_t LZ4::compress(const char* source, size_t length, char* destination) {
  if (length > size_t(LZ4_MAX_INPUT_SIZE)) return 0;
  int written = LZ4_compress_default(source, destination, int(length),
                                     LZ4_compressBound(int(length)));
  return written > 0 ? size_t(written) : 0;
}

size_t LZ4::compressLimitedOutput(const char* source, size_t length, char* destination,
                                  size_t capacity) {
  if (length > size_t(LZ4_MAX_INPUT_SIZE)) return 0;
  // A capacity past INT_MAX is more than any compressible input can need.
  int written = LZ4_compress_default(source, destination, int(length), ClampToInt(capacity));
  return written > 0 ? size_t(written) : 0;
}

bool LZ4::decompress(const char* source, char* destination, size_t outputSize) {
  if (outputSize > size_t(INT_MAX)) return false;
  return LZ4_decompress_fast(source, destination, int(outputSize)) >= 0;
}

bool LZ4::decompress(const char* source, size_t length, char* destination, size_t capacity,
                     size_t* outputLength) {
  *outputLength = 0;
  if (length > size_t(INT_MAX)) return false;
  int produced = LZ4_decompress_safe(source, destination, int(length), ClampToInt(capacity));
  if (produced < 0) return false;
  *outputLength = size_t(produced);
  return true;
}

}  // namespace orrery::Compression
