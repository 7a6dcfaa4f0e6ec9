// ArchiveReader: archive and work-buffer lifetime, and item extraction over
// libbz2's streaming decompressor.
#include "archive/archive_reader.h"

#include <assert.h>
#include <bzlib.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "updatebase/errors.h"

namespace {

// Ends a bzip2 decompression stream that was initialised successfully.
struct DecompressStream {
  bz_stream bz;
  bool live = false;

  DecompressStream() { memset(&bz, 0, sizeof bz); }
  ~DecompressStream() {
    if (live) {
      BZ2_bzDecompressEnd(&bz);
    }
  }
  bool Init() {
    // Default allocators, verbosity 0, normal (not small-memory) mode.
    live = BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK;
    return live;
  }
};

}  // namespace

ArchiveReader::ArchiveReader(Allocator allocate) : allocate_(allocate ? allocate : malloc) {}

ArchiveReader& ArchiveReader::Instance() {
  static ArchiveReader reader;
  return reader;
}

bool ArchiveReader::AllocateBuffer(uint8_t** buffer, size_t* size) {
  if (*buffer != nullptr) {
    return true;
  }
  *buffer = static_cast<uint8_t*>(allocate_(*size));
  if (*buffer == nullptr) {
    *size = kFallbackBufferSize;
    *buffer = static_cast<uint8_t*>(allocate_(*size));
  }
  return *buffer != nullptr;
}

int ArchiveReader::Open(const char* path) {
  if (archive_ != nullptr) {
    Close();
  }
  if (!AllocateBuffer(&in_buf_, &in_size_) || !AllocateBuffer(&out_buf_, &out_size_)) {
    return UERR_ARCHIVE_MEM;
  }
  archive_ = upk_open(path);
  return archive_ != nullptr ? UERR_OK : UERR_READ;
}

void ArchiveReader::Close() {
  if (archive_ != nullptr) {
    upk_close(archive_);
    archive_ = nullptr;
  }
  free(in_buf_);
  in_buf_ = nullptr;
  free(out_buf_);
  out_buf_ = nullptr;
}

int ArchiveReader::ExtractItem(const char* name, const char* dest_path) {
  const UpkItem* item = archive_ != nullptr ? upk_find(archive_, name) : nullptr;
  if (item == nullptr) {
    return UERR_READ;
  }
  // Only permission bits come from the archive: no set-id or sticky file is
  // ever made from it. A link at the destination is not written through.
  const int fd = open(dest_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(item->mode & 0777));
  if (fd < 0) {
    return UERR_WRITE;
  }
  FILE* fp = fdopen(fd, "wb");
  if (fp == nullptr) {
    close(fd);
    return UERR_WRITE;
  }
  int result = DecompressItem(item, fp);
  // Data still buffered in the stream is written by fclose; a failure there
  // means the file is short, which must not pass for a finished extraction.
  if (fclose(fp) != 0 && result == UERR_OK) {
    result = UERR_EXTRACT_WRITE;
  }
  return result;
}

int ArchiveReader::ExtractItemToStream(const char* name, FILE* fp) {
  const UpkItem* item = archive_ != nullptr ? upk_find(archive_, name) : nullptr;
  if (item == nullptr) {
    return UERR_READ;
  }
  return DecompressItem(item, fp);
}

int ArchiveReader::DecompressItem(const UpkItem* item, FILE* fp) {
  // Open allocates both buffers before it opens the archive.
  assert(in_buf_ != nullptr && out_buf_ != nullptr);
  DecompressStream stream;
  if (!stream.Init()) {
    return UERR_BZIP;
  }
  bz_stream& bz = stream.bz;
  uint32_t read_pos = 0;
  for (;;) {
    if (item->length == 0) {
      return UERR_ARCHIVE;
    }
    if (read_pos < item->length && bz.avail_in == 0) {
      // Past 2^31 no position can be expressed; upk_read_item refuses it.
      const int32_t position =
          read_pos > kUpkMaxFilePos ? -1 : static_cast<int32_t>(read_pos);
      const int32_t count = upk_read_item(archive_, item, position, in_buf_,
                                          static_cast<int32_t>(in_size_));
      if (count <= 0) {
        return UERR_READ;
      }
      read_pos += static_cast<uint32_t>(count);
      bz.next_in = reinterpret_cast<char*>(in_buf_);
      bz.avail_in = static_cast<unsigned>(count);
    }

    bz.next_out = reinterpret_cast<char*>(out_buf_);
    bz.avail_out = static_cast<unsigned>(out_size_);
    const int ret = BZ2_bzDecompress(&bz);
    if (ret != BZ_OK && ret != BZ_STREAM_END) {
      return UERR_BZIP;
    }
    const size_t produced = out_size_ - bz.avail_out;
    if (produced > 0 && fwrite(out_buf_, 1, produced, fp) != produced) {
      return UERR_EXTRACT_WRITE;
    }
    if (ret == BZ_STREAM_END) {
      // Report a full disk now rather than when the caller closes the stream.
      return fflush(fp) == 0 ? UERR_OK : UERR_EXTRACT_WRITE;
    }
    // With all input consumed and a whole output buffer on offer, a step that
    // yields nothing can never yield more: the stream was cut short.
    if (produced == 0 && bz.avail_in == 0 && read_pos >= item->length) {
      return UERR_BZIP;
    }
  }
}
