// The update worker. DoUpdate runs on the updater's second thread and owns
// every file change from its start until main joins it.
#pragma once

// Thread body: performs the update or the replace request that run_state()
// describes, sets its success flag, writes the final status and tells the
// progress window to quit.
void DoUpdate();

// Logs "failed: N" and writes it as the final status.
void ReportFailure(int code);
