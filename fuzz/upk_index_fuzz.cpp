// The UPK1 index reader on arbitrary files: upk_open must refuse or accept
// without reading outside its buffers, every accepted item must be findable
// by its name in its own bucket, and item reads must return exactly the
// file's bytes inside the item's bounds.
#include <string.h>

#include <algorithm>

#include "archive/upk.h"
#include "fuzz/fuzz_support.h"

namespace {

void check_item_reads(UpkArchive* archive, const UpkItem* item, const uint8_t* data, size_t size) {
  // What the file really holds of the item: the reader may stop at the
  // file's end, never before it.
  size_t available = 0;
  if (item->offset <= kUpkMaxFilePos && item->offset < size) {
    available = std::min<size_t>(item->length, size - item->offset);
  }
  uint8_t buffer[97];  // an odd size, so reads straddle item boundaries
  size_t position = 0;
  while (position <= kUpkMaxFilePos) {
    const int32_t n = upk_read_item(archive, item, static_cast<int32_t>(position), buffer,
                                    sizeof buffer);
    FUZZ_CHECK(n >= 0 || uint64_t{item->offset} + position > kUpkMaxFilePos);
    if (n <= 0) break;
    FUZZ_CHECK(position + static_cast<size_t>(n) <= item->length);
    FUZZ_CHECK(memcmp(buffer, data + item->offset + position, static_cast<size_t>(n)) == 0);
    position += static_cast<size_t>(n);
  }
  if (item->offset + uint64_t{item->length} <= kUpkMaxFilePos) {
    FUZZ_CHECK(position == available);
  }
  // The bounds: the item's end reads nothing, beyond it is refused.
  if (item->length <= kUpkMaxFilePos) {
    FUZZ_CHECK(upk_read_item(archive, item, static_cast<int32_t>(item->length), buffer, 1) == 0);
  }
  if (item->length < kUpkMaxFilePos) {
    FUZZ_CHECK(upk_read_item(archive, item, static_cast<int32_t>(item->length) + 1, buffer, 1) == -1);
  }
  FUZZ_CHECK(upk_read_item(archive, item, -1, buffer, 1) == -1);
  FUZZ_CHECK(upk_read_item(archive, item, 0, buffer, -1) == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file("upk");
  file.Fill(data, size);
  UpkArchive* archive = upk_open(file.path());
  if (archive == nullptr) return 0;

  int items = 0;
  for (int bucket = 0; bucket < kUpkBuckets; ++bucket) {
    for (const UpkItem* item = archive->buckets[bucket]; item != nullptr; item = item->next) {
      FUZZ_CHECK(upk_hash(item->name) == bucket);
      // The first item of a name answers for it; a later duplicate never does.
      const UpkItem* found = upk_find(archive, item->name);
      FUZZ_CHECK(found != nullptr && strcmp(found->name, item->name) == 0);
      bool earlier = found == item;
      for (const UpkItem* p = archive->buckets[bucket]; p != item && !earlier; p = p->next) {
        earlier = p == found;
      }
      FUZZ_CHECK(earlier);
      // Reads are bounded by the input, so a few items are enough per run.
      if (++items <= 16) check_item_reads(archive, item, data, size);
    }
  }
  // Every entry takes at least 13 index bytes (an empty name is one NUL),
  // and the last one found 14 or more left; the index lies inside the file
  // after the magic and its own size word.
  FUZZ_CHECK(size_t(items) * (kUpkEntryFixedSize + 1) + 1 + 8 <= size);
  upk_close(archive);
  return 0;
}
