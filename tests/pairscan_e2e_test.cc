#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "frame/aligned_block.h"
#include "tests/plain_models.h"
#include "tests/pty_driver.h"
#include "tests/test_support.h"

namespace {

using testing_support::BytesReadBy;
using testing_support::IsTextThenReport;
using testing_support::PtySession;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::SameMode;
using testing_support::ScopedTempDir;
using testing_support::Started;
using testing_support::WriteFile;

const std::string kPairscan = PAIRSCAN_PATH;
const std::string kArrow = "\u25BA";
const std::string kPause = "(Press any key to continue)\r\n";

std::string Heading(const std::string& first, const std::string& second) {
  return "Comparing " + first + " with " + second + ".\r\n";
}

struct ScreenRun {
  std::string screen;
  int status;
  std::string out;
};

// Runs to its end on a terminal where nobody types.
ScreenRun OnTerminal(const ScopedTempDir& dir, const std::vector<std::string>& args) {
  PtySession session(kPairscan, args, dir);
  int status = session.Finish();
  EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()))
      << "the terminal's mode is put back";
  return {session.screen(), status, session.Stdout()};
}

// Files in which every second offset differs: `runs` closed runs of length 1.
void WriteAlternating(const ScopedTempDir& dir, int runs) {
  WriteFile(dir.File("a"), std::string(2 * runs + 1, 'a'));
  std::string second;
  for (int i = 0; i < runs; ++i) second += "ab";
  WriteFile(dir.File("b"), second + "a");
}

// The screen lines of `count` runs of WriteAlternating, from run `first` on.
std::string AlternatingRuns(int first, int count) {
  std::string lines;
  for (int run = first; run < first + count; ++run) {
    lines += "Pos " + std::to_string(2 * run + 1) + ": 97" + kArrow + "98. (len 1)\r\n";
  }
  return lines;
}

TEST(PairscanTest, ListsRunsAsTheExamplesShow) {
  struct Case {
    std::string first;
    std::string second;
    std::vector<std::string> filter;
    std::string listing;
  };
  const Case kCases[] = {
      {"ABCDEF",
       "ABXYEFG",
       {},
       "Pos 2: 67" + kArrow + "88 68" + kArrow +
           "89. (len 2)\r\n\r\n"
           "first file ends at 6, before second file.\r\n"},
      {"ABCDEF",
       "ABXYEFG",
       {"67", "88"},
       "Only displaying the change 67 to 88\r\n"
       "Pos 2: 67" +
           kArrow +
           "88. (len 1)\r\n\r\n"
           "first file ends at 6, before second file.\r\n"},
      {"AB",
       "ACD",
       {},
       "Pos 1: 66" + kArrow + "67\r\nfirst file ends at 2, before second file.\r\n"},
      {"ABCD",
       "AX",
       {},
       "Pos 1: 66" + kArrow + "88\r\nsecond file ends at 2, before first file.\r\n"},
      {"AB", "AC", {}, "Pos 1: 66" + kArrow + "67\r\n"},
      {"same", "same", {}, "\r\n"},
      {"", "", {}, "\r\n"},
      {"", "x", {}, "\r\nfirst file ends at 0, before second file.\r\n"},
      {std::string("\x2c\x2c\x01\x2c", 4),
       std::string("\xff\xff\x02\xff", 4),
       {"300", "-1"},
       "Only displaying the change 44 to 255\r\n"
       "Pos 0: 44" +
           kArrow + "255 44" + kArrow +
           "255. (len 2)\r\n"
           "Pos 3: 44" +
           kArrow + "255\r\n"},
      {std::string("\0\1", 2),
       "\5\5",
       {"none", "5"},
       "Only displaying the change 0 to 5\r\nPos 0: 0" + kArrow + "5. (len 1)\r\n\r\n"},
      {"abc",
       "xyz!",
       {"7", "7"},
       "Only displaying the change 7 to 7\r\n\r\n"
       "first file ends at 3, before second file.\r\n"},
  };
  ScopedTempDir dir;
  for (const Case& c : kCases) {
    WriteFile(dir.File("A.DAT"), c.first);
    WriteFile(dir.File("B.DAT"), c.second);
    std::vector<std::string> args = {"A.DAT", "B.DAT"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    ScreenRun run = OnTerminal(dir, args);
    EXPECT_EQ(run.screen, Heading("A.DAT", "B.DAT") + c.listing) << c.first << " / " << c.second;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "") << "nothing goes to the standard output";
  }
}

