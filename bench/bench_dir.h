// The one temporary directory of a benchmark program: made under /tmp when
// the program first needs it, removed with everything in it at the end.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

class BenchDir {
 public:
  // "/tmp/orr-<name>-XXXXXX". A benchmark without its directory cannot run:
  // the program ends with a message.
  explicit BenchDir(const char* name) {
    std::string pattern = std::string("/tmp/orr-") + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
    path_ = pattern;
  }
  ~BenchDir() { nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static int RemoveOne(const char* path, const struct stat*, int, FTW*) {
    remove(path);
    return 0;
  }

  std::string path_;
};
