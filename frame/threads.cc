#include "frame/threads.h"

#include <signal.h>

#include "frame/sys_calls.h"

namespace frame {

bool StartSignalMaskedThread(pthread_t& thread, void* (*run)(void*), void* argument) {
  // Without a size of its own a thread's stack is as large as the limit of
  // the main thread's, which may be too small for it.
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = pthread_attr_setstacksize(&attributes, kThreadStackSize) == 0;
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  SysSigprocmask(SIG_SETMASK, &all, &before);
  started = started && g_system_calls.pthread_create(&thread, &attributes, run, argument) == 0;
  SysSigprocmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace frame
