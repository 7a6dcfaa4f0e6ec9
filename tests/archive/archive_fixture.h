// Fixtures of the archive tests: file helpers and hand-made archive pieces for
// indexes that the writer would never produce.
#pragma once

#include <bzlib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/common/scratch_dir.h"
#include "updatebase/byte_order.h"

using Bytes = std::vector<uint8_t>;

inline bool write_file(const std::string& path, const Bytes& bytes) {
  FILE* fp = fopen(path.c_str(), "wb");
  if (fp == nullptr) {
    return false;
  }
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  return fclose(fp) == 0 && ok;
}

inline Bytes read_file(const std::string& path) {
  Bytes bytes;
  FILE* fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    return bytes;
  }
  uint8_t chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, fp)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  fclose(fp);
  return bytes;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Deterministic bytes; `runs` > 1 makes them compressible.
inline Bytes pattern_bytes(size_t size, uint32_t seed, size_t runs = 1) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    if (i % runs == 0) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
    }
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

// A whole bzip2 stream of data at the highest block size, as the archive
// writer makes its items; empty if the library refuses.
inline Bytes bzip2(Bytes data) {
  unsigned int size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  Bytes out(size);
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                               reinterpret_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

inline Bytes be32(uint32_t v) {
  Bytes b(4);
  put_be32(b.data(), v);
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

inline Bytes index_entry(uint32_t offset, uint32_t length, uint32_t mode, const std::string& name) {
  return cat({be32(offset), be32(length), be32(mode), text(name), Bytes{0}});
}

// "UPK1" with the index right after the 8-byte header, then `data`.
inline Bytes archive_with_index(const Bytes& entries, const Bytes& data = {}) {
  return cat({text("UPK1"), be32(8), be32(static_cast<uint32_t>(entries.size())), entries, data});
}

// Where `data` begins in archive_with_index(entries, data).
inline uint32_t data_offset(const Bytes& entries) { return 12 + static_cast<uint32_t>(entries.size()); }