TEST(PairscanTest, ArgumentCounts) {
  ScopedTempDir dir;
  WriteFile(dir.File("a"), "xy");
  WriteFile(dir.File("b"), "xz");
  const std::string kUsage = "Usage: Pairscan file1 file2 [byte1 byte2]\r\n";
  const std::string kFull = Heading("a", "b") + "Pos 1: 121" + kArrow + "122\r\n";
  struct Case {
    std::vector<std::string> args;
    std::string screen;
  };
  const Case kCases[] = {
      {{}, kUsage},
      {{"a"}, kUsage},
      {{"a", "b", "121"}, kFull},
      {{"a", "b", "1", "2", "3"}, kFull},
      {{"a", "a"}, Heading("a", "a") + "\r\n"},
  };
  for (const Case& c : kCases) {
    ScreenRun run = OnTerminal(dir, c.args);
    EXPECT_EQ(run.screen, c.screen) << c.args.size() << " arguments";
    EXPECT_EQ(run.status, 0);
  }
}

TEST(PairscanTest, FailureReportGoesToTheStandardOutputAfterTheHeading) {
  ScopedTempDir dir;
  WriteFile(dir.File("a"), "x");
  WriteFile(dir.File("dir_is_no_input"), "");
  struct Case {
    std::vector<std::string> args;
    std::string screen;
    int number;
  };
  const Case kCases[] = {
      {{"a", "missing"}, Heading("a", "missing"), 2},
      {{"missing", "a", "1", "2"},
       Heading("missing", "a") + "Only displaying the change 1 to 2\r\n",
       2},
      {{"a", "."}, Heading("a", "."), 5},
  };
  for (const Case& c : kCases) {
    ScreenRun run = OnTerminal(dir, c.args);
    EXPECT_EQ(run.screen, c.screen);
    EXPECT_EQ(run.status, c.number);
    EXPECT_TRUE(IsTextThenReport(run.out, "", c.number)) << run.out;
  }
}

TEST(PairscanTest, ControlCodesInANameAreShownAsGlyphs) {
  ScopedTempDir dir;
  const std::string kName = "a\x1b[31m\x01";
  WriteFile(dir.File(kName), "x");
  ScreenRun run = OnTerminal(dir, {kName, kName});
  EXPECT_EQ(run.screen, "Comparing a\u2190[31m\u263A with a\u2190[31m\u263A.\r\n\r\n");
}

TEST(PairscanTest, ALineFeedInANameMovesDownInTheSameColumn) {
  ScopedTempDir dir;
  const std::string kName = "a\nb";
  WriteFile(dir.File(kName), "x");
  ScreenRun run = OnTerminal(dir, {kName, kName});
  EXPECT_EQ(run.screen, "Comparing a\nb with a\nb.\r\n\r\n")
      << "the LF reaches the screen without a CR before it";
}

TEST(PairscanTest, PausesAfterEvery23rdRunUntilAKeyIsPressed) {
  ScopedTempDir dir;
  WriteAlternating(dir, 47);
  PtySession session(kPairscan, {"a", "b"}, dir);
  const std::string kFirstPage = Heading("a", "b") + AlternatingRuns(0, 23) + kPause;
  ASSERT_TRUE(session.WaitFor(kPause));
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  EXPECT_EQ(session.screen(), kFirstPage) << "nothing more before a key";
  EXPECT_TRUE(session.Running());
  termios mode = session.Mode();
  EXPECT_EQ(mode.c_lflag & (ICANON | ECHO), 0u) << "keys are taken one by one";

  session.Send("\x1b[A");  // a cursor key is one key press
  ASSERT_TRUE(session.WaitFor(kPause, kFirstPage.size()));
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  const std::string kSecondPage = kFirstPage + AlternatingRuns(23, 23) + kPause;
  EXPECT_EQ(session.screen(), kSecondPage) << "the second pause waits anew";
  EXPECT_TRUE(session.Running());

  session.Send("\x1b[15~");  // F5
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_EQ(session.screen(), kSecondPage + AlternatingRuns(46, 1) + "\r\n");
  EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()));
  EXPECT_EQ(session.Stdout(), "");
}

