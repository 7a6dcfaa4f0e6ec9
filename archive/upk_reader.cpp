// Index reader of UPK1 archives: upk_open, upk_close, upk_find, upk_read_item.
#include "archive/upk.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "support/holders.h"
#include "updatebase/byte_order.h"

namespace {

bool read_word(FILE* fp, uint32_t* value) {
  uint8_t bytes[4];
  if (fread(bytes, 1, sizeof bytes, fp) != sizeof bytes) {
    return false;
  }
  *value = get_be32(bytes);
  return true;
}

// ---------------------------------------------------------------- index ----

// Reads the header and the whole index with one read. Returns the index
// buffer (caller frees) and its size, or null.
uint8_t* read_index(FILE* fp, uint32_t* size) {
  char magic[sizeof kUpkMagic];
  if (fread(magic, 1, sizeof magic, fp) != sizeof magic ||
      memcmp(magic, kUpkMagic, sizeof magic) != 0) {
    return nullptr;
  }
  uint32_t index_offset;
  if (!read_word(fp, &index_offset) || index_offset > kUpkMaxFilePos ||
      fseek(fp, static_cast<long>(index_offset), SEEK_SET) != 0) {
    return nullptr;
  }
  uint32_t index_size;
  if (!read_word(fp, &index_size) || index_size == 0) {
    return nullptr;
  }
  // An index that cannot be all there is refused before its buffer is
  // allocated, so a forged size never costs gigabytes of memory.
  struct stat st;
  if (fstat(fileno(fp), &st) != 0 ||
      uint64_t{index_offset} + 4 + index_size > static_cast<uint64_t>(st.st_size)) {
    return nullptr;
  }
  auto* buffer = static_cast<uint8_t*>(malloc(index_size));
  if (buffer == nullptr) {
    return nullptr;
  }
  if (fread(buffer, 1, index_size, fp) != index_size) {
    free(buffer);
    return nullptr;
  }
  *size = index_size;
  return buffer;
}

// Builds one item per entry into the buckets. False when the entries do not
// fill the index exactly or an item cannot be allocated; items built so far
// stay in the buckets for upk_close to free.
bool parse_index(UpkArchive* archive, const uint8_t* index, uint32_t size) {
  // Tails make each append O(1) while keeping index order within a bucket.
  UpkItem* tails[kUpkBuckets] = {};
  uint32_t cursor = 0;
  while (cursor != size) {
    const uint32_t remaining = size - cursor;
    if (remaining < kUpkEntryFixedSize + 2) {
      return false;
    }
    const uint8_t* entry = index + cursor;
    const char* name = reinterpret_cast<const char*>(entry + kUpkEntryFixedSize);
    const void* nul = memchr(name, 0, remaining - kUpkEntryFixedSize);
    if (nul == nullptr) {
      return false;
    }
    const size_t name_size = static_cast<const char*>(nul) - name + 1;
    auto* item = static_cast<UpkItem*>(malloc(offsetof(UpkItem, name) + name_size));
    if (item == nullptr) {
      return false;
    }
    item->next = nullptr;
    item->offset = get_be32(entry);
    item->length = get_be32(entry + 4);
    item->mode = get_be32(entry + 8);
    memcpy(item->name, name, name_size);

    const uint8_t bucket = upk_hash(item->name);
    if (tails[bucket] == nullptr) {
      // A bucket is empty until its first item, so there is no list to walk.
      archive->buckets[bucket] = item;
    } else {
      tails[bucket]->next = item;
    }
    tails[bucket] = item;
    cursor += kUpkEntryFixedSize + static_cast<uint32_t>(name_size);
  }
  return true;
}

}  // namespace

uint8_t upk_hash(const char* name) {
  uint8_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = static_cast<uint8_t>(h * 37 + *p);
  }
  return h;
}

UpkArchive* upk_open(const char* path) {
  FILE* fp = fopen(path, "rb");
  if (fp == nullptr) {
    const int err = errno;
    fprintf(stderr, "ERROR: could not open file in upk_open()\n");
    errno = err;
    perror(path);
    return nullptr;
  }
  auto* archive = static_cast<UpkArchive*>(calloc(1, sizeof(UpkArchive)));
  if (archive == nullptr) {
    fclose(fp);
    return nullptr;
  }
  archive->fp = fp;

  uint32_t index_size = 0;
  ScopedMalloc<uint8_t> index{read_index(fp, &index_size)};
  if (!index || !parse_index(archive, index.get(), index_size)) {
    upk_close(archive);
    return nullptr;
  }
  return archive;
}

void upk_close(UpkArchive* archive) {
  if (archive == nullptr) {
    return;
  }
  fclose(archive->fp);
  for (UpkItem* head : archive->buckets) {
    while (head != nullptr) {
      UpkItem* next = head->next;
      free(head);
      head = next;
    }
  }
  free(archive);
}

const UpkItem* upk_find(const UpkArchive* archive, const char* name) {
  for (const UpkItem* item = archive->buckets[upk_hash(name)]; item != nullptr;
       item = item->next) {
    if (strcmp(item->name, name) == 0) {
      return item;
    }
  }
  return nullptr;
}

int32_t upk_read_item(UpkArchive* archive, const UpkItem* item, int32_t position,
                      void* buffer, int32_t capacity) {
  if (position < 0 || capacity < 0) {
    return -1;
  }
  const uint32_t pos = static_cast<uint32_t>(position);
  if (pos == item->length) {
    return 0;
  }
  if (pos > item->length) {
    return -1;
  }
  uint32_t count = item->length - pos;
  if (count > static_cast<uint32_t>(capacity)) {
    count = static_cast<uint32_t>(capacity);
  }
  // Both terms are below 2^32, so their sum cannot wrap in 64 bits.
  const uint64_t file_pos = uint64_t{item->offset} + pos;
  if (file_pos > kUpkMaxFilePos || fseek(archive->fp, static_cast<long>(file_pos), SEEK_SET) != 0) {
    return -1;
  }
  return static_cast<int32_t>(fread(buffer, 1, count, archive->fp));
}
