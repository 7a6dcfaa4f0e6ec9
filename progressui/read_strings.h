// The strings file that labels the progress window: an INI-style text next
// to the updater, "%s.ini" formed from the program path.
#pragma once

#include <stddef.h>

// Size of one value slot; values are cut at kStringSlot - 1 bytes.
constexpr size_t kStringSlot = 600;

struct StringTable {
  char title[kStringSlot];
  char info[kStringSlot];
};

// Reads the values of `keys` from `section` (null means "Strings") of the
// file at `path` into `results`, one slot per key. `keys` is a run of
// NUL-terminated keys ended by an empty one; only the first `key_count` of
// them are looked for. Slots of keys that are not found are left as they
// were. Returns 0 when every key was assigned (a key given twice counts
// twice), UERR_PARSE when the count differs, UERR_READ for a missing,
// unreadable or empty file, UERR_STRINGS_MEM when no buffer can be had.
int read_ini_strings(const char* path, const char* keys, int key_count,
                     char (*results)[kStringSlot], const char* section);

// "Title" and "Info" of the section "Strings". The table is filled (keys not
// found give empty strings) also when the result is not 0.
int read_window_strings(const char* path, StringTable* strings);
