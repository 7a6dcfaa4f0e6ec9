// Manifest path check through the updater's get_valid_path.
#include "tools/manifest_paths.h"

#include <string.h>

#include <vector>

#include "updater/manifest_text.h"

bool manifest_path_ok(const std::string& path, bool is_dir) {
  // Line ends split manifest lines before any path is looked at.
  if (path.empty() || path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return false;
  }
  const std::string quoted = "\"" + path + (is_dir ? "/" : "") + "\"";
  std::vector<char> line(quoted.begin(), quoted.end());
  line.push_back('\0');
  char* cursor = line.data();
  const char* parsed = get_valid_path(&cursor, is_dir);
  // A double quote inside the path would end the argument early.
  return parsed != nullptr && path == parsed;
}
