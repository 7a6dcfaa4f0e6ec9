/*
 * Loops over fread until the requested size has arrived.
 */
#include "updatebase/stream_io.h"

namespace {

constexpr size_t kMaxReadChunk = 2147483647;

}  // namespace

bool read_exactly(FILE* fp, void* buffer, size_t size) {
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    size_t want = size - done;
    // 3000000000 bytes are read as 2147483647 and then 852516353.
    if (want > kMaxReadChunk) want = kMaxReadChunk;
    if (fread(out + done, 1, want, fp) != want) return false;
    done += want;
  }
  return true;
}
