// One manifest action and the list that owns a manifest's actions, with the
// five file actions. Each action goes through Parse (its manifest line),
// then Prepare (checks only), Execute (changes files, keeping a
// "%s.orr-backup" of whatever it replaces or removes) and Finish (commits by
// deleting the backup, or restores it when the update failed).
//
// Path fields point into the manifest text (or a string made for an rmrfdir
// expansion), which must outlive the list.
#pragma once

#include <sys/types.h>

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

class RemoveFileAction : public Action {
 public:
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  int Finish(int status) override;
  void PlanChanges(UpdateJournal& journal) const override;

  const char* file = nullptr;
  int skip = 0;  // nothing to remove: the later phases do nothing
  bool backed_up = false;  // Execute moved the file to its backup
};

class RemoveDirAction : public Action {
 public:
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  int Finish(int status) override;
  void PlanChanges(UpdateJournal& journal) const override;

  const char* dir = nullptr;  // without its trailing "/"
  int skip = 0;
};

class AddAction : public Action {
 public:
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  int Finish(int status) override;
  void PlanChanges(UpdateJournal& journal) const override;

  const char* file = nullptr;  // also the name of the archive item
  // Execute has put a new (possibly partial) file at the path; its identity
  // tells a rollback whether the path still holds that file.
  bool added = false;
  dev_t added_dev = 0;
  ino_t added_ino = 0;
  bool backed_up = false;  // Execute moved the old file to its backup
};

// The conditional adds decide once, in Prepare, and clear test_file when the
// add is to be skipped.
class AddIfAction : public AddAction {
 public:
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  int Finish(int status) override;
  void PlanChanges(UpdateJournal& journal) const override;

  const char* test_file = nullptr;
};

class AddIfNotAction : public AddAction {
 public:
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  int Finish(int status) override;
  void PlanChanges(UpdateJournal& journal) const override;

  const char* test_file = nullptr;
};

// Creates the action of a manifest token ("remove", "rmdir", "add",
// "add-if", "add-if-not", "patch", "patch-if"), or null for any other.
Action* NewActionForToken(const char* token);
