#include "progressui/read_strings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/holders.h"
#include "updatebase/errors.h"
#include "updatebase/next_token.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void copy_value(char* slot, const char* value) {
  size_t n = strnlen(value, kStringSlot - 1);
  memcpy(slot, value, n);
  slot[n] = '\0';
}

// The whole file plus a NUL, or a UERR_ code in `error`.
ScopedMalloc<char> load_file(const char* path, int* error) {
  ScopedFile file(fopen(path, "r"));
  if (!file) {
    *error = UERR_READ;
    return {};
  }
  if (fseek(file.get(), 0, SEEK_END) != 0) {
    *error = UERR_READ;
    return {};
  }
  long size = ftell(file.get());
  if (size <= 0) {
    *error = UERR_READ;
    return {};
  }
  // ftell cannot report more than LONG_MAX, so size + 1 fits a size_t on
  // both targets and the allocation cannot wrap.
  static_assert(sizeof(size_t) >= sizeof(long));
  size_t length = static_cast<size_t>(size);
  ScopedMalloc<char> buffer(static_cast<char*>(malloc(length + 1)));
  if (!buffer) {
    *error = UERR_STRINGS_MEM;
    return {};
  }
  if (fseek(file.get(), 0, SEEK_SET) != 0 ||
      fread(buffer.get(), 1, length, file.get()) != length) {
    *error = UERR_READ;
    return {};
  }
  buffer.get()[length] = '\0';
  *error = 0;
  return buffer;
}

// A line that starts with "[" (after the leading blanks). It always ends
// the current section; true if it names `section` and is well formed: a
// non-empty name, a "]" and nothing but blanks after it.
bool header_enters(char* line, const char* section) {
  char* close = strchr(line + 1, ']');
  if (close == nullptr || close == line + 1) return false;
  for (const char* rest = close + 1; *rest != '\0'; ++rest) {
    if (!is_blank(*rest)) return false;
  }
  size_t name_length = static_cast<size_t>(close - (line + 1));
  return strlen(section) == name_length &&
         memcmp(line + 1, section, name_length) == 0;
}

// Position of `key` among the first `key_count` entries of `keys`, or -1.
int find_key(const char* keys, int key_count, const char* key) {
  int index = 0;
  for (const char* k = keys; *k != '\0' && index < key_count;
       k += strlen(k) + 1, ++index) {
    if (strcmp(k, key) == 0) return index;
  }
  return -1;
}

}  // namespace

int read_ini_strings(const char* path, const char* keys, int key_count,
                     char (*results)[kStringSlot], const char* section) {
  if (section == nullptr) section = "Strings";

  int error = 0;
  ScopedMalloc<char> text = load_file(path, &error);
  if (!text) return error;

  // Keys are counted once however often they are given: a repeated key
  // must neither stand in for a missing one nor fail a complete file.
  size_t slots = key_count > 0 ? static_cast<size_t>(key_count) : 1;
  ScopedMalloc<bool> seen(
      static_cast<bool*>(calloc(slots, sizeof(bool))));
  if (!seen) return UERR_STRINGS_MEM;
  int assigned = 0;
  bool in_section = false;
  char* cursor = text.get();
  while (char* line = next_token("\r\n", &cursor)) {
    // Only the first column makes a comment; an indented ";" is text.
    if (line[0] == ';' || line[0] == '#') continue;
    while (is_blank(*line)) ++line;
    if (*line == '\0') continue;

    if (*line == '[') {
      in_section = header_enters(line, section);
      continue;
    }
    if (!in_section) continue;

    char* equals = strchr(line, '=');
    if (equals == nullptr) continue;
    // Blanks around "=" belong to the key and the value: "Title =" is not
    // the key "Title".
    *equals = '\0';
    int index = find_key(keys, key_count, line);
    if (index < 0) continue;
    copy_value(results[index], equals + 1);
    if (!seen.get()[index]) {
      seen.get()[index] = true;
      ++assigned;
    }
  }
  return assigned == key_count ? 0 : UERR_PARSE;
}

int read_window_strings(const char* path, StringTable* strings) {
  char slots[2][kStringSlot] = {};
  int result = read_ini_strings(path, "Title\0Info\0", 2, slots, "Strings");
  copy_value(strings->title, slots[0]);
  copy_value(strings->info, slots[1]);
  return result;
}
