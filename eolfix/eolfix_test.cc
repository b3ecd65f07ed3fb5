#include "eolfix/eolfix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "frame/aligned_block.h"
#include "frame/byte_file.h"
#include "frame/sys_calls.h"
#include "tests/piece_seams.h"
#include "tests/plain_models.h"
#include "tests/test_support.h"

namespace eolfix {
namespace {

using frame::SimdLevel;
using testing_support::ReadFile;
using testing_support::ScopedTempDir;

TEST(DefaultOutputNameTest, DefaultOutputNameCutsAtTheFirstDotAnywhere) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case kCases[] = {
      {"A.TXT", "A.CRS"},     {"README", "README.CRS"},
      {"A.B.C", "A.CRS"},     {"dir.x/file", "dir.CRS"},
      {"./FILE.TXT", ".CRS"}, {"/tmp/notes.doc", "/tmp/notes.CRS"},
      {"", ".CRS"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(DefaultOutputName(c.input), c.output) << c.input;
  }
}

const char* KernelName(SimdLevel kernel) {
  switch (kernel) {
    case SimdLevel::kPlain:
      return "plain";
    case SimdLevel::kSse2:
      return "SSE2";
    case SimdLevel::kAvx2:
      return "AVX2";
  }
  return "?";
}

// Every kernel this machine runs; each test goes through all of them.
std::vector<SimdLevel> RunningKernels() {
  std::vector<SimdLevel> kernels;
  for (SimdLevel kernel : {SimdLevel::kPlain, SimdLevel::kSse2, SimdLevel::kAvx2}) {
    if (frame::MachineRuns(kernel)) kernels.push_back(kernel);
  }
  return kernels;
}

std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// The inputs on which the kernels' paths part: long stretches without line
// ends, one LF per chunk, several, CRs alone and before LFs, runs of LFs,
// CR LF pairs alone, with one LF or CR among them and split across chunks,
// and bytes that differ from CR or LF in one bit only.
struct Shape {
  const char* name;
  std::string text;
};

std::vector<Shape> Shapes() {
  std::mt19937 random(7);
  auto pick = [&](const std::string& from, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += from[random() % from.size()];
    return text;
  };
  std::vector<Shape> shapes;
  std::string lines;
  while (lines.size() < 20000) {
    lines += pick("abcdefghijklmnopqrstuvwxyz ,.", 10 + random() % 111);
    lines += '\n';
  }
  shapes.push_back({"random text lines", lines});
  std::string every_length;
  for (int round = 0; round < 3; ++round) {
    for (size_t length = 0; length <= 70; ++length) every_length += std::string(length, 'x') + "\n";
  }
  shapes.push_back({"every line length 0 to 70", every_length});
  std::string crlf;
  for (size_t length = 0; length <= 70; ++length) crlf += std::string(length, 'y') + "\r\n";
  shapes.push_back({"CR LF lines", crlf});
  shapes.push_back({"CR heavy", pick("\r\r\r\r\ra\n", 5000)});
  std::string lf_runs;
  for (size_t run = 1; run <= 70; ++run) lf_runs += std::string(run, '\n') + "z";
  shapes.push_back({"runs of LF", lf_runs});
  auto repeated = [](const std::string& unit, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += unit;
    return text;
  };
  shapes.push_back({"CR LF pairs only", repeated("\r\n", 1500)});
  // Every chunk begins with the LF of a pair and ends with the next CR.
  shapes.push_back({"LF CR pairs only", repeated("\n\r", 1500)});
  shapes.push_back({"CR CR LF", repeated("\r\r\n", 1000)});
  std::string one_lone_lf;
  std::string one_lone_cr;
  for (size_t round = 0; round < 3; ++round) {
    for (size_t pairs = 0; pairs <= 15; ++pairs) {
      // 32 bytes each: at phase 0, one chunk with the lone byte at every place.
      one_lone_lf += repeated("\r\n", pairs) + "\n" + repeated("\r\n", 15 - pairs) + "z";
      one_lone_cr += repeated("\r\n", pairs) + "\r" + repeated("\r\n", 15 - pairs) + "z";
    }
  }
  shapes.push_back({"CR LF pairs and one lone LF per chunk", one_lone_lf});
  shapes.push_back({"CR LF pairs and one lone CR per chunk", one_lone_cr});
  shapes.push_back({"CR at the end of every chunk, its LF in the next",
                    repeated("\n" + std::string(30, 'c') + "\r", 100)});
  std::string stray;
  const std::string kStrayTokens[] = {"\r\n", "\r\n", "\r\n", "\r\n", "\r", "\n", "word "};
  while (stray.size() < 6000) stray += kStrayTokens[random() % std::size(kStrayTokens)];
  shapes.push_back({"CR LF with stray CRs and LFs", stray});
  shapes.push_back({"LF only", std::string(3000, '\n')});
  shapes.push_back({"CR only", std::string(3000, '\r')});
  shapes.push_back({"no line ends", pick("q", 3000)});
  shapes.push_back(
      {"near CR and LF",
       pick(std::string("\x0a\x0d\x0b\x0c\x09\x0e\x8a\x8d\xff\x00\x2a\x1a", 12), 5000)});
  std::string random_bytes;
  for (int i = 0; i < 5000; ++i) random_bytes += static_cast<char>(random() % 256);
  shapes.push_back({"random bytes", random_bytes});
  return shapes;
}

// The input in one call with room for all of it, at every length up to
// several chunks and every mix of line ends.
TEST(ConvertIntoTest, MatchesThePlainConversionAtEveryLengthAndMix) {
  std::mt19937 random(17);
  for (SimdLevel kernel : RunningKernels()) {
    for (size_t length = 0; length < 200; ++length) {
      for (int mix = 0; mix < 8; ++mix) {
        // From no line ends at all to nothing but line ends.
        std::string input(length, 'a');
        for (char& c : input) {
          unsigned roll = random() % 8;
          if (roll < static_cast<unsigned>(mix)) c = roll % 2 == 0 ? '\r' : '\n';
        }
        std::string expected = plain_models::Converted(input);
        // Exact sizes, so that the sanitizers see any byte read or written
        // outside.
        std::vector<unsigned char> in = Bytes(input);
        std::vector<unsigned char> room(2 * length);
        Conversion done = ConvertInto(in, room, kernel);
        EXPECT_EQ(done.taken, length);
        EXPECT_FALSE(done.lf_owed);
        EXPECT_EQ(std::string(room.begin(), room.begin() + done.made), expected)
            << KernelName(kernel) << " length " << length << " mix " << mix;
      }
    }
  }
}

// Every shape shifted against the chunks by 0 to 31 bytes, in one call with
// room for all of it.
TEST(ConvertIntoTest, MatchesThePlainConversionOnEveryShapeAtEveryPhase) {
  for (SimdLevel kernel : RunningKernels()) {
    for (const Shape& shape : Shapes()) {
      for (size_t phase = 0; phase < 32; ++phase) {
        std::string input = std::string(phase, 'p') + shape.text.substr(0, 1200);
        std::vector<unsigned char> in = Bytes(input);
        std::vector<unsigned char> room(2 * input.size());
        Conversion done = ConvertInto(in, room, kernel);
        EXPECT_EQ(done.taken, input.size());
        EXPECT_EQ(std::string(room.begin(), room.begin() + done.made),
                  plain_models::Converted(input))
            << KernelName(kernel) << ", " << shape.name << ", phase " << phase;
      }
    }
  }
}

// The input handed over in two calls cut anywhere, as reads hand it over:
// a CR that ends one call and the LF that starts the next, too.
TEST(ConvertIntoTest, MatchesThePlainConversionWhereverTheInputIsCut) {
  for (SimdLevel kernel : RunningKernels()) {
    for (const Shape& shape : Shapes()) {
      std::string input = shape.text.substr(0, 300);
      for (size_t cut = 0; cut <= input.size(); ++cut) {
        std::string made;
        for (const std::string& part : {input.substr(0, cut), input.substr(cut)}) {
          std::vector<unsigned char> in = Bytes(part);
          std::vector<unsigned char> room(2 * part.size());
          Conversion done = ConvertInto(in, room, kernel);
          EXPECT_EQ(done.taken, part.size());
          made.append(room.begin(), room.begin() + done.made);
        }
        EXPECT_EQ(made, plain_models::Converted(input))
            << KernelName(kernel) << ", " << shape.name << ", cut " << cut;
      }
    }
  }
}

// Rooms of every size from 1 byte to past six chunks, as the end of a
// write block leaves them: each call fills its room to the last byte while
// input is left, and writes nothing past it.
TEST(ConvertIntoTest, FillsEveryRoomToItsLastByteAndNoFurther) {
  constexpr unsigned char kGuard = 0xA5;
  constexpr size_t kGuardSize = 128;
  for (SimdLevel kernel : RunningKernels()) {
    for (const Shape& shape : Shapes()) {
      std::string input = shape.text.substr(0, 1500);
      std::vector<unsigned char> in = Bytes(input);
      std::string expected = plain_models::Converted(input);
      for (size_t room_size = 1; room_size <= 200; ++room_size) {
        std::string made;
        std::span<const unsigned char> rest(in);
        bool whole = true;
        while (!rest.empty() && whole) {
          std::vector<unsigned char> room(room_size + kGuardSize, kGuard);
          Conversion done =
              ConvertInto(rest, std::span<unsigned char>(room.data(), room_size), kernel);
          bool input_left = done.taken < rest.size();
          whole = done.taken > 0 && (!input_left || done.made == room_size) &&
                  (!done.lf_owed || (done.made == room_size && room[room_size - 1] == '\r')) &&
                  std::all_of(room.begin() + room_size, room.end(),
                              [](unsigned char c) { return c == kGuard; });
          made.append(room.begin(), room.begin() + done.made);
          if (done.lf_owed) made += '\n';
          rest = rest.subspan(done.taken);
        }
        EXPECT_TRUE(whole) << KernelName(kernel) << ", " << shape.name << ", room " << room_size;
        EXPECT_EQ(made, expected) << KernelName(kernel) << ", " << shape.name << ", room "
                                  << room_size;
      }
    }
  }
}

// Records the sizes of the writes handed to the platform.
std::vector<size_t> g_write_sizes;
ssize_t RecordingWrite(int fd, const void* buffer, size_t count) {
  g_write_sizes.push_back(count);
  return frame::RealSystemCalls().write(fd, buffer, count);
}

class ConvertBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame::PendingError = 0;
    g_write_sizes.clear();
    frame::g_system_calls.write = RecordingWrite;
    // No writer thread: each full block is written as it is handed over, where
    // the recording sees it.
    frame::g_system_calls.pthread_create = testing_support::NoThread;
  }
  void TearDown() override {
    frame::g_system_calls = frame::RealSystemCalls();
    frame::PendingError = 0;
  }
  ScopedTempDir dir_;
};

