#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H_
#define TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/byte_file.h"

namespace fuzz_support {

// Reads the fuzzer's input front to back; past its end every value is 0.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(size_t count);
  std::string Rest() { return Bytes(size_ - at_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A file of this process in /tmp, named by `tag`, holding `content`.
std::string FileHolding(const char* tag, const std::string& content);
std::string ReadWholeFile(const std::string& path);

// Binds and opens `file` for reading, as a tool does.
void OpenInput(frame::ByteFile& file, const std::string& path);

// Runs `body` with ConsoleText bound to a file, and gives what it wrote.
std::string ConsoleOutputOf(void (*body)(void* context), void* context);

// Ends the fuzzer with a message when `holds` is false.
void Require(bool holds, const char* what);

}  // namespace fuzz_support

#endif  // TESTS_FUZZ_FUZZ_SUPPORT_H_