TEST(PairscanTest, KeysTypedAheadEndThePausesAtOnce) {
  ScopedTempDir dir;
  WriteAlternating(dir, 46);
  PtySession session(kPairscan, {"a", "b"}, dir);
  // Typed while the tool waits at its first pause, where it has its mode, so
  // the keys are not echoed; the second key ends the second pause.
  ASSERT_TRUE(session.WaitFor(kPause));
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  session.Send("xy");
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_EQ(session.screen(), Heading("a", "b") + AlternatingRuns(0, 23) + kPause +
                                  AlternatingRuns(23, 23) + kPause + "\r\n");
}

TEST(PairscanTest, KeysTypedWhileTheListingRunsAreNeitherEchoedNorEditedAndEndThePausesInOrder) {
  // Seven pages of runs, the first file a FIFO that the test feeds, so that
  // the keys are typed while the listing waits for its bytes; one byte more
  // than the second file holds, so that the second file ends first.
  constexpr int kPages = 7;
  ScopedTempDir dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  std::string first(2 * kPages * 23 + 2, 'a');
  std::string second;
  for (int run = 0; run < kPages * 23; ++run) second += "ab";
  second += "a";
  WriteFile(dir.File("b"), second);
  std::vector<std::string> pages = {Heading("fifo", "b")};
  for (int page = 0; page < kPages; ++page) {
    pages.push_back(pages.back() + AlternatingRuns(23 * page, 23) + kPause);
  }
  PtySession session(kPairscan, {"fifo", "b"}, dir);
  ASSERT_TRUE(session.WaitFor("Comparing"));
  int writer = open(dir.File("fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // Four runs closed and the fifth open, then the read waits.
  ASSERT_EQ(write(writer, first.data(), 10), 10);
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  EXPECT_EQ(session.screen(), pages[0] + AlternatingRuns(0, 4) + "Pos 9: 97" + kArrow + "98");

  // DEL, Enter, Up, Ctrl-U and a letter: five keys, which line editing
  // would take for an erase, a line end, three letters, a kill of the line
  // and a letter.
  session.Send("\x7f\r\x1b[A\x15x");
  ASSERT_TRUE(session.WaitUntil([&] { return session.KeysWaiting() != 0; }))
      << "the terminal took the keys in";
  ASSERT_EQ(write(writer, first.data() + 10, first.size() - 10),
            static_cast<ssize_t>(first.size() - 10));
  ASSERT_TRUE(session.WaitFor(pages[6])) << "not six pages:\n" << session.screen();
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  EXPECT_EQ(session.screen(), pages[6]) << "the five keys ended the first five pauses, unechoed";
  EXPECT_TRUE(session.Running()) << "the sixth pause waits for a key of its own";

  session.Send("k");
  ASSERT_TRUE(session.WaitFor(pages[7]));
  session.Send("j");  // as the seventh pause line appears
  EXPECT_EQ(session.Finish(), 0);
  close(writer);
  EXPECT_EQ(session.screen(), pages[7] + "\r\nsecond file ends at " +
                                  std::to_string(second.size()) + ", before first file.\r\n")
      << "no key was echoed";
  EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()));
}

