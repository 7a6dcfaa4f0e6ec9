// Writes UPK1 update archives: item data is streamed into the file as it is
// added, the index follows the last item, and the header's index offset is
// filled in when the archive is finished.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

class UpkWriter {
 public:
  UpkWriter() = default;
  ~UpkWriter();
  UpkWriter(const UpkWriter&) = delete;
  UpkWriter& operator=(const UpkWriter&) = delete;

  // Each call returns false on failure; error() then says why.
  bool Open(const char* path);

  // Adds an item holding `data` compressed as one bzip2 stream.
  bool AddItem(const char* name, const void* data, size_t size, uint32_t mode);
  // Adds an item holding the contents of the file at `path`, compressed.
  bool AddFile(const char* name, const char* path, uint32_t mode);
  // Adds an item whose stored bytes are exactly `bytes`, compressed or not.
  bool AddStored(const char* name, const void* bytes, size_t size, uint32_t mode);

  // Writes the index and the header; the archive is complete once this
  // returns true. Without it the file is not a valid archive.
  bool Finish();

  const std::string& error() const { return error_; }

 private:
  struct Entry {
    std::string name;
    uint32_t offset;
    uint32_t length;
    uint32_t mode;
  };
  class Compressor;

  bool BeginItem(const char* name);
  bool EndItem(const char* name, uint32_t mode);
  bool WriteIndex();
  bool WriteBytes(const void* bytes, size_t size);
  bool Fail(const std::string& why);

  FILE* fp_ = nullptr;
  uint64_t pos_ = 0;        // bytes written so far
  uint64_t item_start_ = 0;  // where the item being added began
  std::vector<Entry> entries_;
  std::string error_;
};
