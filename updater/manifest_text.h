// Reading a manifest: the whole file into memory, its lines and tokens, and
// the quoted paths its lines carry. The same rules serve the update
// manifests inside the archive and the installation's "precomplete" list.
#pragma once

#include "updatebase/errors.h"
#include "updatebase/next_token.h"
#include "updatebase/update_log.h"

// The whole file at `path` with one NUL after it, allocated with malloc and
// owned by the caller; null (after logging why) when it cannot be read.
char* GetManifestContents(const char* path);

// Walks the lines of a manifest text, cutting it in place. Comment lines (a
// "#" first) are skipped; of every other line the first token, up to a
// blank or tab, goes to `visit(token, rest, first)` with the rest of the
// line and whether it is the first line that is not a comment. A line
// without a token ends the walk with UERR_PARSE after logging
// "<who>: token not found in manifest"; a non-zero result of `visit` ends
// it with that result.
template <typename Visit>
int for_each_manifest_line(char* text, const char* who, Visit visit) {
  bool first = true;
  char* rest = text;
  while (char* line = next_token("\r\n", &rest)) {
    if (line[0] == '#') continue;
    char* token = next_token(" \t", &line);
    if (!token) {
      LOG("%s: token not found in manifest", who);
      return UERR_PARSE;
    }
    const int rv = visit(token, line, first);
    first = false;
    if (rv) return rv;
  }
  return 0;
}

// Takes the next double-quoted argument from `*line` and returns it if it is
// a relative path without "..". A directory path must end in "/", which is
// cut off. Null, after logging the reason, for anything else.
char* get_valid_path(char** line, bool is_dir);

// Steps over the text between two quoted arguments. False when the line
// ends after the first argument.
bool skip_separator(char** line);