TEST(PairscanTest, BreakKeyWhileAReadWaitsActsAtOnce) {
  ScopedTempDir dir;
  WriteFile(dir.File("a"), "abcd");
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  PtySession session(kPairscan, {"a", "fifo"}, dir);
  ASSERT_TRUE(session.WaitFor("Comparing"));
  int writer = open(dir.File("fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "ab", 2), 2);
  ASSERT_TRUE(session.WaitUntilBlockedInRead());  // for the second file's next bytes
  session.Send("\x03");
  EXPECT_EQ(session.Finish(), 255) << "the break ends the waiting read";
  close(writer);
  // The terminal does not echo the key: only the tool's "^C" and line end.
  EXPECT_EQ(session.screen(), Heading("a", "fifo") + "^C\r\n");
  EXPECT_EQ(session.Stdout(), "");
}

TEST(PairscanTest, BreakKeyWhileEqualBytesAreComparedActsAtTheNextOutput) {
  ScopedTempDir dir;
  // Long equal stretches, read from the page cache as fast as a disk allows,
  // then a difference.
  constexpr off_t kEqual = off_t{4} << 30;
  for (const char* name : {"a", "b"}) {
    int fd = open(dir.File(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kEqual), 0);
    ASSERT_EQ(pwrite(fd, name, 1, kEqual), 1);
    close(fd);
  }
  PtySession session(kPairscan, {"a", "b"}, dir);
  // The comparison loop runs once the second file is read: the heading's
  // hand-over, where a break would act at once, lies behind.
  ASSERT_TRUE(session.WaitUntil([&] {
    return testing_support::PositionOfOpenFile(session.ForegroundJob(), dir.File("b")) > 0;
  }));
  session.Send("\x03");
  EXPECT_EQ(session.Finish(), 255);
  EXPECT_EQ(session.screen(), Heading("a", "b") + "Pos " + std::to_string(kEqual) + ":^C\r\n")
      << "the break waits for the next output";
}

TEST(PairscanTest, PausesFollowTheSixteenBitRunCountAsItWraps) {
  ScopedTempDir dir;
  constexpr int kRuns = 32800;
  WriteAlternating(dir, kRuns);
  PtySession session(kPairscan, {"a", "b"}, dir);
  // A key for every pause, typed ahead at the first, where the tool has its
  // mode, so that they are not echoed.
  ASSERT_TRUE(session.WaitFor(kPause));
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  session.Send(std::string(1500, 'k'));
  EXPECT_EQ(session.Finish(), 0);

  // The runs after which a pause line stands.
  std::vector<int> pauses;
  int runs = 0;
  const std::string& screen = session.screen();
  for (size_t line = 0, end; (end = screen.find("\r\n", line)) != std::string::npos;
       line = end + 2) {
    if (screen.compare(line, 4, "Pos ") == 0) ++runs;
    if (screen.compare(line, end - line, "(Press any key to continue)") == 0) {
      pauses.push_back(runs);
    }
  }
  EXPECT_EQ(runs, kRuns);
  std::vector<int> expected;
  for (int run = 23; run <= 32752; run += 23) expected.push_back(run);
  expected.push_back(32784);  // the count went from 32767 to -32768
  EXPECT_EQ(pauses, expected);
}

TEST(PairscanTest, BreakKeyDuringAPauseEndsWith255) {
  ScopedTempDir dir;
  WriteAlternating(dir, 30);
  WriteFile(dir.File("a"), std::string(70, 'a'));  // the lengths differ
  PtySession session(kPairscan, {"a", "b"}, dir);
  ASSERT_TRUE(session.WaitFor(kPause));
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  session.Send("\x03");
  EXPECT_EQ(session.Finish(), 255);
  EXPECT_EQ(session.screen(), Heading("a", "b") + AlternatingRuns(0, 23) + kPause + "^C\r\n")
      << "no further run, no closing line";
  EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()));
  EXPECT_EQ(session.Stdout(), "") << "no report";
}

TEST(PairscanTest, CtrlZSuspendsWithTheTerminalPutBackAndResumesInTheToolsMode) {
  ScopedTempDir dir;
  WriteAlternating(dir, 23);
  PtySession session(kPairscan, {"a", "b"}, dir, PtySession::Launch::kAsJob);
  // Typed before the tool takes its mode, the key would be echoed.
  ASSERT_TRUE(session.WaitFor(kPause));
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  session.Send("\x1a");
  ASSERT_TRUE(session.WaitUntil([&] { return session.ForegroundSuspended(); }));
  EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()))
      << "while suspended, the terminal has the user's mode";
  session.SignalForeground(SIGCONT);
  EXPECT_TRUE(session.WaitUntil([&] {
    return !session.ForegroundSuspended() && (session.Mode().c_lflag & (ICANON | ECHO)) == 0;
  })) << "the tool's mode is back";
  session.Send("k");
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_EQ(session.screen(),
            Heading("a", "b") + AlternatingRuns(0, 23) + kPause + kPause + "\r\n");
  EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()));
}

