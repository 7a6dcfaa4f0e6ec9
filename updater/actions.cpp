// The action list, the parsing of the file actions' manifest lines, and the
// mapping from manifest tokens to action classes.
#include "updater/actions.h"

#include <stdlib.h>
#include <string.h>

#include "updatebase/next_token.h"
#include "updater/manifest.h"
#include "updater/patch_actions.h"

void ActionList::Append(Action* action) {
  if (tail) {
    tail->next = action;
  } else {
    head = action;
  }
  tail = action;
  count++;
}

int ActionList::ParseAndAppend(Action* action, char* line) {
  const int rv = action->Parse(line);
  if (rv) {
    delete action;
    return rv;
  }
  Append(action);
  return 0;
}

bool ActionList::Keep(char* text) {
  if (texts_count_ == texts_capacity_) {
    const int capacity = texts_capacity_ ? texts_capacity_ * 2 : 16;
    void* grown = realloc(texts_, sizeof(char*) * static_cast<size_t>(capacity));
    if (!grown) {
      free(text);
      return false;
    }
    texts_ = static_cast<char**>(grown);
    texts_capacity_ = capacity;
  }
  texts_[texts_count_++] = text;
  return true;
}

void ActionList::Destroy() {
  Action* action = head;
  while (action) {
    Action* next = action->next;
    delete action;
    action = next;
  }
  head = tail = nullptr;
  count = 0;
  for (int i = 0; i < texts_count_; i++) free(texts_[i]);
  free(texts_);
  texts_ = nullptr;
  texts_count_ = texts_capacity_ = 0;
}

// Steps over the text between two quoted arguments; a line that ends after
// the first argument has none.
static bool skip_separator(char** line) { return next_token("\"", line) != nullptr; }

int RemoveFileAction::Parse(char* line) {
  file = get_valid_path(&line, false);
  return file ? 0 : UERR_PARSE;
}

int RemoveDirAction::Parse(char* line) {
  dir = get_valid_path(&line, true);
  return dir ? 0 : UERR_PARSE;
}

int AddAction::Parse(char* line) {
  file = get_valid_path(&line, false);
  return file ? 0 : UERR_PARSE;
}

int AddIfAction::Parse(char* line) {
  test_file = get_valid_path(&line, false);
  if (!test_file || !skip_separator(&line)) return UERR_PARSE;
  return AddAction::Parse(line);
}

int AddIfNotAction::Parse(char* line) {
  test_file = get_valid_path(&line, false);
  if (!test_file || !skip_separator(&line)) return UERR_PARSE;
  return AddAction::Parse(line);
}

Action* NewActionForToken(const char* token) {
  if (strcmp(token, "remove") == 0) return new RemoveFileAction;
  if (strcmp(token, "rmdir") == 0) return new RemoveDirAction;
  if (strcmp(token, "add") == 0) return new AddAction;
  if (strcmp(token, "add-if") == 0) return new AddIfAction;
  if (strcmp(token, "add-if-not") == 0) return new AddIfNotAction;
  if (strcmp(token, "patch") == 0) return new PatchAction;
  if (strcmp(token, "patch-if") == 0) return new PatchIfAction;
  return nullptr;
}
