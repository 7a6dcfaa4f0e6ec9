// File-system helpers of the authoring tools: tree walks, whole-file reads,
// and outputs that appear under their final name only once complete.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

// One entry of a tree, by its path relative to the tree's root ("a/b").
struct TreeEntry {
  std::string path;
  bool is_dir;
  mode_t mode;  // permission bits only
};

// Every directory and regular file below `root`, sorted by path, parents
// before their contents. A symbolic link or special file fails the walk,
// since an update cannot carry one; *error then names it and says why.
bool walk_tree(const std::string& root, std::vector<TreeEntry>* entries, std::string* error);

bool read_whole_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// Removes a tree that the tools made themselves (temporary outputs).
void remove_tree(const std::string& path);

// A temporary sibling of `final_path` that takes its name on Commit and is
// removed otherwise, so that a failed run never leaves a partial output.
class TempOutput {
 public:
  enum Kind { kFile, kDirectory };
  TempOutput(const std::string& final_path, Kind kind);
  ~TempOutput();
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;

  // False (with *error) when the temporary could not be made or the final
  // path already exists.
  bool Create(std::string* error);
  const std::string& path() const { return temp_; }
  bool Commit(std::string* error);

 private:
  std::string final_;
  std::string temp_;
  Kind kind_;
  bool committed_ = false;
};
