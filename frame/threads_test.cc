/*
 * Checks the stack size and signal mask of a thread started by StartSignalMaskedThread. The fake
 * pthread_create notes the size in the attributes and hands on to the real call, so NoteSignalMask
 * runs on a real thread and sees the mask it inherited. Both findings come back through globals.
 */
#include "frame/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstddef>

#include "frame/sys_calls.h"

namespace frame {
namespace {

// What a signal-masked thread was given, and what it found itself to have.
size_t g_stack_asked = 0;
bool g_every_signal_masked = false;

int SizeRecordingPthreadCreate(pthread_t* thread, const pthread_attr_t* attributes,
                               void* (*run)(void*), void* argument) {
  // Zero stands for a call without attributes.
  g_stack_asked = 0;
  if (attributes != nullptr) pthread_attr_getstacksize(attributes, &g_stack_asked);
  return RealSystemCalls().pthread_create(thread, attributes, run, argument);
}

void* NoteSignalMask(void*) {
  sigset_t mask;
  // With a null new set this only reads the calling thread's mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  g_every_signal_masked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                          sigismember(&mask, SIGALRM) == 1 && sigismember(&mask, SIGHUP) == 1;
  return nullptr;
}

TEST(SignalMaskedThreadTest, HasAStackOfItsOwnSizeAndEverySignalMasked) {
  g_system_calls.pthread_create = SizeRecordingPthreadCreate;
  pthread_t thread;
  ASSERT_TRUE(StartSignalMaskedThread(thread, NoteSignalMask, nullptr));
  // The join orders the thread's write of the flag before the read below.
  pthread_join(thread, nullptr);
  g_system_calls = RealSystemCalls();
  EXPECT_EQ(g_stack_asked, kThreadStackSize)
      << "a stack as large as the main thread's limit, whatever `ulimit -s` says";
  EXPECT_TRUE(g_every_signal_masked);
}

}  // namespace
}  // namespace frame
