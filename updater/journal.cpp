#include "updater/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updatebase/durable.h"
#include "updatebase/errors.h"
#include "updatebase/path_buffer.h"
#include "updatebase/status.h"
#include "updatebase/stream_io.h"
#include "updatebase/update_log.h"
#include "updater/file_helpers.h"
#include "updater/run_state.h"
#include "updater/tree_paths.h"

// 'F': a file the update changes; 'M': a directory it makes; 'R': a
// directory it removes once it has succeeded.
struct UpdateJournal::Entry {
  char kind;
  bool existed;
  bool backed_up;
  dev_t dev;
  ino_t ino;
  char* path;
};

namespace {

// "<patch directory>/update.journal": beside the status, outside the tree.
struct JournalPath {
  char text[kMaxPath];
  bool ok;
  JournalPath() { ok = format_path(text, "%s/update.journal", patch_directory()); }
};

constexpr const char kHeader[] = "ORR-JOURNAL 1 ";
// A journal bigger than this is no journal of ours.
constexpr size_t kMaxJournal = 256u << 20;

bool same_file(const char* path, dev_t dev, ino_t ino) {
  struct stat st;
  return lstat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool backup_path(char (&backup)[kMaxPath], const char* path) {
  return format_path(backup, "%s.orr-backup", path);
}

// Whatever the run left at a path that was free: a file, a link, or a
// directory it made (empty by now, as its contents come earlier in the
// undo order).
void remove_added(const char* path) {
  if (!present(path)) return;
  LOG("journal: removing %s", path);
  ensure_remove(path);
}

// Puts the old file back from its backup, over whatever took its place.
bool restore_old(const char* path, dev_t dev, ino_t ino) {
  if (same_file(path, dev, ino)) return true;
  char backup[kMaxPath];
  if (!backup_path(backup, path) || !same_file(backup, dev, ino)) {
    LOG("journal: the old file of %s is neither in place nor in its backup", path);
    return false;
  }
  LOG("journal: restoring %s", path);
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && rmdir(path) != 0) {
    LOG_ERRNO("journal: failed to remove the directory in the way: %s, err: %d", path);
    return false;
  }
  if (rename(backup, path) != 0) {
    LOG_ERRNO("journal: failed to restore %s, err: %d", path);
    return false;
  }
  return true;
}

void drop_backup(const char* path, dev_t dev, ino_t ino) {
  char backup[kMaxPath];
  if (backup_path(backup, path) && same_file(backup, dev, ino)) ensure_remove(backup);
}

}  // namespace

UpdateJournal& UpdateJournal::Instance() {
  static UpdateJournal journal;
  return journal;
}

UpdateJournal::~UpdateJournal() { Clear(); }

void UpdateJournal::Clear() {
  for (int i = 0; i < count_; i++) free(entries_[i].path);
  free(entries_);
  entries_ = nullptr;
  count_ = capacity_ = 0;
  active_ = false;
  keep_ = false;
}

void UpdateJournal::Begin(const char* update_id) {
  Clear();
  snprintf(update_id_, sizeof update_id_, "%s", update_id);
}

UpdateJournal::Entry* UpdateJournal::Find(const char* path, char kind) const {
  for (int i = 0; i < count_; i++) {
    if (entries_[i].kind == kind && strcmp(entries_[i].path, path) == 0) return &entries_[i];
  }
  return nullptr;
}

bool UpdateJournal::Append(char kind, const char* path, bool existed, dev_t dev, ino_t ino) {
  if (count_ == capacity_) {
    const int capacity = capacity_ ? capacity_ * 2 : 64;
    void* grown = realloc(entries_, sizeof(Entry) * static_cast<size_t>(capacity));
    if (!grown) return false;
    entries_ = static_cast<Entry*>(grown);
    capacity_ = capacity;
  }
  char* copy = strdup(path);
  if (!copy) return false;
  entries_[count_++] = Entry{kind, existed, false, dev, ino, copy};
  return true;
}

void UpdateJournal::PlanFile(const char* path) {
  if (Find(path, 'F')) return;
  struct stat st;
  const bool existed = lstat(path, &st) == 0;
  if (!Append('F', path, existed, existed ? st.st_dev : 0, existed ? st.st_ino : 0)) active_ = false;
}

void UpdateJournal::PlanParents(const char* path) {
  char prefix[kMaxPath];
  if (!format_path(prefix, "%s", path)) return;
  for (char* slash = strchr(prefix, '/'); slash; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    if (prefix[0] && !present(prefix) && !Find(prefix, 'M')) Append('M', prefix, false, 0, 0);
    *slash = '/';
  }
}

void UpdateJournal::PlanRemoveDir(const char* dir) {
  if (!Find(dir, 'R')) Append('R', dir, false, 0, 0);
}

