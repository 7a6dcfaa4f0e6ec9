// obdiff: makes an OBDIFF10 patch from two files, or applies one with the
// updater's own patch code.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/holders.h"
#include "tools/patch_diff.h"
#include "tools/patch_writer.h"
#include "tools/tool_files.h"
#include "updatebase/errors.h"
#include "updater/crc.h"
#include "updater/patch.h"

namespace {

// Makes a patch or applies one, depending on the form of the command line that main recognises.
// Both paths read their inputs first, write to the temporary path of a TempOutput, and commit it
// to the requested name as the last step. Errors go through fail, whose status 1 stays distinct
// from the 2 for wrong arguments.
const char kUsage[] =
    "usage: obdiff OLD NEW PATCH          writes PATCH, which turns OLD into NEW\n"
    "       obdiff --apply OLD PATCH NEW  writes NEW from OLD and PATCH\n"
    "  The output must not exist yet.\n";

int fail(const std::string& message) {
  fprintf(stderr, "obdiff: %s\n", message.c_str());
  return 1;
}

int make_patch(const char* old_path, const char* new_path, const char* patch_path) {
  std::string error;
  std::vector<uint8_t> old_bytes, new_bytes;
  if (!read_whole_file(old_path, &old_bytes, &error) ||
      !read_whole_file(new_path, &new_bytes, &error)) {
    return fail(error);
  }
  PatchContents contents;
  // The diff is finished before the output is created, so a failure here has nothing to clean up.
  if (!patch_diff(old_bytes.data(), old_bytes.size(), new_bytes.data(), new_bytes.size(),
                  &contents, &error)) {
    return fail(std::string(old_path) + ": " + error);
  }
  TempOutput out(patch_path, TempOutput::kFile);
  if (!out.Create(&error)) {
    return fail(error);
  }
  if (!patch_write_file(out.path().c_str(), old_bytes.data(), old_bytes.size(), contents, &error)) {
    return fail(std::string(patch_path) + ": " + error);
  }
  return out.Commit(&error) ? 0 : fail(error);
}

int apply(const char* old_path, const char* patch_path, const char* new_path) {
  std::string error;
  std::vector<uint8_t> old_bytes;
  if (!read_whole_file(old_path, &old_bytes, &error)) {
    return fail(error);
  }
  ScopedFile patch{fopen(patch_path, "rb")};
  if (!patch) {
    return fail(std::string(patch_path) + ": " + strerror(errno));
  }
  PatchHeader header;
  int rv = read_patch_header(patch.get(), &header);
  if (rv != UERR_OK) {
    return fail(std::string(patch_path) + ": not a valid patch, error " + std::to_string(rv));
  }
  // apply_patch gets the old bytes without their length, so the header's length must match the
  // buffer before it runs. The cheaper length test comes first and spares the checksum on a
  // mismatch.
  if (header.source_length != old_bytes.size() ||
      header.source_crc != crc32_bzip2(old_bytes.data(), old_bytes.size())) {
    return fail(std::string(old_path) + ": not the file this patch was made for");
  }
  TempOutput out(new_path, TempOutput::kFile);
  if (!out.Create(&error)) {
    return fail(error);
  }
  ScopedFile result{fopen(out.path().c_str(), "wb")};
  if (!result) {
    return fail(std::string(new_path) + ": " + strerror(errno));
  }
  rv = apply_patch(&header, patch.get(), old_bytes.data(), result.get());
  if (rv != UERR_OK) {
    return fail(std::string(patch_path) + ": cannot be applied, error " + std::to_string(rv));
  }
  // Buffered data may reach the disk only at the close, so a full disk can first show here.
  // Closing must therefore succeed before Commit gives the file its final name.
  if (!result.reset()) {
    return fail(std::string(new_path) + ": " + strerror(errno));
  }
  return out.Commit(&error) ? 0 : fail(error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 5 && strcmp(argv[1], "--apply") == 0) {
    return apply(argv[2], argv[3], argv[4]);
  }
  // The dash test keeps an incomplete "--apply OLD PATCH", which also has argc 4, from being read
  // as three file names. An old file named "-x" can be given as "./-x".
  if (argc == 4 && argv[1][0] != '-') {
    return make_patch(argv[1], argv[2], argv[3]);
  }
  fprintf(stderr, "obdiff: wrong arguments (see obdiff --help)\n");
  return 2;
}
