// The update manifest turned into actions: the table from manifest tokens to
// action classes, and the parser of a whole manifest.
#pragma once

#include "updater/actions.h"

// Creates the action of a manifest token ("remove", "rmdir", "add",
// "add-if", "add-if-not", "patch", "patch-if"), or null for any other.
Action* NewActionForToken(const char* token);

// Turns the manifest text into actions appended to `list`, adding the
// precomplete removals for a complete update and expanding rmrfdir lines.
// The text is cut in place and must outlive the list. 0 or a code; nothing
// on disk changes.
int ParseManifest(char* text, ActionList* list);
