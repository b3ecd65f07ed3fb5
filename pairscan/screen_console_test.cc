#include "pairscan/screen_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "frame/console_text.h"
#include "frame/process.h"
#include "frame/program.h"
#include "frame/sys_calls.h"
#include "tests/test_support.h"

namespace pairscan {
namespace {

// The screen bound to one end of a socket pair, which carries both the
// screen's bytes and the keys typed; the test holds the other end.
class ScreenConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0);
    frame::PendingError = 0;
  }
  void TearDown() override {
    frame::g_system_calls = frame::RealSystemCalls();
    frame::g_process.stop = frame::kNoStop;
    frame::BindConsoleText(1);
    close(ends_[0]);
    close(ends_[1]);
  }
  // What the screen has sent so far.
  std::string Shown() {
    std::string shown;
    char chunk[4096];
    for (ssize_t count; (count = recv(ends_[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
      shown.append(chunk, static_cast<size_t>(count));
    }
    return shown;
  }
  int ends_[2];
};

TEST_F(ScreenConsoleTest, AScreenWithAKeyboardShowsEveryGroupAtOnceInGlyphs) {
  BindScreen(ends_[0], true);
  EXPECT_TRUE(HasKeyboard());
  frame::WriteText("Pos 2:");
  frame::EndWrite();
  EXPECT_EQ(Shown(), "Pos 2:");
  frame::WriteText(
      " 67\x10"
      "88");
  frame::EndLine();
  EXPECT_EQ(Shown(), " 67\u25BA88\r\n");
}

TEST_F(ScreenConsoleTest, AKeyIsTakenWholeAndTypedKeysWaitTheirTurn) {
  BindScreen(ends_[0], true);
  const std::string kKeys = "\x1b[15~k\xc3\xa9";  // F5, k, a two-byte letter
  ASSERT_EQ(write(ends_[1], kKeys.data(), kKeys.size()), static_cast<ssize_t>(kKeys.size()));
  WaitKey();
  char rest[16];
  ASSERT_EQ(recv(ends_[0], rest, 1, MSG_PEEK), 1);
  EXPECT_EQ(rest[0], 'k') << "the whole escape sequence was one key";
  WaitKey();
  WaitKey();
  EXPECT_EQ(recv(ends_[0], rest, sizeof rest, MSG_DONTWAIT), -1) << "the letter was one key";
}

TEST_F(ScreenConsoleTest, AFileBehindTheScreenGetsWholePiecesAndTheRestAtTheEnd) {
  int file = testing_support::NamelessFile();
  ASSERT_GE(file, 0);
  BindScreen(file, false);
  EXPECT_FALSE(HasKeyboard());
  WaitKey();  // returns at once
  std::string expected;
  for (size_t i = 0; i < kGatherSize / 3; ++i) {
    frame::WriteText("line \x01\r\n");
    expected += "line \u263A\r\n";
  }
  // The full pieces go out on the stream's writer thread.
  auto size = [&] {
    struct stat info;
    return fstat(file, &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  };
  EXPECT_TRUE(testing_support::WaitUntil([&] { return size() > 2 * kGatherSize; }))
      << "full pieces went out";
  EXPECT_LT(size(), expected.size()) << "the rest waits for the end";
  frame::CloseConsoleText();
  EXPECT_TRUE(testing_support::ContentOf(file) == expected);
  close(file);
}

TEST_F(ScreenConsoleTest, ABreakShowsTheHeldTextThenTheBreakAndEnds) {
  BindScreen(ends_[0], false);
  EXPECT_EXIT(
      {
        frame::WriteText("held");
        frame::g_process.stop = frame::kBreak;
        frame::ActOnBreak();
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(Shown(), "held^C\r\n");
}

}  // namespace
}  // namespace pairscan
