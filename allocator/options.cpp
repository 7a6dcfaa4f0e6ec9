// Option letters, diagnostics, the fatal stops and lock creation.
//
//   apply_option_string, reset_options, print_line, format_decimal,
//   fatal_stop, consistency_failure, create_lock,
//   _malloc_options, _malloc_message (exported variables)
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "allocator/internal.h"

namespace {

void write_default(const char* a, const char* b, const char* c, const char* d) {
  // Unbuffered on purpose: diagnostics must get out even while the heap is
  // inconsistent, and may be written from inside malloc.
  for (const char* text : {a, b, c, d}) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
  }
}

}  // namespace

// Initialised data, so a host can point them elsewhere before any code runs.
extern "C" {
__attribute__((used)) const char* _malloc_options = "";
__attribute__((used)) void (*_malloc_message)(const char*, const char*, const char*, const char*) = write_default;
}

namespace orrery::alloc {

Options options;

void reset_options() { options = Options{}; }

namespace {

void apply_option_letter(char letter) {
  switch (letter) {
    case 'A':
      options.abort_on_error = true;
      break;
    case 'a':
      options.abort_on_error = false;
      break;
    case 'B':
    case 'b':
      break;
    case 'F':
      if (options.dirty_page_limit == 0) {
        options.dirty_page_limit = 1;
      } else if (options.dirty_page_limit <= UINT32_MAX / 2) {
        options.dirty_page_limit *= 2;
      }
      break;
    case 'f':
      options.dirty_page_limit /= 2;
      break;
    case 'N':
      // Every shift from 18 up asks for the same arena count, so saturating
      // here changes nothing but keeps a long run of letters from overflowing.
      if (options.arena_count_shift < INT32_MAX) options.arena_count_shift += 1;
      break;
    case 'n':
      if (options.arena_count_shift > INT32_MIN) options.arena_count_shift -= 1;
      break;
    case 'P':
      options.print_stats_at_exit = true;
      break;
    case 'p':
      options.print_stats_at_exit = false;
      break;
    default: {
      char text[2] = {letter, '\0'};
      _malloc_message("<jemalloc>", ": (malloc) Unsupported character in malloc options: '", text, "'\n");
      break;
    }
  }
}

}  // namespace

void apply_option_string(const char* text) {
  const char* p = text;
  while (*p != '\0') {
    uint32_t count = 1;
    if (*p >= '0' && *p <= '9') {
      count = 0;
      while (*p >= '0' && *p <= '9') {
        count = count * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
      }
    }
    char letter = *p;
    for (uint32_t i = 0; i < count; ++i) apply_option_letter(letter);
    if (letter == '\0') return;
    ++p;
  }
}

void print_line(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  _malloc_message(buffer, "", "", "");
}

char* format_decimal(uint64_t value, char buffer[65]) {
  size_t i = 64;
  buffer[i] = '\0';
  do {
    buffer[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return buffer + i;
}

// The compiler must not see that the address is null, or it would drop the
// store and everything after it; the null check of the undefined-behaviour
// sanitizer must not report it either, since the fault is the point.
__attribute__((noinline, no_sanitize("null"))) void store_to_zero(int value) {
  uintptr_t zero = 0;
  asm volatile("" : "+r"(zero));
  *reinterpret_cast<volatile int*>(zero) = value;
}

void fatal_stop() {
  store_to_zero(50);
  abort();
}

void consistency_failure() {
  store_to_zero(1610);
  fatal_stop();
}

bool create_lock(Mutex* mutex) {
  new (mutex) Mutex();
  return false;
}

void Mutex::lock_slow() {
  // A holder keeps the lock for a short stretch of bookkeeping: spinning a
  // little first saves the two system calls of sleeping and waking.
  for (int spin = 0; spin < 100; ++spin) {
    if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
    __builtin_ia32_pause();
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) {
    syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
  }
}

void Mutex::wake() { syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace orrery::alloc
