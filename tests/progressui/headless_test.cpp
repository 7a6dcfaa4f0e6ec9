#include <gtest/gtest.h>
#include <stdlib.h>

#include "progressui/progress_ui.h"

namespace {

// Without a display the toolkit does not start and the updater must go on
// at once, without a window and without a word on the terminal.
TEST(ProgressWindow, NoDisplayMeansNoWindow) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  char program[] = "/nonexistent/updater";
  char* args[] = {program, nullptr};
  int argc = 1;
  char** argv = args;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  SetupProgressUI(&argc, &argv);
  EXPECT_EQ(argc, 1);
  EXPECT_STREQ(argv[0], program);
  SetProgress(10.0f);
  EXPECT_EQ(ShowProgressWindow(), -1);
  QuitProgressUI();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
