// One manifest action and the list that owns a manifest's actions. Each
// action goes through Parse (its manifest line), then Prepare (checks only),
// Execute (changes files, keeping a "%s.orr-backup" of whatever it replaces
// or removes) and Finish (commits by deleting the backup, or restores it when
// the update failed). The actions themselves are in file_actions.h and
// patch_actions.h; manifest.h makes them from a manifest's tokens.
//
// Path fields point into the manifest text (or a string made for an rmrfdir
// expansion), which must outlive the list.
#pragma once

#include "updatebase/errors.h"

class UpdateJournal;

class Action {
 public:
  Action() = default;
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // Each returns 0 or a UERR_ code. `line` is the rest of the manifest line
  // after the token; it is cut in place.
  virtual int Parse(char* line) = 0;
  virtual int Prepare() = 0;
  virtual int Execute() = 0;
  // `status` is the code the Execute pass ended with, 0 for success.
  virtual int Finish(int status) = 0;
  // After a successful Prepare: records in the journal every path Execute
  // may change, as it is now.
  virtual void PlanChanges(UpdateJournal& journal) const = 0;

  // Weight in the progress of the Execute pass; 0 once a removal finds
  // nothing to remove.
  int progress_cost = 1;
  Action* next = nullptr;
};

class ActionList {
 public:
  ActionList() = default;
  ~ActionList() { Destroy(); }
  ActionList(const ActionList&) = delete;
  ActionList& operator=(const ActionList&) = delete;

  void Append(Action* action);
  // Parses the rest of a manifest line into `action` and appends it; on a
  // parse error the action is deleted and the code returned.
  int ParseAndAppend(Action* action, char* line);
  // Takes ownership of a malloc'd text that actions point into (a manifest,
  // a quoted path); it is freed with the actions. False, with `text`
  // freed, when there is no room to remember it.
  bool Keep(char* text);
  // Deletes every action and then the texts they used; the list is empty
  // afterwards.
  void Destroy();

  Action* head = nullptr;
  Action* tail = nullptr;
  int count = 0;

 private:
  char** texts_ = nullptr;
  int texts_count_ = 0;
  int texts_capacity_ = 0;
};
