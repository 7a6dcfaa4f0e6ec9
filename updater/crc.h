// CRC-32/BZIP2: MSB-first, polynomial 0x04C11DB7, initial value 0xFFFFFFFF,
// final complement, no reflection. A binary patch names the file it was made
// for by this CRC.
#pragma once

#include <stddef.h>
#include <stdint.h>

uint32_t crc32_bzip2(const unsigned char* data, size_t size);
