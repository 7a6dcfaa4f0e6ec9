// The three passes over the action list and the progress each reports:
// Prepare 0 to 20 %, Execute 20 to 95 % weighted by progress_cost, Finish
// 95 to 100 %. Between Prepare and Execute the journal's plan goes to disk;
// between Execute and Finish, once everything is flushed, its commit.
#include "updater/action_passes.h"

#include "updatebase/durable.h"
#include "updatebase/update_log.h"
#include "updater/do_update.h"
#include "updater/journal.h"
#include "updater/progress_sink.h"

static int prepare_pass(ActionList* list) {
  if (list->count == 0) {
    UpdateLog::Instance().Write("empty action list");
    return UERR_NO_ACTIONS;
  }
  int i = 0;
  for (Action* action = list->head; action; action = action->next) {
    const int rv = action->Prepare();
    if (rv) return rv;
    i++;
    report_progress(static_cast<float>(i) / static_cast<float>(list->count) * 20.0f);
  }
  return 0;
}

static int execute_pass(ActionList* list) {
  // Prepare has zeroed the cost of removals with nothing to remove.
  int total_cost = 0;
  for (Action* action = list->head; action; action = action->next) {
    total_cost += action->progress_cost;
  }
  int done_cost = 0;
  int i = 0;
  for (Action* action = list->head; action; action = action->next) {
    const int rv = action->Execute();
    if (rv) {
      UpdateLog::Instance().Write("### execution failed");
      return rv;
    }
    done_cost += action->progress_cost;
    i++;
    // With nothing that costs anything, every action counts the same, so
    // the bar still moves and never divides zero by zero.
    const float fraction = total_cost > 0
                               ? static_cast<float>(done_cost) / static_cast<float>(total_cost)
                               : static_cast<float>(i) / static_cast<float>(list->count);
    report_progress(fraction * 75.0f + 20.0f);
  }
  return 0;
}

static void finish_pass(ActionList* list, int status) {
  int i = 0;
  for (Action* action = list->head; action; action = action->next) {
    action->Finish(status);
    i++;
    report_progress(static_cast<float>(i) / static_cast<float>(list->count) * 5.0f + 95.0f);
  }
}

static int write_plan(ActionList* list) {
  UpdateJournal& journal = UpdateJournal::Instance();
  for (Action* action = list->head; action; action = action->next) action->PlanChanges(journal);
  return journal.Write();
}

// The new files are on disk before the commit says so, and the commit is on
// disk before Finish deletes the first backup.
static int commit(void) {
  if (!sync_file_system(".")) {
    UpdateLog::Instance().Write("RunActions: failed to flush the updated files");
    return UERR_WRITE;
  }
  return UpdateJournal::Instance().Commit();
}

int RunActions(ActionList* list) {
  int rv = prepare_pass(list);
  // Nothing has changed yet, so there is nothing to finish.
  if (rv) return rv;
  rv = write_plan(list);
  if (rv) return rv;
  rv = execute_pass(list);
  if (rv == 0) rv = commit();
  finish_pass(list, rv);
  if (rv == 0) UpdateJournal::Instance().Finished();
  // The actions undo their own changes one by one; the journal then puts
  // back what that order cannot (a path changed twice, a file that became a
  // directory) and removes the directories the run made.
  if (rv) UpdateJournal::Instance().RollBack();
  return rv;
}
