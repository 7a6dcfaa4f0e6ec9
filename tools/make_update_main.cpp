// make-update: an update archive from two trees of the application.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/make_update.h"

namespace {

// Turns the command line into a MakeUpdateOptions and hands it to make_update, which does all the
// work. Paths are told apart by order alone, so options may stand before, between or after them.
// The exit status is 0 for success or help, 1 when make_update fails and 2 for a wrong command
// line.
const char kUsage[] =
    "usage: make-update OLD_DIR NEW_DIR ARCHIVE [--complete] [--sign SECRET_FILE]\n"
    "  Writes ARCHIVE (which must not exist) turning OLD_DIR into NEW_DIR.\n"
    "  By default a partial update: changed files as patches where smaller,\n"
    "  removed files and directories listed for removal.\n"
    "  --complete  every file added; also writes NEW_DIR/precomplete, the list\n"
    "              of what the next complete update removes.\n"
    "  --sign SECRET_FILE  also writes ARCHIVE.sig, the archive's signature by\n"
    "              the secret key of SECRET_FILE (see upk keygen).\n";

}  // namespace

int main(int argc, char** argv) {
  MakeUpdateOptions options;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--complete") {
      options.complete = true;
    } else if (arg == "--sign") {
      // An empty operand is refused because an empty secret_key means an unsigned archive to
      // make_update.
      if (i + 1 == argc || argv[i + 1][0] == '\0' || !options.secret_key.empty()) {
        positional = 4;  // a wrong command line
        break;
      }
      options.secret_key = argv[++i];
    } else if (positional == 0) {
      options.old_dir = arg, ++positional;
    } else if (positional == 1) {
      options.new_dir = arg, ++positional;
    } else if (positional == 2) {
      options.archive = arg, ++positional;
    } else {
      // A fourth path makes the count 4, and it stays there, so the check for exactly 3 fails.
      positional = 4;
    }
  }
  if (positional != 3) {
    fprintf(stderr, "make-update: wrong arguments (see make-update --help)\n");
    return 2;
  }
  std::string error;
  if (!make_update(options, &error)) {
    fprintf(stderr, "make-update: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
