// UpkWriter: UPK1 archives with bzip2-compressed items.
#include "tools/upk_writer.h"

#include <bzlib.h>
#include <errno.h>
#include <string.h>

#include "support/holders.h"
#include "updatebase/byte_order.h"

namespace {

constexpr char kMagic[4] = {'U', 'P', 'K', '1'};
// The reader seeks with signed 32-bit positions.
constexpr uint64_t kMaxFilePos = 0x7fffffffu;
// 65536 bytes, the size both of AddFile's read buffer and of the output buffer that Step keeps on
// the stack.
constexpr size_t kChunk = 1 << 16;

}  // namespace

// One bzip2 compression stream whose output goes straight to the archive.
class UpkWriter::Compressor {
 public:
  explicit Compressor(UpkWriter* writer) : writer_(writer) {
    // Null allocator fields make libbz2 use malloc and free.
    memset(&bz_, 0, sizeof bz_);
    // Block size 9 is the largest libbz2 offers. The stream needs an end call only if this
    // succeeded, which live_ remembers for the destructor.
    live_ = BZ2_bzCompressInit(&bz_, 9, 0, 0) == BZ_OK;
  }
  ~Compressor() {
    if (live_) {
      BZ2_bzCompressEnd(&bz_);
    }
  }
  bool live() const { return live_; }

  // Empty input takes no step at all, because BZ_RUN without input is an error to libbz2; Finish
  // then still yields a valid empty stream.
  bool Feed(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // avail_in is an unsigned int; feed large inputs in slices.
      const unsigned slice = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
      bz_.next_in = const_cast<char*>(p);
      bz_.avail_in = slice;
      // A step stops early when its output buffer fills, so a slice may need several.
      while (bz_.avail_in > 0) {
        if (Step(BZ_RUN) != BZ_RUN_OK) {
          return false;
        }
      }
      p += slice;
      size -= slice;
    }
    return true;
  }

  bool Finish() {
    // BZ_FINISH_OK means that more output is pending, BZ_STREAM_END that the last byte has been
    // handed out.
    for (;;) {
      const int ret = Step(BZ_FINISH);
      if (ret != BZ_FINISH_OK) {
        return ret == BZ_STREAM_END;
      }
    }
  }

 private:
  // Runs one step and writes what it produced. Returns libbz2's result, or
  // BZ_IO_ERROR when the output could not be written.
  int Step(int action) {
    char out[kChunk];
    bz_.next_out = out;
    bz_.avail_out = sizeof out;
    const int ret = BZ2_bzCompress(&bz_, action);
    const size_t produced = sizeof out - bz_.avail_out;
    if (produced > 0 && !writer_->WriteBytes(out, produced)) {
      // Neither Feed nor Finish accepts this code, so a failed write ends both.
      return BZ_IO_ERROR;
    }
    return ret;
  }

  UpkWriter* writer_;
  bz_stream bz_;
  bool live_ = false;
};

UpkWriter::~UpkWriter() {
  if (fp_ != nullptr) {
    fclose(fp_);
  }
}

// Keeps the first cause: when a write fails inside Step, AddItem's later "bzip2 compression
// failed" does not replace it. A set error also blocks further items and the index.
bool UpkWriter::Fail(const std::string& why) {
  if (error_.empty()) {
    error_ = why;
  }
  return false;
}

bool UpkWriter::WriteBytes(const void* bytes, size_t size) {
  if (fwrite(bytes, 1, size, fp_) != size) {
    return Fail(std::string("write failed: ") + strerror(errno));
  }
  pos_ += size;
  // Keeping pos_ within the limit also means that the casts to uint32_t in EndItem and WriteIndex
  // lose nothing.
  if (pos_ > kMaxFilePos) {
    return Fail("archive larger than 2 GiB");
  }
  return true;
}

bool UpkWriter::Open(const char* path) {
  if (fp_ != nullptr) {
    return Fail("archive already open");
  }
  fp_ = fopen(path, "wb");
  if (fp_ == nullptr) {
    return Fail(std::string("cannot create: ") + strerror(errno));
  }
  pos_ = 0;
  entries_.clear();
  error_.clear();
  // The index offset is patched in by Finish.
  uint8_t header[8] = {};
  memcpy(header, kMagic, sizeof kMagic);
  return WriteBytes(header, sizeof header);
}

