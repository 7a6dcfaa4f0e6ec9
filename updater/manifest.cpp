#include "updater/manifest.h"

#include <string.h>

#include "updatebase/next_token.h"
#include "updatebase/update_log.h"
#include "updater/file_actions.h"
#include "updater/manifest_text.h"
#include "updater/patch_actions.h"
#include "updater/precomplete.h"

namespace {

template <typename T>
Action* make_action() {
  return new T;
}

struct TokenAction {
  const char* token;
  Action* (*make)();
};

constexpr TokenAction kTokenActions[] = {
    {"remove", make_action<RemoveFileAction>},
    {"rmdir", make_action<RemoveDirAction>},
    {"add", make_action<AddAction>},
    {"add-if", make_action<AddIfAction>},
    {"add-if-not", make_action<AddIfNotAction>},
    {"patch", make_action<PatchAction>},
    {"patch-if", make_action<PatchIfAction>},
};

// The "type" line, first in the manifest: a complete update starts with the
// removals of the installation's precomplete list.
int parse_type(char* line, ActionList* list) {
  const char* type = next_token("\"", &line);
  // Without a type the manifest cannot say whether the precomplete removals
  // are wanted; guessing either way could remove or keep the wrong files,
  // so it is refused like any malformed line.
  if (!type) {
    LOG("DoUpdate: update type not found in manifest");
    return UERR_PARSE;
  }
  LOG("UPDATE TYPE %s", type);
  return strcmp(type, "complete") == 0 ? AddPreCompleteActions(list) : 0;
}

// An "rmrfdir" line: removals of everything below the directory.
int parse_rmrfdir(char* line, ActionList* list) {
  const char* dir = next_token("\"", &line);
  if (!dir || dir[strlen(dir) - 1] != '/') return UERR_PARSE;
  return add_dir_entries(dir, list);
}

}  // namespace

Action* NewActionForToken(const char* token) {
  for (const TokenAction& entry : kTokenActions) {
    if (strcmp(token, entry.token) == 0) return entry.make();
  }
  return nullptr;
}

int ParseManifest(char* text, ActionList* list) {
  auto add_line = [list](char* token, char* line, bool first) -> int {
    if (first && strcmp(token, "type") == 0) return parse_type(line, list);
    if (strcmp(token, "rmrfdir") == 0) return parse_rmrfdir(line, list);
    Action* action = NewActionForToken(token);
    if (!action) {
      LOG("DoUpdate: unknown token: %s", token);
      return UERR_PARSE;
    }
    return list->ParseAndAppend(action, line);
  };
  return for_each_manifest_line(text, "DoUpdate", add_line);
}
