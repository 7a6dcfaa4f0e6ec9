// The launcher with the stand-in runtime and one more runtime library that
// allocates across the boundary both ways.
#include <gtest/gtest.h>

#include <string>

#include "tests/launcher/app_dir.h"

TEST(LauncherBoundary, RuntimeLibraryAllocatesThroughTheLauncher) {
  AppDir dir;
  dir.CopyIn(ORR_TEST_PROBE_PATH, "liballocprobe.so");
  dir.WriteFile("dependentlibs.list", "libzekdep.so\nliballocprobe.so\nlibzek.so\n");
  RunResult r = dir.Run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("allocator probe: 12 checks passed\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
}
