#ifndef TESTS_PIECE_SEAMS_H_
#define TESTS_PIECE_SEAMS_H_

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "frame/sys_calls.h"
#include "tests/test_support.h"

namespace testing_support {

// Stand-ins for the seam's affinity call: so many processors to run on,
// whatever the machine has. One leaves the tool without workers, two give
// it one, five the most it starts.
template <int kProcessors>
int Processors(pid_t, size_t, cpu_set_t* processors) {
  CPU_ZERO(processors);
  for (int processor = 0; processor < kProcessors; ++processor) CPU_SET(processor, processors);
  return 0;
}
inline constexpr auto FiveProcessors = Processors<5>;

// The numbers of workers that a boundary test forces, through the
// processors the tool may run on.
struct WorkerCase {
  const char* what;
  int (*processors)(pid_t, size_t, cpu_set_t*);
};
inline constexpr WorkerCase kWorkerCases[] = {{"no worker", Processors<1>},
                                              {"one worker", Processors<2>},
                                              {"the most workers", Processors<5>}};

// While it lives, the worker that has just read the bytes of a file named
// `name` (the last part of its path) at offset `cut_to` cuts that file
// there: the piece it read was whole, and the tool cannot be past it yet.
// The tool waits after starting a thread until the cut is made, so that a
// worker, not the tool, reads that piece (within the pieces the workers may
// read ahead, which `cut_to` must lie in).
class CutAfterWorkerRead {
 public:
  CutAfterWorkerRead(const std::string& name, off_t cut_to) {
    name_ = "/" + name;
    cut_to_ = cut_to;
    cut_ = false;
    frame::g_system_calls.pread = Read;
    frame::g_system_calls.pthread_create = Start;
    frame::g_system_calls.sched_getaffinity = FiveProcessors;
  }
  ~CutAfterWorkerRead() {
    frame::g_system_calls.pread = frame::RealSystemCalls().pread;
    frame::g_system_calls.pthread_create = frame::RealSystemCalls().pthread_create;
    frame::g_system_calls.sched_getaffinity = frame::RealSystemCalls().sched_getaffinity;
  }
  CutAfterWorkerRead(const CutAfterWorkerRead&) = delete;
  CutAfterWorkerRead& operator=(const CutAfterWorkerRead&) = delete;

  bool cut() const { return cut_; }

 private:
  static ssize_t Read(int fd, void* buffer, size_t count, off_t offset) {
    ssize_t read = frame::RealSystemCalls().pread(fd, buffer, count, offset);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    char target[4096] = {};
    if (offset <= cut_to_ && cut_to_ <= offset + read &&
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

// While it lives, the tool may run on `kProcessors` processors, whatever
// the machine has, and so starts as many workers as it would there.
template <int kProcessors>
class OnProcessors {
 public:
  OnProcessors() { frame::g_system_calls.sched_getaffinity = Processors<kProcessors>; }
  ~OnProcessors() {
    frame::g_system_calls.sched_getaffinity = frame::RealSystemCalls().sched_getaffinity;
  }
  OnProcessors(const OnProcessors&) = delete;
  OnProcessors& operator=(const OnProcessors&) = delete;
};

}  // namespace testing_support

#endif  // TESTS_PIECE_SEAMS_H_
