// The update worker and its steps. DoUpdate runs on the updater's second
// thread and owns every file change from its start until main joins it.
#pragma once

#include "updater/actions.h"

// Thread body: performs the update or the replace request that run_state()
// describes, sets its success flag, writes the final status and tells the
// progress window to quit.
void DoUpdate();

// Logs "failed: N" and writes it as the final status.
void ReportFailure(int code);

// Turns the manifest text into actions appended to `list`, adding the
// precomplete removals for a complete update and expanding rmrfdir lines.
// The text is cut in place and must outlive the list. 0 or a code; nothing
// on disk changes.
int ParseManifest(char* text, ActionList* list);

// Prepare over every action, then Execute, then Finish with the Execute
// result, reporting progress. 0 when every action executed.
int RunActions(ActionList* list);
