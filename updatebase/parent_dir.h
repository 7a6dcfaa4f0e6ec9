// Creation of the directories a path needs before a file can be made there.
#pragma once

// Creates, outermost first and with mode 0755, every missing directory
// above the last "/" of `path`; never the last component. Returns 0 or
// UERR_WRITE. The path is cut with a NUL at each "/" while this runs and
// restored before it returns, so it must be writable.
int ensure_parent_dir(char* path);
