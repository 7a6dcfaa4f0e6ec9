// Incremental SHA-1. The runtime places these objects in its own storage and
// calls only the exported members, so the fields, in order and width, are
// part of the interface.
#pragma once

#include <cstdint>

namespace orrery {

class SHA1Sum {
 public:
  static constexpr int kHashSize = 20;
  typedef unsigned char Hash[kHashSize];

  SHA1Sum();
  // The length is an unsigned int in the exported name on every target.
  void update(const void* data, unsigned int length);
  // Ends the digest; the object is not used again afterwards.
  void finish(Hash& digest);

 private:
  void TransformBlock(const uint8_t* block);

  alignas(4) uint8_t inputBuffer[64];  // partly filled current block
  uint64_t byteCount;                  // bytes given to update, padding included
  // 0-4: H0-H4; 5-20: the message schedule while a block is transformed; 21: spare.
  uint32_t stateWords[22];
  bool finished;
};

}  // namespace orrery