TEST(PairscanTest, CtrlZWhileAPageIsListedGivesTheModeBackUntilTheToolIsResumed) {
  ScopedTempDir dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  std::string first(2 * 23 + 2, 'a');
  std::string second;
  for (int run = 0; run < 23; ++run) second += "ab";
  second += "a";
  WriteFile(dir.File("b"), second);
  PtySession session(kPairscan, {"fifo", "b"}, dir, PtySession::Launch::kAsJob);
  ASSERT_TRUE(session.WaitFor("Comparing"));
  int writer = open(dir.File("fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, first.data(), 10), 10);
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  EXPECT_EQ(session.Mode().c_lflag & (ICANON | ECHO), 0u) << "the tool's mode while it lists";
  session.Send("\x1a");
  ASSERT_TRUE(session.WaitUntil([&] { return session.ForegroundSuspended(); }));
  EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()))
      << "while suspended, the terminal has the user's mode";
  session.SignalForeground(SIGCONT);
  ASSERT_TRUE(session.WaitUntil([&] {
    return !session.ForegroundSuspended() && (session.Mode().c_lflag & (ICANON | ECHO)) == 0;
  })) << "the tool's mode is back before the next output";
  session.Send("x");  // typed before the pause, unechoed
  ASSERT_TRUE(session.WaitUntil([&] { return session.KeysWaiting() != 0; }));
  ASSERT_EQ(write(writer, first.data() + 10, first.size() - 10),
            static_cast<ssize_t>(first.size() - 10));
  EXPECT_EQ(session.Finish(), 0) << "the key ended the pause";
  close(writer);
  EXPECT_EQ(session.screen(), Heading("fifo", "b") + AlternatingRuns(0, 23) + kPause +
                                  "\r\nsecond file ends at " + std::to_string(second.size()) +
                                  ", before first file.\r\n");
  EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()));
}

TEST(PairscanTest, AResumeAtAPauseShowsThePauseLineAgain) {
  ScopedTempDir dir;
  WriteAlternating(dir, 30);
  PtySession session(kPairscan, {"a", "b"}, dir, PtySession::Launch::kAsJob);
  const std::string kFirstPage = Heading("a", "b") + AlternatingRuns(0, 23) + kPause;
  ASSERT_TRUE(session.WaitFor(kPause));
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  session.SignalForeground(SIGTSTP);  // as the terminal's Ctrl-Z sends it
  ASSERT_TRUE(session.WaitUntil([&] { return session.ForegroundSuspended(); }));
  session.SignalForeground(SIGCONT);  // as `fg` sends it
  EXPECT_TRUE(session.WaitFor(kPause, kFirstPage.size())) << "nothing says that the tool waits";
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  EXPECT_EQ(session.screen(), kFirstPage + kPause);
  session.Send("k");
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_EQ(session.screen(), kFirstPage + kPause + AlternatingRuns(23, 7) + "\r\n")
      << "the key ends the pause as before";
  EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()));
}

// Another program on the same terminal that takes the mode in force for its
// own as it starts, puts its own (keys one by one, no echo, LF shown as CR
// LF) and puts the one it took back as it ends, as a pager in the same
// pipeline does.
class PagerOnTheTerminal {
 public:
  explicit PagerOnTheTerminal(PtySession& terminal) : terminal_(terminal) {}
  void Start() {
    taken_ = terminal_.Mode();
    termios own = taken_;
    own.c_lflag &= ~(ICANON | ECHO);
    own.c_oflag |= OPOST | ONLCR;
    terminal_.SetMode(own);
  }
  void End() { terminal_.SetMode(taken_); }

 private:
  PtySession& terminal_;
  termios taken_{};
};

