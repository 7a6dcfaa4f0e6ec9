// What the update tests build their cases from: a scratch directory as the
// working directory, update archives and patches made with the authoring
// library, and a snapshot of a whole tree to compare before and after.
#pragma once

#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/common/scratch_dir.h"
#include "tools/patch_writer.h"
#include "tools/upk_writer.h"

// Runs a test inside a fresh scratch directory, as the update's working
// directory; the previous one is restored afterwards.
class InScratchDir {
 public:
  InScratchDir() {
    if (!getcwd(old_, sizeof old_)) old_[0] = '\0';
    if (chdir(dir_.root().c_str()) != 0) dir_ok_ = false;
  }
  ~InScratchDir() {
    if (old_[0] && chdir(old_) != 0) old_[0] = '\0';
  }
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

  const ScratchDir& dir() const { return dir_; }
  bool ok() const { return dir_ok_; }

 private:
  ScratchDir dir_;
  bool dir_ok_ = true;
  char old_[4096] = {};
};

struct ArchiveItem {
  std::string name;
  std::string data;
  uint32_t mode = 0644;
  bool raw = false;  // stored as is, not compressed
};

// Writes an update archive; false (with the writer's reason) on failure.
inline bool WriteArchive(const std::string& path, const std::vector<ArchiveItem>& items,
                         std::string* error) {
  UpkWriter writer;
  bool ok = writer.Open(path.c_str());
  for (const ArchiveItem& item : items) {
    if (!ok) break;
    ok = item.raw ? writer.AddStored(item.name.c_str(), item.data.data(), item.data.size(),
                                     item.mode)
                  : writer.AddItem(item.name.c_str(), item.data.data(), item.data.size(),
                                   item.mode);
  }
  ok = ok && writer.Finish();
  if (!ok) *error = writer.error();
  return ok;
}

// An OBDIFF10 patch that turns `from` into `to`: one entry adds the
// difference over the common length, the rest of `to` comes from the extra
// block.
inline std::string MakePatch(const std::string& from, const std::string& to) {
  const size_t common = from.size() < to.size() ? from.size() : to.size();
  PatchContents contents;
  contents.control.push_back(
      {static_cast<uint32_t>(common), static_cast<uint32_t>(to.size() - common), 0});
  for (size_t i = 0; i < common; i++) {
    contents.diff.push_back(static_cast<uint8_t>(to[i] - from[i]));
  }
  contents.extra.assign(to.begin() + static_cast<std::ptrdiff_t>(common), to.end());
  std::vector<uint8_t> bytes;
  std::string error;
  if (!patch_build(reinterpret_cast<const uint8_t*>(from.data()), from.size(), contents, &bytes,
                   &error)) {
    return "";
  }
  return std::string(bytes.begin(), bytes.end());
}

// Every entry below `root` (not the root itself): path -> type, permission
// bits and contents or link target. Two equal snapshots mean the same bytes,
// modes and links.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  static std::map<std::string, std::string>* out;
  static size_t prefix;
  std::map<std::string, std::string> result;
  out = &result;
  prefix = root.size() + 1;
  nftw(
      root.c_str(),
      [](const char* p, const struct stat* st, int, FTW*) {
        if (strlen(p) < prefix) return 0;
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
        std::string value;
        if (S_ISLNK(st->st_mode)) {
          char target[4096];
          const ssize_t n = readlink(p, target, sizeof target);
          value = "link -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st->st_mode)) {
          value = std::string("dir ") + mode;
        } else if (!S_ISREG(st->st_mode)) {
          // Reading a pipe would wait for a writer.
          value = std::string("special ") + mode;
        } else {
          value = std::string("file ") + mode + " " + ScratchDir::ReadFile(p);
        }
        (*out)[p + prefix] = value;
        return 0;
      },
      16, FTW_PHYS);
  return result;
}
