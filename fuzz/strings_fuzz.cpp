// The strings file reader on arbitrary files. The first byte picks the keys
// looked for and the section; the rest is the file. Every slot that gets a
// value holds a terminated string of at most 599 bytes that occurs in the
// file on one line; a slot of a key that was not found keeps its old bytes;
// and the result says whether every key was found.
#include <string.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "progressui/read_strings.h"
#include "updatebase/errors.h"

namespace {

constexpr char kKeys[] = "Title\0Info\0 Title\0=\0";
constexpr int kKeyCount = 4;
const char* const kSections[] = {nullptr, "Strings", "", "S p"};
constexpr unsigned char kUntouched = 0xA5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static MemoryFile file("ini");
  const int key_count = data[0] % (kKeyCount + 1);
  const char* section = kSections[(data[0] >> 4) % 4];
  file.Fill(data + 1, size - 1);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  static char slots[kKeyCount + 1][kStringSlot];
  memset(slots, kUntouched, sizeof slots);
  const int rv = read_ini_strings(file.path(), kKeys, key_count, slots, section);

  if (size == 1) FUZZ_CHECK(rv == UERR_READ);
  FUZZ_CHECK(rv == 0 || rv == UERR_PARSE || rv == UERR_READ);
  int found = 0;
  for (int i = 0; i <= kKeyCount; ++i) {
    const void* end = memchr(slots[i], 0, kStringSlot);
    if (end == nullptr) {
      // Never written: still the fill pattern throughout.
      for (size_t j = 0; j < kStringSlot; ++j) FUZZ_CHECK(uint8_t(slots[i][j]) == kUntouched);
      continue;
    }
    FUZZ_CHECK(i < key_count);
    ++found;
    const std::string value(slots[i]);
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(text.find(value) != std::string::npos);
  }
  if (rv != UERR_READ) FUZZ_CHECK((rv == 0) == (found == key_count));

  StringTable table;
  memset(&table, kUntouched, sizeof table);
  read_window_strings(file.path(), &table);
  FUZZ_CHECK(memchr(table.title, 0, kStringSlot) != nullptr);
  FUZZ_CHECK(memchr(table.info, 0, kStringSlot) != nullptr);
  return 0;
}