TEST(PairscanTest, TheTerminalIsLeftAsItWasWhateverTheOrderOfAnotherProgramsStartAndEnd) {
  enum Moment { kBeforeTheRun, kAtThePause, kWhileItWaitsForInput, kAfterTheRun };
  struct Case {
    Moment start;
    Moment end;
  };
  // Not started at the pause and ended after it: the other program would
  // take the mode of the pause, which the tool needs there, for its own.
  const Case kCases[] = {
      {kBeforeTheRun, kAtThePause},
      {kBeforeTheRun, kWhileItWaitsForInput},
      {kBeforeTheRun, kAfterTheRun},
      {kAtThePause, kAtThePause},
      {kWhileItWaitsForInput, kWhileItWaitsForInput},
      {kWhileItWaitsForInput, kAfterTheRun},
      {kAfterTheRun, kAfterTheRun},
  };
  for (const Case& c : kCases) {
    ScopedTempDir dir;
    // 30 runs, the first 61 bytes of the second file, then 10 equal bytes.
    WriteFile(dir.File("a"), std::string(71, 'a'));
    std::string first_part;
    for (int run = 0; run < 30; ++run) first_part += "ab";
    first_part += "a";
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
    // The tool's standard output is a pipe, as in a pipeline with a pager;
    // the test holds its reading end, so that it opens at once.
    ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0666), 0);
    int pipe_end = open(dir.File("pipe").c_str(), O_RDWR);
    ASSERT_GE(pipe_end, 0);
    // The tool starts once a line is typed, so that the other program can
    // start before it.
    PtySession session("/bin/sh", {"-c", "read -r go && exec \"$0\" a fifo > pipe", kPairscan},
                       dir);
    PagerOnTheTerminal pager(session);
    auto at = [&](Moment moment) {
      if (c.start == moment) pager.Start();
      if (c.end == moment) pager.End();
    };
    at(kBeforeTheRun);
    session.Send("\n");
    ASSERT_TRUE(session.WaitFor("Comparing"));
    int writer = open(dir.File("fifo").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, first_part.data(), first_part.size()),
              static_cast<ssize_t>(first_part.size()));
    ASSERT_TRUE(session.WaitFor(kPause));
    ASSERT_TRUE(session.WaitUntilBlockedInRead());
    at(kAtThePause);
    // The user's mode put back over the tool's stands: a line ends the key.
    session.Send(c.start == kBeforeTheRun && c.end == kAtThePause ? "k\n" : "k");
    ASSERT_TRUE(session.WaitFor(AlternatingRuns(29, 1)));
    ASSERT_TRUE(session.WaitUntilBlockedInRead());  // for the rest of the second file
    at(kWhileItWaitsForInput);
    ASSERT_EQ(write(writer, "aaaaaaaaaa", 10), 10);
    EXPECT_EQ(session.Finish(), 0);
    close(writer);
    at(kAfterTheRun);
    EXPECT_TRUE(SameMode(session.Mode(), session.initial_mode()))
        << "started at " << c.start << ", ended at " << c.end;
    close(pipe_end);
  }
}

TEST(PairscanTest, RunsAcrossBlockEndsAndLongEqualStretches) {
  ScopedTempDir dir;
  constexpr size_t kBlock = frame::kFileBlockSize;
  std::string a(3 * kBlock + 50000, 'q');
  std::string b = a;
  // Runs over the block ends (the first block's, where reading ahead takes
  // over, and its multiples), one at the very start and one that reaches
  // the end of both files.
  for (size_t from : {size_t{0}, kBlock - 6, 2 * kBlock - 1, 3 * kBlock - 8, a.size() - 10}) {
    for (size_t i = from; i < from + 10 && i < b.size(); ++i) b[i] = 'r';
  }
  WriteFile(dir.File("a"), a);
  WriteFile(dir.File("b"), b);
  RunResult result = RunTool(dir, kPairscan, {dir.File("a"), dir.File("b")});
  EXPECT_EQ(result.err,
            Heading(dir.File("a"), dir.File("b")) + plain_models::Listing(a, b, kArrow));
}

