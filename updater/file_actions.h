// The five file actions of a manifest: "remove", "rmdir", "add", "add-if"
// and "add-if-not".
#pragma once

#include <sys/types.h>

#include "updater/actions.h"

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
