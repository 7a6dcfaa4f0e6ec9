// Writes OBDIFF10 binary patches from an explicit list of control entries
// and the diff and extra bytes they consume. The writer checks only what the
// format can hold; whether the entries make sense is the caller's choice, so
// tests can write patches that the applier must refuse.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct PatchControl {
  uint32_t add;   // bytes formed as source + diff
  uint32_t copy;  // bytes taken from the extra block
  int32_t seek;   // source position change after the entry
};

struct PatchContents {
  std::vector<PatchControl> control;
  std::vector<uint8_t> diff;
  std::vector<uint8_t> extra;
};

inline constexpr char kPatchTag[8] = {'O', 'B', 'D', 'I', 'F', 'F', '1', '0'};
inline constexpr size_t kPatchHeaderSize = 32;
inline constexpr size_t kPatchControlSize = 12;

// The patch file's bytes: header (tag, source length and CRC-32/BZIP2,
// destination length = the sum of all add and copy counts, block lengths)
// and blocks.
// False with *error set when a length does not fit the format's 32 bits.
bool patch_build(const uint8_t* source, size_t source_size, const PatchContents& contents,
                 std::vector<uint8_t>* out, std::string* error);

// The patch compressed as one bzip2 stream, the form an update archive
// stores, with each block of the patch starting a new bzip2 block: unlike
// data compress better apart.
bool patch_compress(const std::vector<uint8_t>& patch, std::vector<uint8_t>* out);

// patch_build, written to `path`.
bool patch_write_file(const char* path, const uint8_t* source, size_t source_size,
                      const PatchContents& contents, std::string* error);
