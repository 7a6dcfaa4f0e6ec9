// Patch generation: turns an old and a new file into the control entries,
// diff bytes and extra bytes of an OBDIFF10 patch (see patch_writer.h).
//
// The old file is suffix-sorted; the new file is scanned for the longest
// matches in it, and a match is taken once it beats by enough the bytes that
// the previous alignment already gets right. Each region between matches is
// extended forwards and backwards while more than half of its bytes still
// agree with the old file, so that near-matches (code with shifted addresses)
// become diff bytes that are mostly zero and compress well.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tools/patch_writer.h"

// False with *error when the old file is too large for the suffix sort
// (2 GiB) or the suffix array cannot be built.
bool patch_diff(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                size_t new_size, PatchContents* out, std::string* error);
