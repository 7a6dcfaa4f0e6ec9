// Turns two trees of an application into an update archive.
//
// A partial update lists, in the v3 manifest and the same text as the v2
// manifest: "remove" for files that are gone, "add" for new files and for
// changed files whose compressed patch would not be smaller, "patch" for the
// others, and "rmdir" for directories that are gone, deepest first. A
// complete update adds every file and first writes into the new tree the
// "precomplete" list that will let the next complete update remove it.
// Neither kind can create an empty directory, so a new one is refused; one
// that both trees have is left alone and kept out of the precomplete list.
#pragma once

#include <string>

struct MakeUpdateOptions {
  std::string old_dir;
  std::string new_dir;
  std::string archive;
  bool complete = false;
  // When set, the secret key file the archive is signed with: ARCHIVE.sig is
  // written beside it (tools/signing.h), and must not exist beforehand.
  std::string secret_key;
};

// False with *error (naming the file and the reason) on any failure; the
// archive (and its signature) then does not exist.
bool make_update(const MakeUpdateOptions& options, std::string* error);
