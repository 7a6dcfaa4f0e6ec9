/*
 * Checks how option letters change the global options, how the arena count follows from them, and
 * how the diagnostic helpers and the lock behave. The option tests reset the shared options, apply
 * a string, then read the fields back, with a recorder catching messages so that both complaints
 * and silence can be asserted. The lock tests first need a process that has run a second thread,
 * and the last test ends a child process on purpose.
 */
#include <pthread.h>

#include <string>

#include "tests/allocator/fixture.h"

namespace orrery::alloc {
namespace {

using testing::MessageRecorder;

struct OptionCase {
  const char* name;
  const char* text;
  bool abort_on_error;
  bool print_stats;
  uint32_t dirty_limit;
  int32_t shift;
};

// A number repeats the letter after it, and the shift simply adds up: "10N2n" gives 10 - 2 = 8.
// The dirty limit halves down to 0, as 1024 reaches 1 after ten f and 0 after eleven. F then
// restarts it at 1, and going up it stays at 0x80000000.
const OptionCase kOptionCases[] = {
    {"empty keeps defaults", "", false, false, 1024, 0},
    {"ff quarters the limit", "ff", false, false, 256, 0},
    {"F then f restores it", "Ff", false, false, 1024, 0},
    {"count 2 before f", "2f", false, false, 256, 0},
    {"twelve halvings reach 0", "12f", false, false, 0, 0},
    {"F after 0 gives 1", "12fF", false, false, 1, 0},
    {"doubling stops before overflow", "40F", false, false, 0x80000000u, 0},
    {"count 0 applies nothing", "0P", false, false, 1024, 0},
    {"A and P", "AP", true, true, 1024, 0},
    {"later letters override", "APap", false, false, 1024, 0},
    {"three N", "NNN", false, false, 1024, 3},
    {"count 3 before N", "3N", false, false, 1024, 3},
    {"n goes negative", "nnnn", false, false, 1024, -4},
    {"B and b are accepted", "Bb", false, false, 1024, 0},
    {"multi-digit count", "10N2n", false, false, 1024, 8},
};

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

class OptionStrings : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionStrings, ApplyLettersLeftToRight) {
  const OptionCase& c = GetParam();
  MessageRecorder recorder;
  // The options are global, so without this reset a case would start from what the previous one
  // left.
  reset_options();
  apply_option_string(c.text);
  EXPECT_EQ(options.abort_on_error, c.abort_on_error);
  EXPECT_EQ(options.print_stats_at_exit, c.print_stats);
  EXPECT_EQ(options.dirty_page_limit, c.dirty_limit);
  EXPECT_EQ(options.arena_count_shift, c.shift);
  EXPECT_TRUE(recorder.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, OptionStrings, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // Googletest accepts only letters, digits and underscores in a
                           // parameter's name, so "count 2 before f" becomes "count_2_before_f".
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(OptionStrings, UnsupportedLetterIsReportedPerRepetitionAndSkipped) {
  MessageRecorder recorder;
  reset_options();
  apply_option_string("x3yP");
  // One line for x and three for y, so index 3 is the last y; the P after them still takes effect.
  ASSERT_EQ(recorder.lines.size(), 4u);
  EXPECT_EQ(recorder.lines[0], "<jemalloc>: (malloc) Unsupported character in malloc options: 'x'\n");
  EXPECT_EQ(recorder.lines[3], "<jemalloc>: (malloc) Unsupported character in malloc options: 'y'\n");
  EXPECT_TRUE(options.print_stats_at_exit);
}

TEST(OptionStrings, TrailingDigitsReportAnEmptyLetterAndEndTheSource) {
  MessageRecorder recorder;
  reset_options();
  apply_option_string("P2");
  ASSERT_EQ(recorder.lines.size(), 2u);
  EXPECT_EQ(recorder.lines[1], "<jemalloc>: (malloc) Unsupported character in malloc options: ''\n");
  EXPECT_TRUE(options.print_stats_at_exit);
}

TEST(OptionStrings, ArenaCountFollowsTheShiftAndSaturates) {
  struct {
    const char* letters;
    // The count is 1 << shift, held between 1 and 262144 (1 << 18): 17 still gives its exact
    // power, while 20 and 40 both hit the ceiling.
    size_t arenas;
  } cases[] = {{"", 1}, {"NNN", 8}, {"n", 1}, {"nnnn", 1}, {"20N", 262144}, {"40N", 262144}, {"17N", 131072}};
  for (const auto& c : cases) {
    testing::build_allocator(c.letters);
    EXPECT_EQ(arena_count, c.arenas) << c.letters;
    EXPECT_NE(arena_table[0], nullptr);
  }
}

TEST(Diagnostics, FormatDecimalFillsBackwards) {
  char buffer[65];
  // The text is read through the returned pointer, not from the start of the buffer.
  EXPECT_STREQ(format_decimal(0, buffer), "0");
  EXPECT_STREQ(format_decimal(1048576, buffer), "1048576");
  EXPECT_STREQ(format_decimal(UINT64_MAX, buffer), "18446744073709551615");
}

TEST(Diagnostics, PrintLineTruncatesAt4096Bytes) {
  MessageRecorder recorder;
  std::string long_text(5000, 'z');
  print_line("%s|%d", long_text.c_str(), 7);
  ASSERT_EQ(recorder.lines.size(), 1u);
  // 4096 bytes include the terminating zero, so 4095 z's remain and the "|7" is cut off.
  EXPECT_EQ(recorder.lines[0].size(), 4095u);
  print_line("Allocated: %zu, mapped: %zu\n", size_t{112}, size_t{2097152});
  EXPECT_EQ(recorder.lines[1], "Allocated: 112, mapped: 2097152\n");
}

// Once a second thread has run, the lock is taken for real (while the
// process has one thread it is skipped altogether).
void start_a_thread() {
  pthread_t t;
  pthread_create(
      &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  pthread_join(t, nullptr);
  ASSERT_FALSE(__libc_single_threaded);
}

TEST(Diagnostics, CreateLockMakesAFreeLock) {
  start_a_thread();
  Mutex mutex;
  ASSERT_FALSE(create_lock(&mutex));
  mutex.lock();
  // The lock is not recursive: even the thread holding it is refused.
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// Threads that find the lock taken sleep on it and are woken in turn: no
// increment is lost, and every one of them gets through.
TEST(Diagnostics, LockExcludesUnderContention) {
  // Static, so that the lambda can reach both without a capture; pthread_create takes a plain
  // function pointer.
  static Mutex mutex;
  static long counter;
  create_lock(&mutex);
  counter = 0;
  constexpr int kThreads = 4;
  constexpr long kRounds = 200000;
  pthread_t threads[kThreads];
  for (pthread_t& t : threads) {
    pthread_create(
        &t, nullptr,
        [](void*) -> void* {
          for (long i = 0; i < kRounds; ++i) {
            LockGuard guard(&mutex);
            // A plain read and write, not atomic: the total of 800000 comes out only if the guard
            // keeps threads apart.
            counter = counter + 1;
          }
          return nullptr;
        },
        nullptr);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(counter, kThreads * kRounds);
}

using DiagnosticsDeathTest = ::testing::Test;

TEST_F(DiagnosticsDeathTest, StopsFaultRatherThanAbort) {
  // SIGSEGV is required, so ending through SIGABRT would fail here; the empty pattern accepts any
  // output.
  EXPECT_EXIT(consistency_failure(), ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace orrery::alloc
