// The updater's progress window: the one interface the updater's main and
// its worker use. The window lives on the main thread; the worker only
// stores a percentage and, at the end, raises the quit flag.
#pragma once

// Remembers (*argv)[0], from which the strings file "%s.ini" and the icon
// "%s.png" are found, and starts the toolkit on the same addresses, which
// may take the toolkit's own options out of the command line. Call it first
// thing in main, before argc and argv are looked at.
void SetupProgressUI(int* argc, char*** argv);

// Shows the window until the worker calls QuitProgressUI. Returns 0 when the
// window ran or was not needed (the update ended or passed 70 % within the
// first half second), -1 when it cannot be shown (no display, no strings
// file). Blocks the main thread meanwhile; the update does not depend on
// the result.
int ShowProgressWindow();

// Worker side: store the percentage (0 to 100) the bar shows next.
void SetProgress(float percentage);

// Worker side: ask the window to go away; it does so within 100 ms.
void QuitProgressUI();
