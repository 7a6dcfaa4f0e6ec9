// OBDIFF10 binary patches: a 32-byte big-endian header, then the control,
// diff and extra blocks. Each 12-byte control entry adds `add` diff bytes to
// as many source bytes, copies `copy` extra bytes, then moves the source
// position by a signed `seek`.
#pragma once

#include <stdint.h>
#include <stdio.h>

// The header in host byte order, fields in file order.
struct PatchHeader {
  char tag[8];  // "OBDIFF10", no terminator
  uint32_t source_length;
  uint32_t source_crc;  // crc32_bzip2 of the source
  uint32_t destination_length;  // a size hint only; the entries decide
  uint32_t control_length;
  uint32_t diff_length;
  uint32_t extra_length;
};
static_assert(sizeof(PatchHeader) == 32, "PatchHeader mirrors the 32 header bytes");

// Reads the header from `patch` (positioned at its start) and checks the tag
// and that the three blocks exactly fill the rest of the file.
// 0, UERR_READ or UERR_PATCH_FORMAT. Logs nothing.
int read_patch_header(FILE* patch, PatchHeader* header);

// Writes the patched bytes to `out`. `patch` is positioned right after the
// header; `source` holds exactly header->source_length bytes and is only
// read. 0, UERR_PATCH_MEM, UERR_READ, UERR_PATCH_FORMAT or UERR_PATCH_WRITE;
// after a failure `out` may hold part of the result.
int apply_patch(const PatchHeader* header, FILE* patch, const unsigned char* source, FILE* out);
