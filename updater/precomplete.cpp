#include "updater/precomplete.h"

#include <errno.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "updatebase/path_buffer.h"
#include "updatebase/update_log.h"
#include "updater/file_actions.h"
#include "updater/manifest_text.h"
#include "updater/run_state.h"
#include "updater/tree_paths.h"

namespace {

// Quotes `path`, keeps the quoted text alive in the list and parses it into
// a new action of type T, which is appended.
template <typename T>
int append_removal(const char* path, ActionList* list) {
  char* quoted = quote_path(path);
  if (!quoted || !list->Keep(quoted)) return UERR_PATH_MEM;
  return list->ParseAndAppend(new T, quoted);
}

// The walk's path of an entry, refusing one that would have to be cut (a
// shorter path names another file).
bool entry_path(char (&buffer)[kMaxPath], const char* format, const char* path) {
  if (format_path(buffer, format, path)) return true;
  LOG("add_dir_entries: path too long: %s", path);
  return false;
}

}  // namespace

char* quote_path(const char* path) {
  const size_t length = strlen(path);
  char* quoted = static_cast<char*>(malloc(length + 3));
  if (!quoted) return nullptr;
  quoted[0] = '"';
  memcpy(quoted + 1, path, length);
  quoted[length + 1] = '"';
  quoted[length + 2] = '\0';
  return quoted;
}

int AddPreCompleteActions(ActionList* list) {
  if (run_state().os_update) return 0;

  char* text = GetManifestContents("precomplete");
  if (!text) {
    LOG("AddPreCompleteActions: error getting contents of precomplete manifest");
    return 0;
  }
  if (!list->Keep(text)) return UERR_MEM;

  auto add_removal = [list](char* token, char* line, bool) -> int {
    Action* action;
    if (strcmp(token, "remove") == 0) {
      action = new RemoveFileAction;
    } else if (strcmp(token, "rmdir") == 0) {
      action = new RemoveDirAction;
    } else if (strcmp(token, "remove-cc") == 0) {
      return 0;
    } else {
      LOG("AddPreCompleteActions: unknown token: %s", token);
      return UERR_PARSE;
    }
    return list->ParseAndAppend(action, line);
  };
  return for_each_manifest_line(text, "AddPreCompleteActions", add_removal);
}

// The walk's callback has no argument of its own; one walk runs at a time,
// on the worker thread.
struct DirWalk {
  ActionList* list;
  int rv;
};
static thread_local DirWalk* current_walk;

static int add_dir_entry(const char* entry, const struct stat* st, int kind, FTW*) {
  char path[kMaxPath];
  int rv = 0;
  switch (kind) {
    case FTW_F:
      if (!S_ISREG(st->st_mode)) LOG("add_dir_entries: found a non-standard file: %s", entry);
      rv = entry_path(path, "%s", entry) ? append_removal<RemoveFileAction>(path, current_walk->list)
                                         : UERR_PARSE;
      break;
    case FTW_SL:
    case FTW_SLN:
      LOG("add_dir_entries: found a non-standard file: %s", entry);
      rv = entry_path(path, "%s", entry) ? append_removal<RemoveFileAction>(path, current_walk->list)
                                         : UERR_PARSE;
      break;
    case FTW_DP:
      rv = entry_path(path, "%s/", entry) ? append_removal<RemoveDirAction>(path, current_walk->list)
                                          : UERR_PARSE;
      break;
    default:
      // A directory that cannot be read, or an entry that cannot be queried.
      if (errno == ENOENT) break;
      LOG("add_dir_entries: fts_read() error: %s, err: %d", entry, errno);
      rv = UERR_DIR_WALK;
      break;
  }
  current_walk->rv = rv;
  return rv;
}

int add_dir_entries(const char* dir_path, ActionList* list) {
  char root[kMaxPath];
  // A cut path would walk some other directory.
  if (!entry_path(root, "%s", dir_path)) return UERR_PARSE;
  root[strlen(root) - 1] = '\0';
  // The walk does not follow links below its root, but it would reach the
  // root through one.
  const int inside = check_in_tree(root);
  if (inside) return inside;

  // Contents before their directory, links not followed, no other file
  // system entered, the working directory left alone. (The walk reads
  // directories with 64-bit offsets, which some 32-bit fts builds cannot:
  // they end a directory early without saying so.)
  DirWalk walk{list, 0};
  current_walk = &walk;
  errno = 0;
  const int walked = nftw(root, add_dir_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  current_walk = nullptr;
  if (walk.rv) return walk.rv;
  if (walked != 0) {
    // Nothing to remove where there is nothing.
    if (errno == ENOENT) return 0;
    LOG("add_dir_entries: fts_read() error: %s, err: %d", root, errno);
    return UERR_DIR_WALK;
  }
  return 0;
}
