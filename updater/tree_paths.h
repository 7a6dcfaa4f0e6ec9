// Keeping every action inside the apply-to directory. Action paths are
// relative to it (it is the working directory), and a symbolic link in one of
// their directory components would lead the action somewhere else: such a
// path is refused. A link that is the last component is the action's own
// object and is handled as the link itself.
#pragma once

// 0 when no directory component of `path` is a symbolic link (components
// that do not exist yet are fine: the update creates them as directories);
// otherwise logs the path and returns UERR_OUTSIDE_TREE.
int check_in_tree(const char* path);

// Whether something, a dangling link included, is at `path`; links are not
// followed. An action's own target is looked at this way.
bool present(const char* path);

// Whether `path` names an existing file, through links: the conditions of
// add-if and patch-if mean the file, not a link to it.
bool exists(const char* path);