int UpdateJournal::Write() {
  const JournalPath journal;
  const char* const file = journal.text;
  if (!journal.ok) return UERR_WRITE;
  unlink(file);
  const int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    LOG_ERRNO("journal: failed to create %s, err: %d", file);
    return UERR_WRITE;
  }
  FILE* out = fdopen(fd, "w");
  if (!out) {
    close(fd);
    return UERR_WRITE;
  }
  const char* tree = run_state().apply_to_dir;
  bool ok = fprintf(out, "%s%s\nA 0 0 0 %zu %s\n", kHeader, update_id_, strlen(tree), tree) > 0;
  for (int i = 0; i < count_ && ok; i++) {
    const Entry& e = entries_[i];
    ok = fprintf(out, "%c %d %" PRIu64 " %" PRIu64 " %zu %s\n", e.kind, e.existed ? 1 : 0,
                 static_cast<uint64_t>(e.dev), static_cast<uint64_t>(e.ino), strlen(e.path),
                 e.path) > 0;
  }
  ok = ok && fputs("P\n", out) >= 0 && fflush(out) == 0 && fsync(fd) == 0;
  ok = fclose(out) == 0 && ok;
  // The plan must be on disk before the first change it describes.
  ok = ok && sync_parent_dir(file);
  if (!ok) {
    LOG_ERRNO("journal: failed to write %s, err: %d", file);
    unlink(file);
    return UERR_WRITE;
  }
  active_ = true;
  return 0;
}

int UpdateJournal::Commit() {
  const JournalPath journal;
  const char* const file = journal.text;
  const int fd = open(file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  FILE* out = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!out && fd >= 0) close(fd);
  // What each planned path holds now, so that a later run of the same update
  // can tell that it is complete.
  bool ok = out != nullptr;
  for (int i = 0; i < count_ && ok; i++) {
    const Entry& e = entries_[i];
    if (e.kind != 'F') continue;
    struct stat st;
    const bool there = lstat(e.path, &st) == 0;
    ok = fprintf(out, "N %d %" PRIu64 " %" PRIu64 " %zu %s\n", there ? 1 : 0,
                 static_cast<uint64_t>(there ? st.st_dev : 0),
                 static_cast<uint64_t>(there ? st.st_ino : 0), strlen(e.path), e.path) > 0;
  }
  ok = ok && fputs("K\n", out) >= 0 && fflush(out) == 0 && fsync(fileno(out)) == 0;
  if (out && fclose(out) != 0) ok = false;
  if (!ok) {
    LOG_ERRNO("journal: failed to commit %s, err: %d", file);
    return UERR_WRITE;
  }
  keep_ = true;
  return 0;
}

