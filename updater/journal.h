// The update journal: what an update is about to change, written to disk
// before the first change, so that a run that dies at any instant can be
// rolled back (or, once committed, forward) exactly by the next run.
//
// The plan holds, for every path an action changes, whether something was
// there before and which file it was (device and inode, which a rename keeps);
// the directories the update creates; and the directories it removes once it
// has succeeded. With that, the state of a path tells how far a run got:
//
//   path existed:  the path still holds that file   -> untouched
//                  its backup holds that file        -> moved aside: put back
//   path was free: anything there now was made by the run -> removed
//
// After the Execute pass the updated files are flushed and a commit record is
// appended; from then on a recovery completes the update (deletes the
// backups, removes the directories) instead of undoing it.
//
// The journal is "update.journal" beside the status file, outside the tree.
// File layout, one record a line: "ORR-JOURNAL 1 <update>", then the plan's records,
// then "P" once the plan is complete, then what each planned path holds
// after the Execute pass and "K" (the commit), then "D" once the backups are
// gone. A path is
// written with its length, so any byte may occur in it; a record cut short
// by a crash ends the file.
#pragma once

#include <sys/types.h>

class ActionList;

class UpdateJournal {
 public:
  // The journal of this run. Its paths are relative to the apply-to
  // directory, the working directory.
  static UpdateJournal& Instance();

  // Starts an empty plan for the update named by `update_id` (a word that
  // changes with the archive); the journal becomes active once written.
  void Begin(const char* update_id);
  // Plan entries, recorded before anything changes. A path planned twice
  // keeps its first state.
  void PlanFile(const char* path);
  // Plans every missing directory above the last "/" of `path`.
  void PlanParents(const char* path);
  void PlanRemoveDir(const char* dir);

  // Writes the plan and flushes it. 0 or UERR_WRITE (nothing changed then).
  int Write();
  // Marks the update as done: appends and flushes the commit record.
  int Commit();
  // Notes that the committed update's clean-up (the Finish pass) is done.
  void Finished();
  // Undoes whatever of the plan is still undone: used after a failed
  // Execute pass, once the actions' own Finish has run.
  void RollBack();
  // Ends the run's use of the journal. A committed journal stays beside the
  // status (a later run with the same update finds it done); one that was
  // rolled back is deleted, unless something could not be put back.
  void Close();
  // Deletes the journal whatever it holds (a staged copy keeps none).
  void Discard();

  // True when `path` already went to its backup in this run: a second
  // change of the same path must not replace that backup (it holds the
  // only copy of the old file).
  bool BackedUp(const char* path) const;
  void NoteBackup(const char* path);

  // Looks for the journal of a run that died, rolls it back or forward, logs
  // what it did and deletes it. *done tells that it had committed the very
  // update `update_id` names and that the tree still holds what that update
  // left: the update is then complete (and the journal kept). Returns 0, or a code
  // when a journal is there but its changes could not all be undone (the
  // update must not go on over them).
  static int Recover(const char* update_id, bool* done);

  ~UpdateJournal();

  // One planned change (journal.cpp).
  struct Entry;

 private:
  Entry* Find(const char* path, char kind) const;
  bool Append(char kind, const char* path, bool existed, dev_t dev, ino_t ino);
  void Clear();

  Entry* entries_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
  bool active_ = false;
  bool keep_ = false;  // committed, or a roll-back left something undone
  char update_id_[96] = {};
};
