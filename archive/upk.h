// The UPK1 update archive as the updater reads it: a header, item data, and
// an index that maps each item name to its bytes in the file. Every number
// in the file is an unsigned 32-bit big-endian integer.
//
//   0             "UPK1"
//   4             index offset
//   index offset  index size (bytes of entries that follow)
//   +4            entries: offset, length, mode, NUL-terminated name
//
// The reader trusts nothing in the file: a malformed index makes upk_open
// fail, and item reads are bounded by the item's own length.
#pragma once

#include <stdint.h>
#include <stdio.h>

inline constexpr char kUpkMagic[4] = {'U', 'P', 'K', '1'};
inline constexpr int kUpkBuckets = 256;
// Offset, length and mode words of an index entry, before the name.
inline constexpr uint32_t kUpkEntryFixedSize = 12;
// Item offsets and read positions are signed 32-bit file positions.
inline constexpr uint32_t kUpkMaxFilePos = 0x7fffffffu;

struct UpkItem {
  UpkItem* next;  // next item of the same hash bucket, in index order
  uint32_t offset;
  uint32_t length;
  uint32_t mode;
  char name[];  // NUL-terminated, allocated with the item
};

struct UpkArchive {
  FILE* fp;
  UpkItem* buckets[kUpkBuckets];
};

// Bucket of a name: h = h * 37 + byte over the name's unsigned bytes, mod 256.
uint8_t upk_hash(const char* name);

// Reads and checks the header and index. Only a file that cannot be opened
// is reported (on stderr); any other malformation returns null silently.
UpkArchive* upk_open(const char* path);
void upk_close(UpkArchive* archive);

// The first item listed under exactly this name, or null.
const UpkItem* upk_find(const UpkArchive* archive, const char* name);

// Reads up to `capacity` raw bytes of `item` starting `position` bytes into
// it. Returns the count (0 at the item's end or the file's end), or -1 for a
// position past the item, a negative argument or a failed seek.
int32_t upk_read_item(UpkArchive* archive, const UpkItem* item, int32_t position,
                      void* buffer, int32_t capacity);
