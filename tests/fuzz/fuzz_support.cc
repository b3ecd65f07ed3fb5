/*
 * Gives the fuzz targets their input bytes, temporary files and checks. A target puts content into
 * a file with FileHolding and opens it through OpenInput; ConsoleOutputOf runs a body with
 * ConsoleText bound to such a file and reads the result back. A failed step ends in Require, which
 * aborts.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "frame/console_text.h"

namespace fuzz_support {

std::string InputReader::Bytes(size_t count) {
  // Comparing with the bytes left, rather than adding to at_, cannot overflow, as at_ never passes
  // size_.
  if (count > size_ - at_) count = size_ - at_;
  std::string bytes(reinterpret_cast<const char*>(data_ + at_), count);
  at_ += count;
  return bytes;
}

namespace {

std::string PathOf(const char* tag) {
  return "/tmp/bytetools_fuzz." + std::to_string(getpid()) + "." + tag;
}

void RemoveFiles() {
  // A tag missing from this list leaves its file behind in /tmp.
  for (const char* tag : {"in", "out", "a", "b", "console"}) unlink(PathOf(tag).c_str());
}

}  // namespace

std::string FileHolding(const char* tag, const std::string& content) {
  // Registered on the first call only, however many inputs run; an abort skips the handler, so a
  // failed check leaves its files.
  static const bool kRemovedAtExit = std::atexit(RemoveFiles) == 0;
  (void)kRemovedAtExit;
  std::string path = PathOf(tag);
  FILE* file = std::fopen(path.c_str(), "wb");
  Require(file != nullptr, "cannot write a temporary file");
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
  return path;
}

std::string ReadWholeFile(const std::string& path) {
  std::string content;
  FILE* file = std::fopen(path.c_str(), "rb");
  Require(file != nullptr, "cannot read a temporary file");
  char chunk[65536];
  size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, count);
  std::fclose(file);
  return content;
}

void OpenInput(frame::ByteFile& file, const std::string& path) {
  frame::BindName(file, path);
  frame::OpenForReading(file);
  Require(frame::PendingError == 0, "cannot open a temporary file");
}

std::string ConsoleOutputOf(void (*body)(void* context), void* context) {
  std::string path = FileHolding("console", "");
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  Require(fd >= 0, "cannot open the console file");
  frame::BindConsoleText(fd);
  body(context);
  // Closed before the descriptor, so that text still buffered reaches the file.
  frame::ConsoleText.Close();
  close(fd);
  return ReadWholeFile(path);
}

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz_support