void UpdateJournal::Finished() {
  // Not flushed: without it a later run only repeats the clean-up.
  const JournalPath journal;
  const int fd = journal.ok ? open(journal.text, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (fd < 0) return;
  if (write(fd, "D\n", 2) != 2) LOG("journal: failed to note the clean-up as done");
  close(fd);
}

bool UpdateJournal::BackedUp(const char* path) const {
  const Entry* e = Find(path, 'F');
  return e && e->backed_up;
}

void UpdateJournal::NoteBackup(const char* path) {
  if (Entry* e = Find(path, 'F')) e->backed_up = true;
}

// Undoes in the reverse order of the plan: what was made inside a directory
// goes before the directory, and a file replaced by a directory comes back
// once that directory is gone.
static bool roll_back(const UpdateJournal::Entry* entries, int count);

void UpdateJournal::RollBack() {
  // What could not be put back stays in the journal for the next run.
  if (active_ && !roll_back(entries_, count_)) keep_ = true;
}

void UpdateJournal::Close() {
  if (active_ && !keep_) Discard();
  Clear();
}

void UpdateJournal::Discard() {
  const JournalPath journal;
  if (journal.ok && unlink(journal.text) == 0) sync_parent_dir(journal.text);
  Clear();
}

static bool roll_back(const UpdateJournal::Entry* entries, int count) {
  bool ok = true;
  for (int i = count - 1; i >= 0; i--) {
    const UpdateJournal::Entry& e = entries[i];
    if (e.kind == 'F' && e.existed) {
      ok = restore_old(e.path, e.dev, e.ino) && ok;
    } else if (e.kind == 'F') {
      remove_added(e.path);
    } else if (e.kind == 'M') {
      struct stat st;
      if (lstat(e.path, &st) == 0 && S_ISDIR(st.st_mode) && rmdir(e.path) != 0) {
        LOG_ERRNO("journal: failed to remove the directory %s, err: %d", e.path);
      }
    }
  }
  return ok;
}

// After the commit record: the new files are all in place, only the backups
// and the directories to remove are left.
static void roll_forward(const UpdateJournal::Entry* entries, int count) {
  for (int i = 0; i < count; i++) {
    const UpdateJournal::Entry& e = entries[i];
    if (e.kind == 'F' && e.existed) drop_backup(e.path, e.dev, e.ino);
  }
  for (int i = count - 1; i >= 0; i--) {
    const UpdateJournal::Entry& e = entries[i];
    if (e.kind == 'R' && present(e.path)) rmdir(e.path);
  }
}

// Whether every path of a committed plan still holds what the update left
// there: then the update is complete, and running it again would only fail.
static bool tree_is_new(const UpdateJournal::Entry* entries, int count) {
  bool any = false;
  for (int i = 0; i < count; i++) {
    const UpdateJournal::Entry& e = entries[i];
    if (e.kind != 'N') continue;
    any = true;
    struct stat st;
    const bool there = lstat(e.path, &st) == 0;
    if (there != e.existed) return false;
    if (there && (st.st_dev != e.dev || st.st_ino != e.ino)) return false;
  }
  return any;
}

// Reads one record; false at the end, or at a record a crash cut short.
static bool read_record(char** cursor, const char* end, UpdateJournal::Entry* e) {
  char kind = 0;
  int existed = 0;
  uint64_t dev = 0, ino = 0;
  size_t length = 0;
  int used = 0;
  const char* line_end = static_cast<const char*>(memchr(*cursor, '\n', end - *cursor));
  if (!line_end) return false;
  if (sscanf(*cursor, "%c %d %" SCNu64 " %" SCNu64 " %zu %n", &kind, &existed, &dev, &ino, &length,
             &used) != 5 ||
      used <= 0) {
    return false;
  }
  char* path = *cursor + used;
  // The length decides where the path ends, whatever bytes it holds.
  if (length >= static_cast<size_t>(end - path) || path[length] != '\n' || length == 0) {
    return false;
  }
  path[length] = '\0';
  *e = UpdateJournal::Entry{kind, existed != 0, false, static_cast<dev_t>(dev),
                            static_cast<ino_t>(ino), path};
  *cursor = path + length + 1;
  return kind == 'F' || kind == 'M' || kind == 'R' || kind == 'A' || kind == 'N';
}

int UpdateJournal::Recover(const char* update_id, bool* done) {
  *done = false;
  const JournalPath journal;
  const char* const file = journal.text;
  struct stat st;
  if (!journal.ok || lstat(file, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxJournal) {
    LOG("journal: %s is not a journal; removing it", file);
    ensure_remove(file);
    return 0;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  char* text = static_cast<char*>(malloc(size + 1));
  if (!text) return UERR_MEM;
  FILE* in = nullptr;
  const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) in = fdopen(fd, "rb");
  const bool read = in && read_exactly(in, text, size);
  if (in) {
    fclose(in);
  } else if (fd >= 0) {
    close(fd);
  }
  if (!read) {
    free(text);
    LOG("journal: failed to read %s", file);
    return UERR_READ;
  }
  text[size] = '\0';

  // Records up to the end of the plan, then perhaps the commit.
  const char* end = text + size;
  char* cursor = text;
  bool planned = false, committed = false, finished = false;
  Entry* entries = nullptr;
  int count = 0;
  char* header_end = static_cast<char*>(memchr(text, '\n', size));
  if (header_end && size >= sizeof kHeader - 1 && memcmp(text, kHeader, sizeof kHeader - 1) == 0) {
    *header_end = '\0';
    const bool same_update = strcmp(text + sizeof kHeader - 1, update_id) == 0;
    cursor = header_end + 1;
    const size_t most = size / 8 + 1;
    entries = static_cast<Entry*>(calloc(most, sizeof(Entry)));
    if (!entries) {
      free(text);
      return UERR_MEM;
    }
    // The plan's records, "P", the new files' records, "K", "D".
    while (static_cast<size_t>(count) < most && cursor < end) {
      const char mark = cursor[0];
      if (end - cursor >= 2 && cursor[1] == '\n' && (mark == 'P' || mark == 'K' || mark == 'D')) {
        if (mark == 'P') planned = true;
        if (mark == 'K' && planned) committed = true;
        if (mark == 'D' && committed) finished = true;
        cursor += 2;
        continue;
      }
      if (!read_record(&cursor, end, &entries[count])) break;
      // New files are recorded only between the plan and the commit.
      if ((entries[count].kind == 'N') != (planned && !committed)) break;
      count++;
    }
    *done = committed && same_update && tree_is_new(entries, count);
  }

  // The paths are relative to the tree the journal was written for; another
  // tree's journal is left for that tree's next run.
  if (count == 0 || entries[0].kind != 'A' ||
      strcmp(entries[0].path, run_state().apply_to_dir) != 0) {
    LOG("journal: %s belongs to another tree; left alone", file);
    free(entries);
    free(text);
    return 0;
  }

  int rv = 0;
  bool keep = false;
  if (run_state().staged_update) {
    // The staged copy was removed and is made anew: nothing to undo there.
    LOG("journal: the staged copy is made anew; its journal is dropped");
  } else if (!planned) {
    // The plan was never complete, so nothing was changed after it.
    LOG("journal: an interrupted update had changed nothing yet");
  } else if (committed) {
    if (!finished) {
      LOG("journal: completing an update that had committed");
      roll_forward(entries, count);
    }
    // It still tells the next run that this update is done.
    keep = *done;
  } else {
    LOG("journal: rolling back an interrupted update");
    if (!roll_back(entries, count)) rv = UERR_READ;
  }
  free(entries);
  free(text);
  if (rv == 0 && !keep) {
    unlink(file);
    sync_parent_dir(file);
  }
  return rv;
}
