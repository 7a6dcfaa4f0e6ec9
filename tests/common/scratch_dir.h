// A fresh directory per test, removed with everything in it afterwards, and
// the few file operations the tests build their trees with. Shared by the
// tests of every subsystem.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>


class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/orr-test-XXXXXX";
    if (mkdtemp(templ.data())) root_ = templ;
  }
  ~ScratchDir() {
    if (!root_.empty()) RemoveTree(root_);
  }

  // Removes a tree, read-only entries too; nothing when it is not there.
  static void RemoveTree(const std::string& path) {
    nftw(path.c_str(), &MakeWritable, 16, FTW_PHYS);
    nftw(path.c_str(), &RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& root() const { return root_; }
  const std::string& path() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string operator/(const std::string& rel) const { return path(rel); }

  // True when the whole file was written with its mode.
  bool write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const {
    const std::string p = path(rel);
    return WriteFile(p, bytes) && chmod(p.c_str(), mode) == 0;
  }
  static bool WriteFile(const std::string& p, const std::string& bytes) {
    FILE* f = fopen(p.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
  }
  void mkdir(const std::string& rel, mode_t mode = 0755) const {
    ::mkdir(path(rel).c_str(), mode);
    chmod(path(rel).c_str(), mode);
  }
  void symlink(const std::string& target, const std::string& rel) const {
    ::symlink(target.c_str(), path(rel).c_str());
  }

  // The file's bytes, or "<missing>" when it cannot be read.
  std::string read(const std::string& rel) const { return ReadFile(path(rel)); }
  static std::string ReadFile(const std::string& p) {
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
  }
  // Full mode as lstat reports it, or 0 when there is no such entry.
  mode_t mode(const std::string& rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0 ? st.st_mode : 0;
  }

 private:
  static int MakeWritable(const char* p, const struct stat* st, int type, FTW*) {
    if (type != FTW_SL) chmod(p, (st->st_mode & 07777) | 0700);
    return 0;
  }
  static int RemoveOne(const char* p, const struct stat*, int, FTW*) {
    remove(p);
    return 0;
  }

  std::string root_;
};

// Sets the umask for the lifetime of the object, so that created modes are
// the asked ones masked with a known value.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};
