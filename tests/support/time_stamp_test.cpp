#include "support/time_stamp.h"

#include <gtest/gtest.h>

TEST(TimeStampNow, BothFlagsReadOneClockThatNeverDecreases) {
  orrery::TimeStamp previous = orrery::TimeStamp::Now(true);
  for (int i = 0; i < 1000; ++i) {
    orrery::TimeStamp next = orrery::TimeStamp::Now(i % 2 == 0);
    EXPECT_FALSE(next.IsNull());
    EXPECT_LE(previous, next);
    previous = next;
  }
}
