#include "frame/signals.h"

#include <gtest/gtest.h>

#include "frame/check_reasons.h"

namespace frame {
namespace {

TEST(StopRecordTest, ClearingABreakKeepsAStopSignalRecordedBeforeIt) {
  g_process.stop = kNoStop;
  RecordStopKind(kBreak);
  // The stop signal lands after the break was seen, before it is cleared.
  RecordStopKind(kStopSignal);
  EXPECT_FALSE(ClearBreak());
  EXPECT_EQ(g_process.stop.load(), kStopSignal);
  g_process.stop = kNoStop;
  RecordStopKind(kBreak);
  EXPECT_TRUE(ClearBreak());
  EXPECT_EQ(g_process.stop.load(), kNoStop);
  g_checks_due = 0;
}

}  // namespace
}  // namespace frame
