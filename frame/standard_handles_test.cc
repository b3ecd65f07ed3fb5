#include "frame/standard_handles.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace frame {
namespace {

TEST(StandardHandlesTest, ClosedHandlesAreTakenAndStillActClosed) {
  EXPECT_EXIT(
      {
        close(0);
        close(1);
        close(2);
        PlugClosedStandardHandles();
        bool taken = (fcntl(0, F_GETFL) & O_PATH) != 0 && (fcntl(1, F_GETFL) & O_PATH) != 0 &&
                     (fcntl(2, F_GETFL) & O_PATH) != 0;
        int next = open("/dev/null", O_RDONLY);
        char byte;
        bool closed =
            read(0, &byte, 1) == -1 && errno == EBADF && write(1, "x", 1) == -1 && errno == EBADF;
        _exit(taken && next > 2 && closed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace frame
