// The three passes over a manifest's actions.
#pragma once

#include "updater/actions.h"

// Prepare over every action, then Execute, then Finish with the Execute
// result, reporting progress. 0 when every action executed.
int RunActions(ActionList* list);
