#include "updater/crc.h"

// libbz2 computes its block CRC with this table and exports it (though its
// public header does not declare it): the same polynomial, MSB first.
extern "C" const unsigned int BZ2_crc32Table[256];

uint32_t crc32_bzip2(const unsigned char* data, size_t size) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ BZ2_crc32Table[(crc >> 24) ^ data[i]];
  return ~crc;
}
