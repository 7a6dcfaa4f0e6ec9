// Infallible allocation for the runtime: these return only a usable block,
// or end the process with a message that states the size requested. Also
// the process-wide replacement of abort().
//
//   orr_xmalloc, orr_xcalloc, orr_xrealloc, orr_xstrdup, orr_xstrndup,
//   orr_xposix_memalign, orr_xmemalign, orr_xvalloc, orr_posix_memalign,
//   orr_malloc_usable_size, orr_malloc_size_of, orralloc_abort,
//   orralloc_handle_oom, orralloc_set_oom_abort_handler, abort
#include <errno.h>
#include <stdint.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "allocator/allocator.h"
#include "allocator/internal.h"

namespace {

// A plain word: written by the runtime, read once per out-of-memory stop.
void (*oom_handler)(size_t);

}  // namespace

void orralloc_abort(const char* message) {
  fputs(message, stderr);
  fputc('\n', stderr);
  // A fault rather than SIGABRT, so the crash shows the caller on the stack.
  orrery::alloc::store_to_zero(33);
  abort();
}

void orralloc_handle_oom(size_t size) {
  char message[] = "out of memory: 0x0000000000000000 bytes requested";
  if (oom_handler != nullptr) oom_handler(size);
  static const char digits[] = "0123456789ABCDEF";
  for (size_t position = 32; size != 0 && position >= 17; --position) {
    message[position] = digits[size & 0xF];
    size >>= 4;
  }
  orralloc_abort(message);
}

void orralloc_set_oom_abort_handler(void (*handler)(size_t)) { oom_handler = handler; }

extern "C" {

// The wrappers retry after the handler: that matters only if it returned.
void* orr_xmalloc(size_t size) {
  void* block = malloc(size);
  while (block == nullptr && size != 0) {
    orralloc_handle_oom(size);
    block = malloc(size);
  }
  return block;
}

void* orr_xcalloc(size_t count, size_t size) {
  void* block = calloc(count, size);
  while (block == nullptr && count != 0 && size != 0) {
    orralloc_handle_oom(size);
    block = calloc(count, size);
  }
  return block;
}

void* orr_xrealloc(void* pointer, size_t size) {
  void* block = realloc(pointer, size);
  while (block == nullptr && size != 0) {
    orralloc_handle_oom(size);
    block = realloc(pointer, size);
  }
  return block;
}

char* orr_xstrdup(const char* text) {
  char* copy = strdup(text);
  while (copy == nullptr) {
    orralloc_handle_oom(0);
    copy = strdup(text);
  }
  return copy;
}

char* orr_xstrndup(const char* text, size_t n) {
  char* copy = strndup(text, n);
  while (copy == nullptr) {
    orralloc_handle_oom(n);
    copy = strndup(text, n);
  }
  return copy;
}

int orr_xposix_memalign(void** result, size_t alignment, size_t size) {
  int error = posix_memalign(result, alignment, size);
  while (error == ENOMEM) {
    orralloc_handle_oom(size);
    error = posix_memalign(result, alignment, size);
  }
  return error;
}

void* orr_xmemalign(size_t alignment, size_t size) {
  void* block = memalign(alignment, size);
  while (block == nullptr && errno != EINVAL) {
    orralloc_handle_oom(size);
    block = memalign(alignment, size);
  }
  return block;
}

void* orr_xvalloc(size_t size) {
  void* block = valloc(size);
  while (block == nullptr) {
    orralloc_handle_oom(size);
    block = valloc(size);
  }
  return block;
}

int orr_posix_memalign(void** result, size_t alignment, size_t size) {
  return posix_memalign(result, alignment, size);
}

size_t orr_malloc_usable_size(const void* pointer) {
  return pointer == nullptr ? 0 : malloc_usable_size(const_cast<void*>(pointer));
}

size_t orr_malloc_size_of(const void* pointer) { return orr_malloc_usable_size(pointer); }

void abort(void) noexcept { orralloc_abort("Redirecting call to abort() to orralloc_abort\n"); }

}  // extern "C"
