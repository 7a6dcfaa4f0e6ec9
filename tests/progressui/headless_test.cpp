#include <gtest/gtest.h>
#include <stdlib.h>

#include "progressui/progress_ui.h"

namespace {

// Without a display the toolkit does not start and the updater must go on
// at once, without a window and without a word on the terminal. The
// toolkit still takes its own options out of the command line, so the
// updater's positional arguments are counted without them.
TEST(ProgressWindow, NoDisplayMeansNoWindow) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  char program[] = "/nonexistent/updater";
  char toolkit_option[] = "--class=Updater";
  char patch_dir[] = "/tmp/patch";
  char* args[] = {program, toolkit_option, patch_dir, nullptr};
  int argc = 3;
  char** argv = args;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  SetupProgressUI(&argc, &argv);
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(argv[0], program);
  EXPECT_STREQ(argv[1], patch_dir);

  SetProgress(10.0f);
  EXPECT_EQ(ShowProgressWindow(), -1);
  QuitProgressUI();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
