// LZ4 block compression entry points (no frame header, no checksum).
#pragma once

#include <cstddef>

namespace orrery::Compression {

class LZ4 {
 public:
  // The destination must hold at least length + length / 255 + 16 bytes.
  // Returns the bytes written, 0 on failure.
  static size_t compress(const char* source, size_t length, char* destination);
  // 0 when the compressed form does not fit in capacity, or on failure.
  static size_t compressLimitedOutput(const char* source, size_t length, char* destination,
                                      size_t capacity);
  // Only for data this process compressed itself: the source is read as far
  // as decoding outputSize bytes needs, without a bound of its own.
  static bool decompress(const char* source, char* destination, size_t outputSize);
  // Bounded on both sides; on failure *outputLength is 0.
  static bool decompress(const char* source, size_t length, char* destination, size_t capacity,
                         size_t* outputLength);
};

}  // namespace orrery::Compression