TEST(PairscanTest, WithoutATerminalListsOnTheStandardErrorWithoutPausing) {
  std::mt19937 random(5);
  ScopedTempDir dir;
  for (int round = 0; round < 3; ++round) {
    std::string a;
    std::string b;
    for (int i = 0; i < 300000 + round * 1000; ++i) a += static_cast<char>(random() % 256);
    b = a.substr(0, a.size() - 500 + round * 700);
    for (size_t i = 0; i < b.size(); ++i) {
      if (random() % 7 == 0) b[i] = static_cast<char>(random() % 256);
    }
    WriteFile(dir.File("a"), a);
    WriteFile(dir.File("b"), b);
    RunResult result = RunTool(dir, kPairscan, {dir.File("a"), dir.File("b")});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              Heading(dir.File("a"), dir.File("b")) + plain_models::Listing(a, b, kArrow))
        << "round " << round;
  }
}

TEST(PairscanTest, WithoutATerminalABreakWhileEqualBytesAreComparedActsAtTheNextWriteGroupClose) {
  ScopedTempDir dir;
  // The tool is kept still amid a long equal stretch, so that the break is
  // recorded there and not while a read waits. A tool that ends before it is
  // caught, as a fast one beside a slow test may, is run again on a stretch
  // eight times as long.
  for (off_t size = off_t{128} << 20;; size *= 8) {
    ASSERT_LE(size, off_t{8} << 30) << "never kept still amid the equal stretch";
    // Holes: an equal stretch that costs no disk, then one differing byte.
    WriteFile(dir.File("a"), "");
    WriteFile(dir.File("b"), "");
    ASSERT_EQ(truncate(dir.File("a").c_str(), size), 0);
    ASSERT_EQ(truncate(dir.File("b").c_str(), size - 1), 0);
    int b = open(dir.File("b").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(b, "x", 1), 1);
    close(b);
    testing_support::RunOptions options;
    options.working_dir = dir.path();
    Started started = testing_support::Start(dir, kPairscan, {"a", "b"}, options);
    auto state = [&] { return testing_support::ProcessState(started.pid); };
    testing_support::WaitUntil(
        [&] { return BytesReadBy(started.pid) >= (1u << 20) || state() == 'Z'; });
    kill(started.pid, SIGSTOP);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return state() == 'T' || state() == 'Z'; }));
    bool held_amid_stretch =
        state() == 'T' && BytesReadBy(started.pid) < static_cast<uint64_t>(size);
    if (held_amid_stretch) kill(started.pid, SIGINT);
    kill(started.pid, SIGCONT);
    RunResult result = testing_support::Finish(started);
    if (!held_amid_stretch) continue;
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, Heading("a", "b") + "Pos " + std::to_string(size - 1) + ":^C\r\n")
        << "the run start is shown, then the break acts, as on a terminal";
    EXPECT_EQ(result.out, "") << "no report";
    break;
  }
}

TEST(PairscanTest, AStandardInputReadFromBeforeIsComparedFromWhereItStands) {
  // The shell has read the first 100 bytes of the standard input, which
  // then holds the second file's bytes with one change of four: zeros but
  // for four bytes, which compared at the first file's offsets would differ
  // twice.
  ScopedTempDir dir;
  std::string second((4 << 20) + 777, '\0');
  second.replace(3000000, 4, "\x12\x34\x56\x78");
  std::string input(100, 'h');
  input += second;
  input.replace(100 + 3000000, 4, "\x87\x65\x43\x21");
  WriteFile(dir.File("in"), input);
  WriteFile(dir.File("b"), second);
  testing_support::RunOptions options;
  options.stdin_path = dir.File("in");
  options.in_child = [] { lseek(0, 100, SEEK_SET); };
  RunResult result = RunTool(dir, kPairscan, {"", dir.File("b")}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err,
            Heading("", dir.File("b")) + plain_models::Listing(input.substr(100), second, kArrow));
}

// The bytes at even offsets of `data`, or at odd ones.
std::string EveryOther(const std::string& data, size_t first) {
  std::string taken;
  for (size_t i = first; i < data.size(); i += 2) taken += data[i];
  return taken;
}

