// The one set of owners for the C resources the whole project holds for a
// scope: a stdio stream, a directory stream, a file descriptor and
// malloc'd memory. Each gives its resource back on every path out of the
// scope. Header only, so that the launcher and the updater side share it
// without either linking the other.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

template <typename Traits>
class Holder {
 public:
  using Handle = typename Traits::Handle;

  Holder() = default;
  explicit Holder(Handle handle) : handle_(handle) {}
  ~Holder() { reset(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  Holder(Holder&& other) : handle_(other.release()) {}
  Holder& operator=(Holder&& other) {
    reset(other.release());
    return *this;
  }

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != Traits::kEmpty; }

  // Gives the resource back now and holds `handle` instead. False when
  // giving back failed: for a stream, when its buffered output could not be
  // written.
  bool reset(Handle handle = Traits::kEmpty) {
    const Handle old = handle_;
    handle_ = handle;
    return old == Traits::kEmpty || Traits::Release(old);
  }
  // Stops holding the resource and hands it to the caller.
  Handle release() {
    const Handle old = handle_;
    handle_ = Traits::kEmpty;
    return old;
  }

 private:
  Handle handle_ = Traits::kEmpty;
};

struct StreamTraits {
  using Handle = FILE*;
  static constexpr Handle kEmpty = nullptr;
  static bool Release(Handle file) { return fclose(file) == 0; }
};

struct DirTraits {
  using Handle = DIR*;
  static constexpr Handle kEmpty = nullptr;
  static bool Release(Handle dir) { return closedir(dir) == 0; }
};

struct FdTraits {
  using Handle = int;
  static constexpr Handle kEmpty = -1;
  static bool Release(Handle fd) { return close(fd) == 0; }
};

template <typename T>
struct MallocTraits {
  using Handle = T*;
  static constexpr Handle kEmpty = nullptr;
  static bool Release(Handle memory) {
    free(memory);
    return true;
  }
};

using ScopedFile = Holder<StreamTraits>;
using ScopedDir = Holder<DirTraits>;
using ScopedFd = Holder<FdTraits>;
template <typename T>
using ScopedMalloc = Holder<MallocTraits<T>>;
