#include "frame/signals.h"

#include <gtest/gtest.h>

#include "frame/check_reasons.h"

namespace frame {
namespace {

TEST(EndRequestRecordTest, ClearingABreakKeepsATerminateSignalRecordedBeforeIt) {
  g_signals.end_request = kNoEndRequest;
  RecordEndRequest(kBreak);
  // The terminate signal lands after the break was seen, before it is cleared.
  RecordEndRequest(kTerminate);
  EXPECT_FALSE(ClearBreak());
  EXPECT_EQ(g_signals.end_request.load(), kTerminate);
  g_signals.end_request = kNoEndRequest;
  RecordEndRequest(kBreak);
  EXPECT_TRUE(ClearBreak());
  EXPECT_EQ(g_signals.end_request.load(), kNoEndRequest);
  g_checks_due = 0;
}

}  // namespace
}  // namespace frame
