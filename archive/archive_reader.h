// The updater's access to the update archive: opens a UPK1 archive and
// decompresses its items, each one bzip2 stream, into new files or into
// streams the caller owns. Results are the updater's UERR_ codes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "archive/upk.h"

class ArchiveReader {
 public:
  // The work buffers come from `allocate` (malloc unless a test injects
  // failures) and are released with free.
  using Allocator = void* (*)(size_t);
  static constexpr size_t kBufferSize = 262144;
  // Used for the rest of the process once a full-size buffer was refused.
  static constexpr size_t kFallbackBufferSize = 1024;

  explicit ArchiveReader(Allocator allocate = nullptr);
  ~ArchiveReader() { Close(); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The updater's one reader, closed when the process exits normally.
  static ArchiveReader& Instance();

  // 0, UERR_ARCHIVE_MEM, or UERR_READ when the archive cannot be opened.
  int Open(const char* path);
  // Releases the archive and both buffers; harmless when nothing is open.
  void Close();

  // Creates `dest_path` with the item's mode and fills it. A failure leaves
  // whatever was written in place for the caller to remove.
  int ExtractItem(const char* name, const char* dest_path);
  // Appends the item's contents to `fp`, which stays open.
  int ExtractItemToStream(const char* name, FILE* fp);

  // The open archive's stream (null when nothing is open), for a check that
  // must read the very file that is then extracted from. Items are read with
  // a seek of their own, so reading it does not disturb the reader.
  FILE* stream() const { return archive_ != nullptr ? archive_->fp : nullptr; }

  size_t input_size() const { return in_size_; }
  size_t output_size() const { return out_size_; }

 private:
  int DecompressItem(const UpkItem* item, FILE* fp);
  bool AllocateBuffer(uint8_t** buffer, size_t* size);

  Allocator allocate_;
  UpkArchive* archive_ = nullptr;
  uint8_t* in_buf_ = nullptr;
  size_t in_size_ = kBufferSize;
  uint8_t* out_buf_ = nullptr;
  size_t out_size_ = kBufferSize;
};
