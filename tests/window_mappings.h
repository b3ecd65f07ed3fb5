#ifndef TESTS_WINDOW_MAPPINGS_H_
#define TESTS_WINDOW_MAPPINGS_H_

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "frame/sys_calls.h"
#include "tests/test_support.h"

namespace testing_support {

// Watches the mapping calls of the system-call seam while it lives: the
// bytes mapped now and at most, and, when asked, cuts a file to `cut_to`
// bytes just after a window reaching past `cut_from` is mapped, as another
// program cutting the file under the tool's window would.
class WindowMappings {
 public:
  WindowMappings() {
    watched_ = this;
    frame::g_system_calls.mmap = Map;
    frame::g_system_calls.munmap = Unmap;
  }
  ~WindowMappings() {
    frame::g_system_calls.mmap = frame::RealSystemCalls().mmap;
    frame::g_system_calls.munmap = frame::RealSystemCalls().munmap;
    watched_ = nullptr;
  }
  WindowMappings(const WindowMappings&) = delete;
  WindowMappings& operator=(const WindowMappings&) = delete;

  void CutAfterMapping(const std::string& path, off_t cut_from, off_t cut_to) {
    cut_path_ = path;
    cut_from_ = cut_from;
    cut_to_ = cut_to;
  }
  bool cut() const { return cut_path_.empty(); }
  size_t live() const { return live_; }
  size_t most_live() const { return most_live_; }

 private:
  static void* Map(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    void* map = frame::RealSystemCalls().mmap(address, length, protection, flags, fd, offset);
    if (map == MAP_FAILED) return map;
    WindowMappings& watched = *watched_;
    watched.live_ += length;
    watched.most_live_ = std::max(watched.most_live_, watched.live_);
    if (!watched.cut_path_.empty() && offset + static_cast<off_t>(length) > watched.cut_from_) {
      EXPECT_EQ(truncate(watched.cut_path_.c_str(), watched.cut_to_), 0);
      watched.cut_path_.clear();
    }
    return map;
  }
  static int Unmap(void* address, size_t length) {
    watched_->live_ -= length;
    return frame::RealSystemCalls().munmap(address, length);
  }

  static inline WindowMappings* watched_ = nullptr;
  size_t live_ = 0;
  size_t most_live_ = 0;
  std::string cut_path_;
  off_t cut_from_ = 0;
  off_t cut_to_ = 0;
};

// Stands in for the seam's affinity call: five processors to run on, so
// that a tool starts its four helpers on a machine of any size.
inline int FiveProcessors(pid_t, size_t, cpu_set_t* processors) {
  CPU_ZERO(processors);
  for (int processor = 0; processor < 5; ++processor) CPU_SET(processor, processors);
  return 0;
}

// While it lives, the helper that has just read the bytes of a file named
// `name` (the last part of its path) at offset `cut_to` cuts that file
// there: it vouches for a piece that the file no longer holds whole, and the
// tool cannot be past that piece yet. The tool waits after starting a
// thread until the cut is made, so that a helper, not the tool, reads that
// piece (within the helpers' slots, which `cut_to` must lie in).
class CutAfterHelperRead {
 public:
  CutAfterHelperRead(const std::string& name, off_t cut_to) {
    name_ = "/" + name;
    cut_to_ = cut_to;
    cut_ = false;
    frame::g_system_calls.pread = Read;
    frame::g_system_calls.pthread_create = Start;
    frame::g_system_calls.sched_getaffinity = FiveProcessors;
  }
  ~CutAfterHelperRead() {
    frame::g_system_calls.pread = frame::RealSystemCalls().pread;
    frame::g_system_calls.pthread_create = frame::RealSystemCalls().pthread_create;
    frame::g_system_calls.sched_getaffinity = frame::RealSystemCalls().sched_getaffinity;
  }
  CutAfterHelperRead(const CutAfterHelperRead&) = delete;
  CutAfterHelperRead& operator=(const CutAfterHelperRead&) = delete;

  bool cut() const { return cut_; }

 private:
  static ssize_t Read(int fd, void* buffer, size_t count, off_t offset) {
    ssize_t read = frame::RealSystemCalls().pread(fd, buffer, count, offset);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    char target[4096] = {};
    if (offset <= cut_to_ && cut_to_ < offset + read &&
        readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).ends_with(name_) && !cut_.exchange(true)) {
      EXPECT_EQ(truncate(path.c_str(), cut_to_), 0);
    }
    return read;
  }
  static int Start(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                   void* argument) {
    int made = frame::RealSystemCalls().pthread_create(thread, attributes, run, argument);
    if (made == 0) WaitUntil([] { return cut_.load(); });
    return made;
  }

  static inline std::string name_;
  static inline off_t cut_to_ = 0;
  static inline std::atomic<bool> cut_{false};
};

// Stands in for the seam's pthread_create: no thread can be had.
inline int NoThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// While it lives, no helper thread can be had, so that the tool maps every
// piece itself.
class NoHelpers {
 public:
  NoHelpers() { frame::g_system_calls.pthread_create = NoThread; }
  ~NoHelpers() { frame::g_system_calls.pthread_create = frame::RealSystemCalls().pthread_create; }
  NoHelpers(const NoHelpers&) = delete;
  NoHelpers& operator=(const NoHelpers&) = delete;
};

}  // namespace testing_support

#endif  // TESTS_WINDOW_MAPPINGS_H_
