// Extraction of archive items into a memory stream. The oracle is libbz2's
// one-shot decoder over the same item bytes: extraction succeeds exactly
// when that decoder finds a complete stream, and then writes the same bytes.
#include <bzlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "archive/archive_reader.h"
#include "fuzz/fuzz_support.h"
#include "updatebase/errors.h"

namespace {

// Output beyond this fails the write, which keeps decompression bombs from
// exhausting the fuzzer's memory and exercises the write-failure path.
constexpr size_t kOutputCap = 1 << 22;

// The item's bytes as far as the file holds them.
std::vector<char> item_bytes(const UpkItem* item, const uint8_t* data, size_t size) {
  if (item->offset >= size) return {};
  const size_t n = std::min<size_t>(item->length, size - item->offset);
  return std::vector<char>(data + item->offset, data + item->offset + n);
}

void check_extraction(ArchiveReader& reader, const UpkItem* item, const uint8_t* data,
                      size_t size) {
  static std::vector<char> out(kOutputCap);
  FILE* stream = fmemopen(out.data(), out.size(), "w");
  FUZZ_CHECK(stream != nullptr);
  // A fully buffered stream with a small buffer: writes reach the memory
  // (and its cap) as extraction goes, not only at the final flush.
  setvbuf(stream, nullptr, _IOFBF, 4096);
  const int rv = reader.ExtractItemToStream(item->name, stream);
  const long written = ftell(stream);
  fclose(stream);

  std::vector<char> raw = item_bytes(item, data, size);
  static std::vector<char> expected(kOutputCap);
  unsigned expected_size = static_cast<unsigned>(expected.size());
  const int bz = raw.empty() ? BZ_UNEXPECTED_EOF
                             : BZ2_bzBuffToBuffDecompress(expected.data(), &expected_size,
                                                          raw.data(), static_cast<unsigned>(raw.size()), 0, 0);
  if (rv == UERR_OK) {
    FUZZ_CHECK(bz == BZ_OK);
    FUZZ_CHECK(written == static_cast<long>(expected_size));
    FUZZ_CHECK(memcmp(out.data(), expected.data(), expected_size) == 0);
  } else {
    // A stream that decodes completely within the cap must extract; items
    // past the signed 32-bit file positions are refused by design.
    const bool fits = bz == BZ_OK && expected_size < kOutputCap;
    const bool addressable = uint64_t{item->offset} + item->length <= kUpkMaxFilePos;
    FUZZ_CHECK(!(fits && addressable && item->length > 0));
    FUZZ_CHECK(rv == UERR_READ || rv == UERR_BZIP || rv == UERR_ARCHIVE ||
               rv == UERR_EXTRACT_WRITE);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file("upk");
  static ArchiveReader reader;
  file.Fill(data, size);
  if (reader.Open(file.path()) != UERR_OK) return 0;
  // The reader's own archive is private; a second handle lists the items.
  UpkArchive* archive = upk_open(file.path());
  FUZZ_CHECK(archive != nullptr);
  int items = 0;
  for (const UpkItem* head : archive->buckets) {
    for (const UpkItem* item = head; item != nullptr && items < 8; item = item->next) {
      // Only the first item of a name can be extracted by name.
      if (upk_find(archive, item->name) != item) continue;
      ++items;
      check_extraction(reader, item, data, size);
    }
  }
  // A name the archive does not list is a read error (the fuzzer can learn
  // this name and put it in the index, and then it is an item like any other).
  static const char kMissing[] = "\x01 no such item";
  if (upk_find(archive, kMissing) == nullptr) {
    FUZZ_CHECK(reader.ExtractItemToStream(kMissing, stdout) == UERR_READ);
  }
  upk_close(archive);
  reader.Close();
  return 0;
}
