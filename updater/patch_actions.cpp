/*
 * Carries out binary patches in passes that share the action's fields: Parse sets the names,
 * Prepare extracts the patch to patch_path, Execute verifies the old file and rewrites it, and
 * Finish settles the backup. Execute finishes its checks of the patch header and the old file
 * before moving anything, so a mismatch leaves the installed file as it was. The conditional
 * variant runs the same passes, with test_file as its switch.
 */
#include "updater/patch_actions.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive_reader.h"
#include "support/holders.h"
#include "updatebase/next_token.h"
#include "updatebase/stream_io.h"
#include "updatebase/update_log.h"
#include "updater/backup.h"
#include "updater/crc.h"
#include "updater/file_helpers.h"
#include "updater/journal.h"
#include "updater/manifest_text.h"
#include "updater/run_state.h"
#include "updater/tree_paths.h"

// Covers an action that stops before Execute's own cleanup; Execute clears both fields, so nothing
// is released twice.
PatchAction::~PatchAction() {
  if (patch_path[0]) unlink(patch_path);
  free(source_data);
}

int PatchAction::Parse(char* line) {
  // Expects "item" "file". The item is looked up in the archive, so it skips the path rules that
  // the target must pass.
  patch_item = next_token("\"", &line);
  if (!patch_item || !skip_separator(&line)) return UERR_PARSE;
  file = get_valid_path(&line, false);
  return file ? 0 : UERR_PARSE;
}

// Only a regular file can be patched: a link would be read through, and a
// pipe or device would block the read. A missing file fails in Execute.
static int check_patch_target(const char* file) {
  const int inside = check_in_tree(file);
  if (inside) return inside;
  struct stat st;
  // lstat describes a link itself, where stat would report the file behind it.
  if (lstat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
    LOG("path present, but not a file: %s", file);
    return UERR_NOT_FILE;
  }
  return 0;
}

int PatchAction::Prepare() {
  LOG("PREPARE PATCH %s", file);
  const int target = check_patch_target(file);
  if (target) return target;
  patch_index = run_state().next_patch_index++;
  if (!format_path(patch_path, "%s/updating/%d.patch", run_state().apply_to_dir, patch_index)) {
    // A cut path could name another file, and the destructor unlinks whatever is stored here.
    patch_path[0] = '\0';
    return UERR_WRITE;
  }
  // With a leftover gone, fopen creates a new file instead of writing through an existing link.
  unlink(patch_path);

  ScopedFile out{fopen(patch_path, "wb")};
  if (!out) return UERR_WRITE;
  const int rv = ArchiveReader::Instance().ExtractItemToStream(patch_item, out.get());
  // Closing flushes the last buffered bytes, so it can fail after a good extraction; an extraction
  // error keeps its own code.
  if (!out.reset() && rv == 0) return UERR_WRITE;
  return rv;
}

