// One file in a fresh scratch directory, removed with it afterwards.
#pragma once

#include <string>

#include "tests/common/scratch_dir.h"

class TempFile {
 public:
  explicit TempFile(const std::string& name) : path_(dir_.path(name)) {}

  const std::string& dir() const { return dir_.root(); }
  const char* path() const { return path_.c_str(); }

  bool write(const std::string& bytes) const { return ScratchDir::WriteFile(path_, bytes); }

 private:
  ScratchDir dir_;
  std::string path_;
};
