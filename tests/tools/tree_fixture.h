// Trees of files for the authoring tools' tests, made from a table.
#pragma once

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/archive/archive_fixture.h"

// The mode is set exactly as given, because make_tree applies it with chmod after writing.
struct TreeFile {
  std::string path;  // relative; directories above it are made 0755
  Bytes contents;
  mode_t mode = 0644;
};

// Stops at the first failure and leaves what it has made so far. Directories that exist are
// accepted, so files can share parents and root may be there already, but the parents of root are
// not made.
inline bool make_tree(const std::string& root, const std::vector<TreeFile>& files,
                      const std::vector<std::string>& empty_dirs = {}) {
  // Makes one directory per slash, outermost first: "a/b/f" gives a, then a/b. What follows the
  // last slash is left to the caller.
  auto make_dirs = [&](const std::string& rel) {
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      if (mkdir((root + "/" + rel.substr(0, slash)).c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
      }
    }
    return true;
  };
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    return false;
  }
  for (const std::string& dir : empty_dirs) {
    // The added slash makes the last component count as a directory too.
    if (!make_dirs(dir + "/")) {
      return false;
    }
  }
  for (const TreeFile& f : files) {
    const std::string path = root + "/" + f.path;
    if (!make_dirs(f.path) || !write_file(path, f.contents) || chmod(path.c_str(), f.mode) != 0) {
      return false;
    }
  }
  return true;
}
