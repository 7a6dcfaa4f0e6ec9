#include "updater/file_helpers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/holders.h"
#include "updatebase/errors.h"
#include "updatebase/parent_dir.h"
#include "updatebase/path_buffer.h"
#include "updatebase/update_log.h"

namespace {

constexpr size_t kCopyBlock = 32768;
// Longest link target copied; a longer one would be copied cut, pointing
// somewhere else.
constexpr size_t kMaxLinkTarget = 1024;

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool is_read_only_mode(const char* open_mode) {
  if (open_mode[0] != 'r') return false;
  if (open_mode[1] == '+') return false;
  return strcmp(open_mode, "rb+") != 0;
}

bool is_special(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// Pipes, sockets and device nodes are made anew rather than read, which
// could wait forever.
int copy_special(const char* source, const char* destination, const struct stat& st) {
  if (mknod(destination, st.st_mode, st.st_rdev) != 0) {
    LOG_ERRNO("ensure_copy_recursive: could not recreate the special file: %s, err: %d", source);
    return UERR_WRITE;
  }
  return 0;
}

bool is_excluded(const char* path, const char* const (&exclusions)[2]) {
  for (const char* excluded : exclusions) {
    if (excluded && strcasecmp(path, excluded) == 0) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Single paths
// ---------------------------------------------------------------------------

FILE* open_source_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

void make_owner_writable(const char* path) {
  // A link has no mode of its own, and its target may lie anywhere.
  struct stat st;
  if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (!(st.st_mode & S_IWUSR)) chmod(path, st.st_mode | S_IWUSR);
}

FILE* open_with_mode(const char* path, const char* open_mode, mode_t mode) {
  make_owner_writable(path);
  FILE* file = fopen(path, open_mode);
  if (!file || is_read_only_mode(open_mode)) return file;

  // Set and checked through the open stream, so the mode lands on the very
  // file that will be written even if the path changes meanwhile.
  struct stat st;
  const int fd = fileno(file);
  if (fchmod(fd, mode) != 0 || fstat(fd, &st) != 0 || st.st_mode != mode) {
    fclose(file);
    return nullptr;
  }
  return file;
}

int ensure_remove(const char* path) {
  make_owner_writable(path);
  const int rv = remove(path);
  if (rv != 0) {
    LOG_ERRNO("ensure_remove: failed to remove file: %s, rv: %d, err: %d", path, rv);
    return -1;
  }
  return 0;
}

int rename_file(const char* source, char* destination, bool allow_dirs) {
  const int rv = ensure_parent_dir(destination);
  if (rv != 0) return rv;

  // A link is moved as the link itself, wherever it points.
  struct stat st;
  if (lstat(source, &st) != 0) {
    LOG_ERRNO("rename_file: failed to read file status info: %s, err: %d", source);
    return UERR_READ;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    if (allow_dirs && !S_ISDIR(st.st_mode)) {
      LOG_ERRNO("rename_file: path present, but not a file: %s, err: %d", source);
      return UERR_RENAME_SOURCE;
    }
    UpdateLog::Instance().Write("rename_file: proceeding to rename the directory");
  }

  if (access(destination, F_OK) == 0 && ensure_remove(destination) != 0) {
    UpdateLog::Instance().Write("rename_file: destination file exists and could not be removed: %s",
                                destination);
    return UERR_RENAME_DEST;
  }

  if (rename(source, destination) != 0) {
    LOG_ERRNO("rename_file: failed to rename file - src: %s, dst:%s, err: %d", source, destination);
    return UERR_WRITE;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------

int ensure_copy_symlink(const char* link, const char* destination) {
  char target[kMaxLinkTarget + 1] = {};
  // One byte more than allowed is asked for, so that a target too long for
  // the buffer is seen instead of being copied cut.
  const ssize_t n = readlink(link, target, sizeof target);
  if (n < 0 || static_cast<size_t>(n) > kMaxLinkTarget) {
    if (n >= 0) errno = ENAMETOOLONG;
    LOG_ERRNO("ensure_copy_symlink: failed to read the link: %s, err: %d", link);
    return UERR_READ;
  }
  target[n] = '\0';
  if (symlink(target, destination) != 0) {
    LOG_ERRNO("ensure_copy_symlink: failed to create the new link: %s, target: %s err: %d",
              destination, target);
    return UERR_READ;
  }
  return 0;
}

int ensure_copy(const char* source, const char* destination) {
  struct stat st;
  if (lstat(source, &st) != 0) {
    LOG_ERRNO("ensure_copy: failed to read file status info: %s, err: %d", source);
    return UERR_READ;
  }
  if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(source, destination);

  // The source is only read: the installation a staged copy is made from
  // must not change, not even its modes.
  ScopedFile in{open_source_file(source)};
  if (!in) {
    LOG_ERRNO("ensure_copy: failed to open the file for reading: %s, err: %d", source);
    return UERR_READ;
  }
  ScopedFile out{open_with_mode(destination, "wb", st.st_mode)};
  if (!out) {
    LOG_ERRNO("ensure_copy: failed to open the file for writing: %s, err: %d", destination);
    return UERR_WRITE;
  }
  ScopedMalloc<char> block{static_cast<char*>(malloc(kCopyBlock))};
  if (!block) return UERR_MEM;
  char* const bytes = block.get();

  while (!feof(in.get())) {
    const size_t read = fread(bytes, 1, kCopyBlock, in.get());
    if (ferror(in.get())) {
      LOG_ERRNO("ensure_copy: failed to read the file: %s, err: %d", source);
      return UERR_READ;
    }
    for (size_t done = 0; done < read;) {
      const size_t written = fwrite(bytes + done, 1, read - done, out.get());
      if (written == 0) {
        LOG_ERRNO("ensure_copy: failed to write the file: %s, err: %d", destination);
        return UERR_COPY_WRITE;
      }
      done += written;
    }
  }
  // The tail of the copy is still in the stream's buffer; a write that fails
  // there would otherwise leave a short copy reported as complete.
  if (fflush(out.get()) != 0) {
    LOG_ERRNO("ensure_copy: failed to write the file: %s, err: %d", destination);
    return UERR_COPY_WRITE;
  }
  return chmod(destination, st.st_mode);
}

int ensure_copy_recursive(const char* source, const char* destination,
                          const char* const (&exclusions)[2]) {
  struct stat st;
  int rv = lstat(source, &st);
  if (rv != 0) {
    LOG_ERRNO("ensure_copy_recursive: path doesn't exist: %s, rv: %d, err: %d", source, rv);
    return UERR_READ;
  }
  if (S_ISLNK(st.st_mode)) return ensure_copy_symlink(source, destination);
  if (is_special(st.st_mode)) return copy_special(source, destination, st);
  if (!S_ISDIR(st.st_mode)) return ensure_copy(source, destination);

  rv = mkdir(destination, st.st_mode);
  if (rv != 0 && errno != EEXIST) {
    LOG_ERRNO("ensure_copy_recursive: could not create destination directory: %s, rv: %d, err: %d",
              destination, rv);
    return UERR_WRITE;
  }

  ScopedDir dir{opendir(source)};
  if (!dir) {
    LOG_ERRNO("ensure_copy_recursive: path is not a directory: %s, rv: %d, err: %d", source, rv);
    return UERR_READ;
  }

  rv = 0;
  while (dirent* entry = readdir(dir.get())) {
    if (is_dot_or_dotdot(entry->d_name)) continue;
    char child_source[kMaxPath];
    char child_destination[kMaxPath];
    // A cut path names some other file: copying it would copy the wrong
    // thing, or write where nothing was meant to go.
    if (!format_path(child_source, "%s/%s", source, entry->d_name)) {
      UpdateLog::Instance().Write("ensure_copy_recursive: path too long: %s/%s", source,
                                  entry->d_name);
      return UERR_READ;
    }
    if (is_excluded(child_source, exclusions)) continue;
    if (!format_path(child_destination, "%s/%s", destination, entry->d_name)) {
      UpdateLog::Instance().Write("ensure_copy_recursive: path too long: %s/%s", destination,
                                  entry->d_name);
      return UERR_WRITE;
    }
    rv = ensure_copy_recursive(child_source, child_destination, exclusions);
    if (rv != 0) break;
  }
  return rv;
}

// ---------------------------------------------------------------------------
// Tree removal
// ---------------------------------------------------------------------------

int ensure_remove_recursive(const char* path, bool continue_after_failure) {
  struct stat st;
  int rv = lstat(path, &st);
  if (rv != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return ensure_remove(path);

  {
    ScopedDir dir{opendir(path)};
    if (!dir) {
      LOG_ERRNO("ensure_remove_recursive: unable to open directory: %s, rv: %d, err: %d", path, rv);
      return -1;
    }
    while (dirent* entry = readdir(dir.get())) {
      if (is_dot_or_dotdot(entry->d_name)) continue;
      char child[kMaxPath];
      // Removing a cut path would remove some other file or tree.
      if (format_path(child, "%s/%s", path, entry->d_name)) {
        rv = ensure_remove_recursive(child, false);
      } else {
        UpdateLog::Instance().Write("ensure_remove_recursive: path too long: %s/%s", path,
                                    entry->d_name);
        rv = -1;
      }
      if (rv != 0 && !continue_after_failure) break;
    }
  }
  if (rv != 0) return rv;

  make_owner_writable(path);
  rv = rmdir(path);
  if (rv != 0) {
    LOG_ERRNO("ensure_remove_recursive: unable to remove directory: %s, rv: %d, err: %d", path, rv);
    return -1;
  }
  return 0;
}