bool UpkWriter::BeginItem(const char* name) {
  if (fp_ == nullptr) {
    return Fail("archive not open");
  }
  // A failed item may have left part of its bytes in the file, so nothing may be added after it.
  if (!error_.empty()) {
    return false;
  }
  if (name[0] == '\0') {
    return Fail("empty item name");
  }
  item_start_ = pos_;
  return true;
}

bool UpkWriter::EndItem(const char* name, uint32_t mode) {
  // The length counts the bytes stored, after compression; the original size is not recorded. The
  // first item starts at 8, behind the header.
  entries_.push_back(Entry{name, static_cast<uint32_t>(item_start_),
                           static_cast<uint32_t>(pos_ - item_start_), mode});
  return true;
}

bool UpkWriter::AddItem(const char* name, const void* data, size_t size, uint32_t mode) {
  if (!BeginItem(name)) {
    return false;
  }
  Compressor bz(this);
  if (!bz.live()) {
    return Fail("cannot start bzip2 compression");
  }
  if (!bz.Feed(data, size) || !bz.Finish()) {
    return Fail("bzip2 compression failed");
  }
  return EndItem(name, mode);
}

bool UpkWriter::AddFile(const char* name, const char* path, uint32_t mode) {
  if (!BeginItem(name)) {
    return false;
  }
  ScopedFile in{fopen(path, "rb")};
  if (!in) {
    return Fail(std::string(path) + ": " + strerror(errno));
  }
  Compressor bz(this);
  if (!bz.live()) {
    return Fail("cannot start bzip2 compression");
  }
  std::vector<char> chunk(kChunk);
  size_t got;
  while ((got = fread(chunk.data(), 1, chunk.size(), in.get())) > 0) {
    if (!bz.Feed(chunk.data(), got)) {
      return Fail("bzip2 compression failed");
    }
  }
  // fread returns 0 at the end of the file and on an error alike; without this test a partly read
  // file would be indexed as a complete item.
  if (ferror(in.get())) {
    return Fail(std::string(path) + ": read failed");
  }
  if (!bz.Finish()) {
    return Fail("bzip2 compression failed");
  }
  return EndItem(name, mode);
}

bool UpkWriter::AddStored(const char* name, const void* bytes, size_t size, uint32_t mode) {
  if (!BeginItem(name) || !WriteBytes(bytes, size)) {
    return false;
  }
  return EndItem(name, mode);
}

bool UpkWriter::Finish() {
  if (fp_ == nullptr) {
    return Fail("archive not open");
  }
  // After an earlier error the index is left out, but the file is still closed.
  const bool written = error_.empty() && WriteIndex();
  FILE* fp = fp_;
  // Cleared before closing so that the destructor does not close the stream again, and Open can be
  // used anew.
  fp_ = nullptr;
  // Closing flushes buffered data, so a full disk may show up only here.
  if (fclose(fp) != 0 && written) {
    return Fail(std::string("write failed: ") + strerror(errno));
  }
  return written;
}

bool UpkWriter::WriteIndex() {
  if (entries_.empty()) {
    return Fail("an archive must hold at least one item");
  }
  // The first four bytes are reserved for the length of the records, which is known only after the
  // loop.
  std::vector<uint8_t> index(4);
  for (const Entry& e : entries_) {
    uint8_t fixed[12];
    put_be32(fixed, e.offset);
    put_be32(fixed + 4, e.length);
    put_be32(fixed + 8, e.mode);
    index.insert(index.end(), fixed, fixed + sizeof fixed);
    index.insert(index.end(), e.name.begin(), e.name.end());
    // The NUL ends the variable-length name. A one-letter name makes a record of 12 + 1 + 1 = 14
    // bytes.
    index.push_back(0);
  }
  if (index.size() - 4 > UINT32_MAX) {
    return Fail("index too large");
  }
  put_be32(index.data(), static_cast<uint32_t>(index.size() - 4));
  uint8_t offset_word[4];
  // Taken before the index is written, as WriteBytes moves pos_. With one item of 100 bytes the
  // index begins at 8 + 100 = 108.
  put_be32(offset_word, static_cast<uint32_t>(pos_));
  if (!WriteBytes(index.data(), index.size())) {
    return false;
  }
  // Overwrites the zero word behind the magic. It bypasses WriteBytes because these bytes are
  // already counted in pos_.
  if (fseek(fp_, 4, SEEK_SET) != 0 || fwrite(offset_word, 1, 4, fp_) != 4) {
    return Fail(std::string("write failed: ") + strerror(errno));
  }
  return true;
}