int PatchAction::Execute() {
  LOG("EXECUTE PATCH %s", file);

  ScopedFile patch{fopen(patch_path, "rb")};
  if (!patch) return UERR_READ;
  int rv = read_patch_header(patch.get(), &header);
  if (rv) return rv;

  {
    ScopedFile old_file{open_source_file(file)};
    if (!old_file) {
      LOG_ERRNO("unable to open destination file: %s, err: %d", file);
      return UERR_READ;
    }
    rv = LoadSourceFile(this, old_file.get());
  }
  if (rv) {
    LOG("LoadSourceFile failed");
    return rv;
  }

  struct stat st;
  // The mode must be read before backup_create moves the file away, because the new file is
  // created with it.
  if (lstat(file, &st) != 0) {
    LOG_ERRNO("failed to read file status info: %s, err: %d", file);
    return UERR_READ;
  }
  rv = backup_create(file);
  if (rv) return rv;
  // Set only after the move succeeded; Finish passes it on so that backup_finish knows whether
  // Execute got this far.
  backed_up = true;

  ScopedFile out{open_with_mode(file, "wb+", st.st_mode)};
  if (!out) {
    LOG_ERRNO("unable to create new file: %s, err: %d", file);
    return UERR_PATCH_CREATE;
  }
  // With a destination length of 5000 and 4800 bytes of output, the file is first extended to 5000
  // and cut to 4800 below. The result is ignored because the writes report a full disk themselves.
  posix_fallocate(fileno(out.get()), 0, static_cast<off_t>(header.destination_length));

  // The patch stream stands just past the header read above, and LoadSourceFile has proved that
  // source_data holds exactly source_length bytes, as apply_patch requires.
  rv = apply_patch(&header, patch.get(), source_data, out.get());

  patch.reset();
  unlink(patch_path);
  patch_path[0] = '\0';
  free(source_data);
  source_data = nullptr;

  if (rv == 0) {
    // The space reserved from the header's destination length is only a
    // hint; the file must end where the patch's output ends.
    const off_t written = ftello(out.get());
    if (fflush(out.get()) != 0 || written < 0 || ftruncate(fileno(out.get()), written) != 0) {
      rv = UERR_PATCH_WRITE;
    }
  }
  // Output still buffered can fail to reach the disk only now.
  if (!out.reset() && rv == 0) rv = UERR_PATCH_WRITE;
  return rv;
}

int PatchAction::Finish(int status) {
  LOG("FINISH PATCH %s", file);
  return backup_finish(file, status, backed_up);
}

void PatchAction::PlanChanges(UpdateJournal& journal) const { journal.PlanFile(file); }

void PatchIfAction::PlanChanges(UpdateJournal& journal) const {
  // Prepare clears test_file for a skipped patch, so the plan is right only after Prepare has run.
  if (test_file) PatchAction::PlanChanges(journal);
}

int PatchIfAction::Parse(char* line) {
  // Expects "test" "item" "file"; the base class parses what is left after the first argument.
  test_file = get_valid_path(&line, false);
  if (!test_file || !skip_separator(&line)) return UERR_PARSE;
  return PatchAction::Parse(line);
}

int PatchIfAction::Prepare() {
  const int inside = check_in_tree(test_file);
  if (inside) return inside;
  if (!exists(test_file)) {
    // A missing test file is no error: the null makes the later passes return 0, and no patch is
    // extracted or numbered.
    test_file = nullptr;
    return 0;
  }
  return PatchAction::Prepare();
}

int PatchIfAction::Execute() { return test_file ? PatchAction::Execute() : 0; }

int PatchIfAction::Finish(int status) { return test_file ? PatchAction::Finish(status) : 0; }

int LoadSourceFile(PatchAction* action, FILE* fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) {
    LOG_ERRNO("LoadSourceFile: unable to stat destination file: %s, err: %d", action->file);
    return UERR_READ;
  }
  const uint32_t expected = action->header.source_length;
  // Compared in 64 bits: a file of 4294967306 bytes cut to 32 bits would pass for one of 10.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != expected) {
    LOG("LoadSourceFile: destination file size %d does not match expected size %d",
        static_cast<int>(st.st_size), static_cast<int>(expected));
    return UERR_SOURCE_SIZE;
  }

  // The size now fits in 32 bits, hence in size_t on every target.
  const size_t size = expected;
  free(action->source_data);
  // An empty source still gets one byte, so null can only mean that memory ran out.
  action->source_data = static_cast<unsigned char*>(malloc(size ? size : 1));
  if (!action->source_data) return UERR_MEM;

  if (!read_exactly(fp, action->source_data, size)) {
    LOG("LoadSourceFile: error reading destination file: %s", action->file);
    return UERR_READ;
  }

  const uint32_t crc = crc32_bzip2(action->source_data, size);
  // A file of the right size may still have other contents. On a mismatch the buffer stays with
  // the action, whose destructor frees it.
  if (crc != action->header.source_crc) {
    LOG("LoadSourceFile: destination file crc %d does not match expected crc %d",
        static_cast<int32_t>(crc), static_cast<int32_t>(action->header.source_crc));
    return UERR_SOURCE_CRC;
  }
  return 0;
}
