// The patch actions: "patch" and "patch-if" lines turn an existing file into
// its new version with a binary patch carried by the archive. Prepare
// extracts the patch into the work area as a numbered file, Execute checks
// the old file's size and CRC, moves it to its backup and writes the new
// file, Finish commits or restores like the file actions.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "updatebase/path_buffer.h"
#include "updater/actions.h"
#include "updater/patch.h"

class PatchAction : public Action {
 public:
  PatchAction() = default;
  // Deletes the patch file if it is still there and frees the source data.
  ~PatchAction() override;

  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  int Finish(int status) override;
  void PlanChanges(UpdateJournal& journal) const override;

  const char* patch_item = nullptr;  // archive item name, not a path
  const char* file = nullptr;
  int patch_index = -1;
  PatchHeader header = {};
  unsigned char* source_data = nullptr;  // the old file while Execute runs
  char patch_path[kMaxPath] = {};        // empty: no patch file to delete
  bool backed_up = false;                // Execute moved the old file aside
};

class PatchIfAction : public PatchAction {
 public:
  int Parse(char* line) override;
  int Prepare() override;
  int Execute() override;
  int Finish(int status) override;
  void PlanChanges(UpdateJournal& journal) const override;

  const char* test_file = nullptr;  // cleared when the patch is skipped
};

// Reads the old file from `fp` into action->source_data after checking its
// size, and checks its CRC-32 against the patch header.
int LoadSourceFile(PatchAction* action, FILE* fp);