// The length of the lead that the write block holds before the conversion;
// each lead is a test of its own, so that they run side by side.
class ConvertAfterALeadTest : public ConvertBytesTest,
                              public ::testing::WithParamInterface<size_t> {};

// Inputs that end around whole blocks and chunks, converted after a lead
// that the write block already holds, so that the block's end falls on
// every place of a chunk and between the CR and LF of a line end. Every
// full block goes out whole.
TEST_P(ConvertAfterALeadTest, FillsEveryBlockWholeWhereverItsEndFalls) {
  constexpr size_t kBlock = frame::kFileBlockSize;
  const size_t lead = GetParam();
  const size_t kLengths[] = {kBlock - 1,  kBlock,      kBlock + 1,      kBlock + 31,
                             kBlock + 32, kBlock + 33, 2 * kBlock - 64, 2 * kBlock + 65};
  std::string lines;
  std::mt19937 random(3);
  while (lines.size() < 2 * kBlock + 65) {
    lines += std::string(random() % 70, 'w') + (random() % 3 == 0 ? "\r\n" : "\n");
  }
  const std::string kContents[] = {std::string(2 * kBlock + 65, '\n'), lines};
  for (SimdLevel kernel : RunningKernels()) {
    for (const std::string& content : kContents) {
      for (size_t length : kLengths) {
        std::string input = content.substr(0, length);
        frame::ByteFile output;
        frame::BindName(output, dir_.File("out"));
        frame::CreateForWriting(output);
        frame::WriteBytes(output, Bytes(std::string(lead, 'L')).data(), lead);
        g_write_sizes.clear();
        // In two calls, as the reader hands the first byte of a block apart.
        std::vector<unsigned char> in = Bytes(input);
        ConvertBytes(std::span<const unsigned char>(in).first(1), output, kernel);
        ConvertBytes(std::span<const unsigned char>(in).subspan(1), output, kernel);
        std::vector<size_t> while_converting = g_write_sizes;
        frame::CloseFile(output);
        ASSERT_EQ(frame::PendingError, 0);
        std::string expected = std::string(lead, 'L') + plain_models::Converted(input);
        std::string where = std::string(KernelName(kernel)) + ", lead " + std::to_string(lead) +
                            ", length " + std::to_string(length);
        EXPECT_EQ(ReadFile(dir_.File("out")), expected) << where;
        EXPECT_EQ(while_converting, std::vector<size_t>(expected.size() / kBlock, kBlock)) << where;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Leads, ConvertAfterALeadTest,
                         ::testing::Values(0, 1, 2, 31, 32, 33, 63, frame::kFileBlockSize - 65,
                                           frame::kFileBlockSize - 33, frame::kFileBlockSize - 2,
                                           frame::kFileBlockSize - 1),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::to_string(info.param);
                         });

// The standard output gathers no block: the converted bytes still come out
// whole and in order, also where a line end falls on the end of a stage.
std::string g_standard_output;
ssize_t CapturingWrite(int fd, const void* buffer, size_t count) {
  if (fd != 1) return frame::RealSystemCalls().write(fd, buffer, count);
  g_standard_output.append(static_cast<const char*>(buffer), count);
  return static_cast<ssize_t>(count);
}

TEST_F(ConvertBytesTest, WritesToAFileThatGathersNoBlock) {
  frame::g_system_calls.write = CapturingWrite;
  std::string input = "a" + std::string(5000, '\n') + Shapes()[0].text;
  for (SimdLevel kernel : RunningKernels()) {
    g_standard_output.clear();
    frame::ByteFile output;
    frame::BindName(output, "");
    frame::CreateForWriting(output);
    ConvertBytes(Bytes(input), output, kernel);
    frame::CloseFile(output);
    EXPECT_EQ(frame::PendingError, 0);
    EXPECT_EQ(g_standard_output, plain_models::Converted(input)) << KernelName(kernel);
  }
}

// The medium has room for all but the last 10 bytes of the first block,
// which ends between the CR and LF of a line end: the rest is offered once
// more, taken not at all, the failure is stored and nothing more is
// written, not even that LF at the close.
ssize_t ShortWrite(int fd, const void* buffer, size_t count) {
  g_write_sizes.push_back(count);
  return frame::RealSystemCalls().write(fd, buffer, count > 10 ? count - 10 : 0);
}

TEST_F(ConvertBytesTest, StopsAtAFailedWriteWithNothingWrittenAfterIt) {
  frame::g_system_calls.write = ShortWrite;
  std::string input = std::string(frame::kFileBlockSize - 1, 'a') + "\n" + Shapes()[0].text;
  for (SimdLevel kernel : RunningKernels()) {
    g_write_sizes.clear();
    frame::PendingError = 0;
    frame::ByteFile output;
    frame::BindName(output, dir_.File("out"));
    frame::CreateForWriting(output);
    ConvertBytes(Bytes(input), output, kernel);
    EXPECT_EQ(frame::PendingError, 101) << KernelName(kernel);
    frame::CloseFile(output);
    EXPECT_EQ(g_write_sizes, (std::vector<size_t>{frame::kFileBlockSize, 10}))
        << KernelName(kernel);
    EXPECT_EQ(ReadFile(dir_.File("out")),
              plain_models::Converted(input).substr(0, frame::kFileBlockSize - 10))
        << KernelName(kernel);
  }
}

}  // namespace
}  // namespace eolfix
