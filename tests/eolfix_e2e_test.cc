
/*
 * Runs the built Eolfix program as a child process and checks what a caller can see: the exit
 * status, the text on standard output and the bytes left in the files. A test lays out its inputs
 * in a temporary folder of its own, runs the tool through RunTool, or through Start and Finish
 * where it must act while the tool is running, and compares the result with literal bytes or with
 * the plain model. On a reported failure the message line comes first, then a report whose number
 * is also the exit status. The tests share no files, so their order does not matter.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "frame/aligned_block.h"
#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace {

using plain_models::MessageLine;
using testing_support::Exists;
using testing_support::IsTextThenReport;
using testing_support::ReadFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::RunTool;
using testing_support::ScopedTempDir;
using testing_support::WriteFile;

const std::string kEolfix = EOLFIX_PATH;

TEST(EolfixTest, NoArgumentWritesTheUsageLineOnly) {
  ScopedTempDir dir;
  // A call without arguments counts as a success. The comparison is exact, so a message line or a
  // report after the usage line would fail it.
  RunResult result = RunTool(dir, kEolfix, {});
  EXPECT_EQ(result.out, "Usage: Eolfix inputfile [outputfile]\r\n");
  EXPECT_EQ(result.exit_status, 0);
}

TEST(EolfixTest, ConvertsLineEnds) {
  // The last two rows are built from the tool's own block size, so they still straddle a block end
  // if that size changes.
  constexpr size_t kBlock = frame::kFileBlockSize;
  struct Case {
    std::string input;
    std::string output;
  };
  // Two rules explain the rows: a CR is dropped wherever it stands, and an LF becomes CR LF. So
  // "\n\r" gives "\r\n" from its LF and nothing from its CR, and "\r\r\n" loses both CRs before
  // its LF brings one back. The bytes 0 and 0x1a are plain data and do not end the input. The 0x1a
  // literals are split because a following "b" would be read as part of the hex escape, and rows
  // holding a zero byte need their explicit length.
  const Case kCases[] = {
      {"a\r\nb", "a\r\nb"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\rb", "ab"},
      {"\n\r", "\r\n"},
      {"\r\r\n", "\r\n"},
      {"last\r", "last"},
      {"no end", "no end"},
      {"", ""},
      {std::string("a\x1a"
                   "b\n",
                   4),
       std::string("a\x1a"
                   "b\r\n",
                   5)},
      {std::string("\0\n\0", 3), std::string("\0\r\n\0", 4)},
      // A CR that ends the first reading block, its LF in the next.
      {std::string(kBlock - 1, 'x') + "\r\n" + "y\r", std::string(kBlock - 1, 'x') + "\r\ny"},
      {std::string(kBlock - 1, 'x') + "\n\n", std::string(kBlock - 1, 'x') + "\r\n\r\n"},
  };
  ScopedTempDir dir;
  // The same two files serve every row, so a result shorter than the one before, such as "ab"
  // after "a\r\nb\r\n", also shows that no old bytes stay behind.
  for (const Case& c : kCases) {
    WriteFile(dir.File("in"), c.input);
    RunResult result = RunTool(dir, kEolfix, {dir.File("in"), dir.File("out")});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, MessageLine(dir.File("in"), dir.File("out")));
    EXPECT_EQ(ReadFile(dir.File("out")), c.output) << "input " << c.input;
  }
}

TEST(EolfixTest, LargeInputAcrossBlocksMatchesThePlainConversionAndIsStable) {
  // The fixed seed gives the same input on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string input;
  // CR and LF often, so that they meet block ends of every kind.
  const char kAlphabet[] = {'\r', '\n', 'x', 'y', '\0', '\xff'};
  for (int i = 0; i < 700000; ++i) input += kAlphabet[random() % 6];
  ScopedTempDir dir;
  WriteFile(dir.File("in"), input);
  ASSERT_EQ(RunTool(dir, kEolfix, {dir.File("in"), dir.File("once")}).exit_status, 0);
  EXPECT_EQ(ReadFile(dir.File("once")), plain_models::Converted(input));
  // Converting twice must change nothing: the second run drops the CR before each LF and puts it
  // back.
  ASSERT_EQ(RunTool(dir, kEolfix, {dir.File("once"), dir.File("twice")}).exit_status, 0);
  EXPECT_EQ(ReadFile(dir.File("twice")), ReadFile(dir.File("once")));
}

TEST(EolfixTest, ThirdArgumentIsIgnoredAndAnExistingOutputIsReplaced) {
  ScopedTempDir dir;
  WriteFile(dir.File("in"), "1\n2\n");
  // The old output is 5000 bytes long and the new one 6. If the file were not emptied first, a
  // tail of z would follow the converted lines.
  WriteFile(dir.File("out"), std::string(5000, 'z'));
  RunResult result = RunTool(dir, kEolfix, {dir.File("in"), dir.File("out"), "extra"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, MessageLine(dir.File("in"), dir.File("out")));
  EXPECT_EQ(ReadFile(dir.File("out")), "1\r\n2\r\n");
  EXPECT_FALSE(Exists(dir.File("extra")));
}

TEST(EolfixTest, OneArgumentWritesTheDefaultOutputInTheWorkingFolder) {
  ScopedTempDir dir;
  mkdir(dir.File("dir.x").c_str(), 0777);
  WriteFile(dir.File("dir.x/file"), "a\nb");
  WriteFile(dir.File("NOTES.TXT"), "n\n");
  RunOptions in_dir;
  in_dir.working_dir = dir.path();

  // The default name is the input name cut at its first dot, plus ".CRS", with no regard for
  // folders: "dir.x/file" is cut to "dir". The result is relative, hence the working folder set
  // above.
  RunResult result = RunTool(dir, kEolfix, {"dir.x/file"}, in_dir);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, MessageLine("dir.x/file", "dir.CRS"));
  EXPECT_EQ(ReadFile(dir.File("dir.CRS")), "a\r\nb");

  // The first dot is the leading one, so nothing is left before ".CRS". A cut at the last dot
  // would give "./NOTES.CRS" instead.
  result = RunTool(dir, kEolfix, {"./NOTES.TXT"}, in_dir);
  EXPECT_EQ(result.out, MessageLine("./NOTES.TXT", ".CRS"));
  EXPECT_EQ(ReadFile(dir.File(".CRS")), "n\r\n");
}

TEST(EolfixTest, FailuresEndWithTheReportAndTheirNumber) {
  ScopedTempDir dir;
  WriteFile(dir.File("in"), "text\n");
  mkdir(dir.File("folder").c_str(), 0777);
  struct Case {
    std::string input;
    std::string output;
    int number;
  };
  // Number 2 is a missing file, 3 a missing folder on the way to it, 5 a folder given as a file,
  // on either side, and 101 a write that finds no space, which /dev/full gives for any write.
  const Case kCases[] = {
      {dir.File("missing"), dir.File("out1"), 2}, {dir.File("nodir/in"), dir.File("out2"), 3},
      {dir.File("folder"), dir.File("out3"), 5},  {dir.File("in"), dir.File("nodir/out"), 3},
      {dir.File("in"), dir.File("folder"), 5},    {dir.File("in"), "/dev/full", 101},
  };
  for (const Case& c : kCases) {
    RunResult result = RunTool(dir, kEolfix, {c.input, c.output});
    EXPECT_EQ(result.exit_status, c.number) << c.input << " " << c.output;
    // The message line is expected even when the input cannot be opened, so it has to be written
    // before the files are tried.
    EXPECT_TRUE(IsTextThenReport(result.out, MessageLine(c.input, c.output), c.number))
        << result.out;
  }
  // The input must be opened before the output is created; the other order would leave empty files
  // behind for these rows.
  EXPECT_FALSE(Exists(dir.File("out1"))) << "a missing input creates no output";
  EXPECT_FALSE(Exists(dir.File("out2")));
  EXPECT_FALSE(Exists(dir.File("out3")));
  EXPECT_EQ(ReadFile(dir.File("in")), "text\n");
}

TEST(EolfixTest, EachFailingStepReportsItsOwnLocation) {
  ScopedTempDir dir;
  WriteFile(dir.File("in"), "text\n");
  // Each string receives the location printed in one report. The three runs fail at different
  // steps: opening the input, creating the output and writing to it. ASSERT stops the test when a
  // report does not match, since comparing the locations would then mean nothing.
  std::string at_open;
  std::string at_create;
  std::string at_write;
  RunResult result = RunTool(dir, kEolfix, {dir.File("missing"), dir.File("o")});
  ASSERT_TRUE(
      IsTextThenReport(result.out, MessageLine(dir.File("missing"), dir.File("o")), 2, &at_open));
  result = RunTool(dir, kEolfix, {dir.File("in"), dir.path()});
  ASSERT_TRUE(IsTextThenReport(result.out, MessageLine(dir.File("in"), dir.path()), 5, &at_create));
  result = RunTool(dir, kEolfix, {dir.File("in"), "/dev/full"});
  ASSERT_TRUE(
      IsTextThenReport(result.out, MessageLine(dir.File("in"), "/dev/full"), 101, &at_write));
  EXPECT_NE(at_open, at_create);
  EXPECT_NE(at_create, at_write);
  EXPECT_NE(at_open, at_write);
  // The same build gives the same location every time.
  result = RunTool(dir, kEolfix, {dir.File("missing"), dir.File("o")});
  std::string again;
  ASSERT_TRUE(
      IsTextThenReport(result.out, MessageLine(dir.File("missing"), dir.File("o")), 2, &again));
  EXPECT_EQ(again, at_open);
}

TEST(EolfixTest, MissingInputLeavesAnExistingOutputUntouched) {
  ScopedTempDir dir;
  WriteFile(dir.File("out"), "keep");
  // Creating the output before opening the input would empty this file and lose "keep".
  RunResult result = RunTool(dir, kEolfix, {dir.File("missing"), dir.File("out")});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(ReadFile(dir.File("out")), "keep");
}

TEST(EolfixTest, RefusesToWriteIntoTheInputInAnyOfItsNames) {
  ScopedTempDir dir;
  // The bare LFs matter: a conversion would change these bytes, so unchanged content shows that
  // nothing was written.
  const std::string kContent = "keep\nme\n";
  WriteFile(dir.File("FILE.CRS"), kContent);
  mkdir(dir.File("sub").c_str(), 0777);
  ASSERT_EQ(link(dir.File("FILE.CRS").c_str(), dir.File("hard").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("FILE.CRS").c_str(), dir.File("soft").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string output_shown;
  };
  // The names differ but lead to one file, by way of a relative or absolute path, a hard link or a
  // symbolic link on either side, so comparing the names as text would not be enough. The last row
  // gives no output: "FILE.CRS" cut at its dot plus ".CRS" is the input's own name.
  const Case kCases[] = {
      {{"FILE.CRS", "FILE.CRS"}, "FILE.CRS"},
      {{"FILE.CRS", "./FILE.CRS"}, "./FILE.CRS"},
      {{"FILE.CRS", "sub/../FILE.CRS"}, "sub/../FILE.CRS"},
      {{"FILE.CRS", dir.File("FILE.CRS")}, dir.File("FILE.CRS")},
      {{"FILE.CRS", "hard"}, "hard"},
      {{"soft", "FILE.CRS"}, "FILE.CRS"},
      {{"FILE.CRS", "soft"}, "soft"},
      {{"FILE.CRS"}, "FILE.CRS"},
  };
  RunOptions in_dir;
  in_dir.working_dir = dir.path();
  for (const Case& c : kCases) {
    RunResult result = RunTool(dir, kEolfix, c.args, in_dir);
    EXPECT_EQ(result.exit_status, 5) << c.args.back();
    // This refusal prints a sentence of its own in place of the numbered report, though the status
    // is 5 as for a folder.
    EXPECT_EQ(result.out, MessageLine(c.args[0], c.output_shown) +
                              "Output file is the input file; nothing written.\r\n");
    EXPECT_EQ(ReadFile(dir.File("FILE.CRS")), kContent) << c.args.back();
  }
}

TEST(EolfixTest, ReadsAReadOnlyInputAsAnUnprivilegedUser) {
  ScopedTempDir dir;
  WriteFile(dir.File("in"), "r\no\n");
  chmod(dir.File("in").c_str(), 0444);
  RunOptions options;
  options.working_dir = dir.path();
  // Root may open a file for writing whatever its mode says, so as root this test would pass even
  // if the tool asked for write access to its input. The child therefore changes to the user
  // nobody.
  if (geteuid() == 0) {
    uid_t nobody = testing_support::NobodyUid();
    if (nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "no user nobody";
    // The order is fixed: groups, then group, then user, because after setuid the process may no
    // longer change its groups. A failed change ends the child with 125, so the tool never runs
    // with the wrong rights.
    options.in_child = [nobody] {
      setgroups(0, nullptr);
      if (setgid(65534) != 0 || setuid(nobody) != 0) _exit(125);
    };
  }
  std::string eolfix = testing_support::CopyProgram(dir, kEolfix);
  RunResult result = RunTool(dir, eolfix, {dir.File("in"), dir.File("out")}, options);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(ReadFile(dir.File("out")), "r\r\no\r\n");
}

// Eolfix reading the FIFO "fifo" of `dir` into "out", once it has read
// `lines` from it; the FIFO's writing end stays open in `writer`.
testing_support::Started StartOnFifo(const ScopedTempDir& dir, const std::string& lines,
                                     int& writer) {
  EXPECT_EQ(mkfifo(dir.File("fifo").c_str(), 0666), 0);
  testing_support::Started started =
      testing_support::Start(dir, kEolfix, {dir.File("fifo"), dir.File("out")});
  // Opening a FIFO for writing blocks until a reader has it open, so after this line the tool has
  // opened its input.
  writer = open(dir.File("fifo").c_str(), O_WRONLY);
  // Counted after the open and before the write, so that what the tool read while starting is left
  // out. For "one\ntwo\n" the count must then grow by 8.
  uint64_t before = testing_support::BytesReadBy(started.pid);
  EXPECT_EQ(write(writer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return testing_support::BytesReadBy(started.pid) >= before + lines.size();
  })) << "the tool read the lines";
  return started;
}

TEST(EolfixTest, TerminateSignalWhileReadingAFifoKeepsTheConvertedLines) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ScopedTempDir dir;
    int writer = -1;
    testing_support::Started started = StartOnFifo(dir, "one\ntwo\n", writer);
    // The tool converts the lines, then blocks for more.
    bool blocked =
        testing_support::WaitUntil([&] { return testing_support::BlockedInRead(started.pid); });
    EXPECT_TRUE(blocked) << "signal " << signal_number;
    kill(started.pid, signal_number);
    RunResult result = testing_support::Finish(started);
    // The writing end is closed only after the tool has ended. Closed earlier, it would end the
    // input, and the run could finish with 100 instead of 255.
    close(writer);
    EXPECT_EQ(result.exit_status, 255) << "signal " << signal_number;
    EXPECT_EQ(result.out, MessageLine(dir.File("fifo"), dir.File("out"))) << "no report";
    EXPECT_EQ(ReadFile(dir.File("out")), "one\r\ntwo\r\n");
  }
}

TEST(EolfixTest, InputWithoutAPositionIsReadUntilNoByteIsLeft) {
  ScopedTempDir dir;
  int writer = -1;
  testing_support::Started started = StartOnFifo(dir, "a\nb\n", writer);
  // With the last writing end gone, the tool's next read returns no bytes instead of blocking.
  close(writer);
  RunResult result = testing_support::Finish(started);
  EXPECT_EQ(result.exit_status, 100) << "a pipe never says that it is at its end";
  EXPECT_TRUE(IsTextThenReport(result.out, MessageLine(dir.File("fifo"), dir.File("out")), 100))
      << result.out;
  EXPECT_EQ(ReadFile(dir.File("out")), "a\r\nb\r\n") << "what was read is kept";
}

TEST(EolfixTest, FileSizeLimitKeepsTheBytesThatFitted) {
  ScopedTempDir dir;
  std::string input;
  // The input comes to 538890 bytes and its conversion to 588890, well beyond the limit, so the
  // run has to hit it.
  for (int i = 0; i < 50000; ++i) input += "line " + std::to_string(i) + "\n";
  WriteFile(dir.File("in"), input);
  constexpr rlim_t kLimit = 200000;
  RunOptions options;
  options.in_child = [] {
    // The limit stays in force across exec. A write starting at the limit raises SIGXFSZ, which by
    // default kills the process, so the tool must survive that signal to end with 101.
    rlimit limit = {kLimit, kLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  RunResult result = RunTool(dir, kEolfix, {dir.File("in"), dir.File("out")}, options);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_TRUE(IsTextThenReport(result.out, MessageLine(dir.File("in"), dir.File("out")), 101));
  // The kept bytes must reach exactly up to the limit. That is no multiple of 4096 (48 times 4096
  // is 196608), so the last write fits only in part.
  EXPECT_EQ(ReadFile(dir.File("out")), plain_models::Converted(input).substr(0, kLimit));
}

TEST(EolfixTest, TooLittleMemoryForABlockMakesNoOutputFile) {
  ScopedTempDir dir;
  WriteFile(dir.File("in"), "a\n");
  WriteFile(dir.File("kept"), "data");
  // The limit on the address space at which the tool can just start is not
  // known beforehand: try them in 64 KiB steps up to one at which it runs.
  auto run_within = [&](rlim_t limit, const char* output) {
    RunOptions options;
    options.in_child = [limit] {
      rlimit space = {limit, limit};
      setrlimit(RLIMIT_AS, &space);
    };
    return RunTool(dir, kEolfix, {dir.File("in"), dir.File(output)}, options).exit_status;
  };
  constexpr rlim_t kAmple = rlim_t{128} << 20;
  // One run with ample space comes first. If even that fails, the search below could show nothing,
  // so the test is skipped.
  if (run_within(kAmple, "ample") != 0) {
    GTEST_SKIP() << "the tool does not run under a limit on its address space (a sanitizer build)";
  }
  int short_of_memory = 0;
  for (rlim_t limit = 1 << 20; limit < kAmple; limit += 64 << 10) {
    bool ran = false;
    // The two names catch two kinds of damage: "new" must not be created, and "kept" must not be
    // emptied.
    for (const char* output : {"new", "kept"}) {
      int status = run_within(limit, output);
      ran = ran || status == 0;
      // Status 8 is the shortage of memory this test looks for; other endings say nothing about it
      // and are passed over.
      if (status != 8) continue;
      ++short_of_memory;
      EXPECT_FALSE(Exists(dir.File("new"))) << "made at a limit of " << limit;
      EXPECT_EQ(ReadFile(dir.File("kept")), "data") << "emptied at a limit of " << limit;
    }
    // The search must stop at the first success: that run has written its output, so the checks
    // above would no longer hold.
    if (ran) break;
  }
  // Without this the test would pass when no limit ever gave status 8, having checked nothing.
  EXPECT_GT(short_of_memory, 0) << "no limit left the tool short of a block";
}

}  // namespace
