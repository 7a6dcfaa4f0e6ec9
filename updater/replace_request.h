// The replace request: a staged copy, updated inside the installation's
// "updated" directory, takes the installation's place; and the marker that
// tells a finished staged copy from a half-made one.
//
// The swap is two renames. The old installation moves aside to
// "<installation>.orr-old", a name of the updater's own, and the staged copy
// ("<installation>.orr-old/updated" by then) moves into its place. The marker
// file of the staged copy travels with it, so a run that was stopped at any
// point can tell how far it got:
//
//   installation missing, aside present with a finished copy in it:
//       stopped between the moves; the second move is made now.
//   installation present with the marker, aside present:
//       stopped after the moves; the old installation is removed.
//   installation present with the marker, no aside:
//       stopped while cleaning up; the marker is removed.
#pragma once

// Name of the marker file at the top of a finished staged copy.
constexpr const char* kStagedMarker = ".orr-staged";

// Marks the apply-to directory as a finished staged copy: every file of it is
// flushed first, then the marker is written and flushed. 0 or UERR_WRITE.
int MarkStagedCopy();

// Whether `dir` is the installation or a directory that holds it.
bool contains_installation(const char* dir);

// Finishes or undoes a swap that an earlier replace request left half done
// (see above); does nothing otherwise. It runs before the log and the status
// are opened, which may lie inside the installation it puts back, so it
// logs nothing and says what it did instead.
enum class SwapRecovery { kNone, kFinished, kUndone, kCleanedUp, kFailed };
SwapRecovery RecoverReplaceRequest();

// Swaps a finished staged copy into the installation's place. Refuses, with
// UERR_NO_STAGED_COPY and nothing changed, when there is no finished staged
// copy or something else already has the aside name. *swap_tried tells
// whether a move was attempted.
int ReplaceRequest(bool* swap_tried);