TEST(PairscanTest, TwoEmptyNamesTakeAlternateBytesOfTheOneStandardInput) {
  std::mt19937 random(9);
  std::string large;
  for (int i = 0; i < (1 << 20) + 2; ++i) large += static_cast<char>(random() % 4);
  for (const std::string& input : {std::string("ABAB"), large}) {
    ScopedTempDir dir;
    WriteFile(dir.File("in"), input);
    testing_support::RunOptions options;
    options.stdin_path = dir.File("in");
    RunResult result = RunTool(dir, kPairscan, {"", ""}, options);
    EXPECT_EQ(result.exit_status, 0) << input.size();
    // Not EXPECT_EQ: a diff of two long listings costs too much.
    EXPECT_TRUE(result.err == Heading("", "") + plain_models::Listing(EveryOther(input, 0),
                                                                      EveryOther(input, 1), kArrow))
        << input.size() << " bytes, listing of " << result.err.size();
    EXPECT_EQ(result.out, "") << input.size();
  }
}

TEST(PairscanTest, TwoEmptyNamesReadPastTheEndAtAnOddByteOrOnAPipe) {
  for (bool pipe : {false, true}) {
    ScopedTempDir dir;
    testing_support::RunOptions options;
    options.stdin_path = dir.File("in");
    // A pipe is never at its end: its fifth read finds no byte.
    std::string input = pipe ? "ABAB" : "ABABA";
    if (pipe) {
      ASSERT_EQ(mkfifo(options.stdin_path.c_str(), 0666), 0);
    } else {
      WriteFile(options.stdin_path, input);
    }
    Started started = testing_support::Start(dir, kPairscan, {"", ""}, options);
    if (pipe) {
      int writer = open(options.stdin_path.c_str(), O_WRONLY);
      ASSERT_EQ(write(writer, input.data(), input.size()), 4);
      close(writer);
    }
    RunResult result = testing_support::Finish(started);
    EXPECT_EQ(result.exit_status, 100) << pipe;
    EXPECT_EQ(result.err, Heading("", "") + "Pos 0: 65" + kArrow + "66 65" + kArrow + "66") << pipe;
    EXPECT_TRUE(IsTextThenReport(result.out, "", 100)) << result.out;
  }
}

// The comparison loop tests the first file's end before the second's: a
// first file that ends where the second's block ends leaves the loop at
// once, and the second's next block is fetched only for the closing line,
// after the end line. Output paused (Ctrl-S) after the last pause keeps the
// tool at its end line, where the second file stands behind its first block.
TEST(PairscanTest, TheFirstFilesEndIsTestedFirst) {
  ScopedTempDir dir;
  const size_t kBlock = 512 << 10;
  std::string first(kBlock, 'x');
  std::string second = first + std::string(kBlock + 1000, 'y');
  for (size_t run = 0; run < 23; ++run) second[2 * run] = 'z';
  WriteFile(dir.File("a"), first);
  WriteFile(dir.File("b"), second);
  PtySession session(kPairscan, {"a", "b"}, dir);
  ASSERT_TRUE(session.WaitFor(kPause));
  ASSERT_TRUE(session.WaitUntilBlockedInRead());
  ASSERT_NE(session.Mode().c_iflag & IXON, 0u) << "Ctrl-S pauses the output";
  const size_t kShown = session.screen().size();
  session.Send("\x13");  // Ctrl-S
  session.Send("k");
  const pid_t tool = session.ForegroundJob();
  ASSERT_TRUE(session.WaitUntil([&] { return testing_support::WaitsForRoom(tool); }));
  EXPECT_EQ(session.screen().size(), kShown) << "nothing shown after the pause";
  EXPECT_EQ(testing_support::PositionOfOpenFile(tool, dir.File("b")), static_cast<int64_t>(kBlock))
      << "the second file's end was tested before the first's";
  session.Send("\x11");  // Ctrl-Q
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_TRUE(session.screen().ends_with("\r\nfirst file ends at 524288, before second file.\r\n"))
      << session.screen().substr(kShown);
}

}  // namespace
