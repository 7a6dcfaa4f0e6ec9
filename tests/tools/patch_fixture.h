// Applies a patch with the updater's own code, as the updater would.
#pragma once

#include <stdio.h>

#include "tests/archive/archive_fixture.h"
#include "updatebase/errors.h"
#include "updater/patch.h"

// The patched bytes; the result code of reading and applying goes to *rv.
inline Bytes apply(const ScratchDir& dir, const Bytes& old_data, const Bytes& patch, int* rv) {
  const std::string patch_path = dir / "patch";
  const std::string out_path = dir / "out";
  *rv = -1;
  if (!write_file(patch_path, patch)) {
    return {};
  }
  FILE* in = fopen(patch_path.c_str(), "rb");
  FILE* out = fopen(out_path.c_str(), "wb");
  if (in != nullptr && out != nullptr) {
    PatchHeader header;
    *rv = read_patch_header(in, &header);
    if (*rv == UERR_OK) {
      *rv = apply_patch(&header, in, old_data.data(), out);
    }
  }
  if (in != nullptr) {
    fclose(in);
  }
  if (out != nullptr) {
    fclose(out);
  }
  return read_file(out_path);
}
