// One updater at a time on an installation: every directory a run works in
// is locked before the log or the status is touched, so a second run leaves
// the first one's files alone.
#pragma once

// Takes an exclusive lock on `dir` for the rest of the process (not handed
// to the callback application). True when the lock is held or `dir` cannot
// be opened (nothing there to protect yet); false when another process holds
// it.
bool lock_directory(const char* dir);
