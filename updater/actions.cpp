/*
 * Links actions at the tail, so they run in the order they were appended, and collects their texts
 * in a growing array. Destroy frees the actions before the texts they point into.
 */
#include "updater/actions.h"

#include <stdlib.h>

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
    // Grows 16, 32, 64; if realloc fails, the old array stays valid and owned.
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
  // The reset lets the destructor run after an explicit Destroy without freeing twice.
  head = tail = nullptr;
  count = 0;
  for (int i = 0; i < texts_count_; i++) free(texts_[i]);
  free(texts_);
  texts_ = nullptr;
  texts_count_ = texts_capacity_ = 0;
}
