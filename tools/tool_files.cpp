// Tree walks, whole-file reads and temporary outputs of the authoring tools.
#include "tools/tool_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Collects trees, reads files into memory and stages outputs under temporary names. walk_tree
// checks the root and hands over to walk_dir, which recurses with paths relative to that root. A
// TempOutput goes through Create, writing to path() by the caller, then Commit; if Commit is not
// reached or fails, the destructor removes the temporary through remove_tree.
std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

bool walk_dir(const std::string& root, const std::string& rel, std::vector<TreeEntry>* entries,
              std::string* error) {
  const std::string dir_path = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) {
    *error = dir_path + ": " + strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be 0 beforehand.
  errno = 0;
  while (const dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) {
      names.push_back(d->d_name);
    }
  }
  const int read_errno = errno;
  // The names are copied and the directory closed before any recursion, so a deep tree does not
  // hold one open descriptor per level.
  closedir(dir);
  if (read_errno != 0) {
    *error = dir_path + ": " + strerror(read_errno);
    return false;
  }
  // readdir gives no fixed order. Sorting per directory puts a directory's contents right after
  // it: a, a/b, a.txt, where a plain sort of the full paths would put a.txt before a/b.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = join(rel, name);
    const std::string full = root + "/" + child;
    // lstat does not follow links, so a symbolic link is seen as such and refused.
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      *error = full + ": " + strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      entries->push_back({child, true, st.st_mode & 07777});
      if (!walk_dir(root, child, entries, error)) {
        return false;
      }
    } else if (S_ISREG(st.st_mode)) {
      entries->push_back({child, false, st.st_mode & 07777});
    } else {
      *error = full + ": " + (S_ISLNK(st.st_mode) ? "symbolic link" : "special file") +
               ", which an update cannot carry";
      return false;
    }
  }
  return true;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  // A failed removal is ignored and 0 returned, so that nftw goes on with the remaining entries.
  remove(path);
  return 0;
}

}  // namespace

bool walk_tree(const std::string& root, std::vector<TreeEntry>* entries, std::string* error) {
  entries->clear();
  struct stat st;
  // Unlike the entries below it, the root may be a symbolic link to a directory, since stat
  // follows it.
  if (stat(root.c_str(), &st) != 0) {
    *error = root + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = root + ": not a directory";
    return false;
  }
  return walk_dir(root, "", entries, error);
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  bytes->clear();
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, fp)) > 0) {
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
  // fread returns 0 at the end and on failure alike, so ferror decides. errno is saved before
  // fclose can change it.
  const bool failed = ferror(fp) != 0;
  const int read_errno = errno;
  fclose(fp);
  if (failed) {
    *error = path + ": " + strerror(read_errno);
    return false;
  }
  return true;
}

void remove_tree(const std::string& path) {
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // removes links rather than following them. A plain file works too, as a tree of one entry.
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

TempOutput::TempOutput(const std::string& final_path, Kind kind)
    : final_(final_path), kind_(kind) {}

TempOutput::~TempOutput() {
  if (!committed_ && !temp_.empty()) {
    remove_tree(temp_);
  }
}

bool TempOutput::Create(std::string* error) {
  struct stat st;
  if (lstat(final_.c_str(), &st) == 0) {
    *error = final_ + ": already exists";
    return false;
  }
  std::string pattern = final_ + ".tmp-XXXXXX";
  if (kind_ == kDirectory) {
    if (mkdtemp(pattern.data()) == nullptr) {
      *error = final_ + ": " + strerror(errno);
      return false;
    }
  } else {
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
      *error = final_ + ": " + strerror(errno);
      return false;
    }
    close(fd);
  }
  // Set only on success: an empty temp_ tells the destructor that there is nothing to remove.
  temp_ = pattern;
  return true;
}

bool TempOutput::Commit(std::string* error) {
  // mkstemp and mkdtemp create private modes; an output gets the usual ones.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(temp_.c_str(), (kind_ == kDirectory ? 0777 : 0666) & ~mask);
  // A link, unlike rename, refuses to replace an output that appeared
  // meanwhile; directories cannot be linked, so they are renamed.
  if (kind_ == kFile ? link(temp_.c_str(), final_.c_str()) != 0
                     : rename(temp_.c_str(), final_.c_str()) != 0) {
    *error = final_ + ": " + strerror(errno);
    return false;
  }
  if (kind_ == kFile) {
    unlink(temp_.c_str());
  }
  // From here the destructor leaves the path alone. After a failed Commit the flag stays false and
  // the temporary is still removed.
  committed_ = true;
  return true;
}
