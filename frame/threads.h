#ifndef FRAME_THREADS_H_
#define FRAME_THREADS_H_

#include <pthread.h>

#include <cstddef>

namespace frame {

// Helper threads start with every signal masked and a stack of their own.

// The stack of every thread the frame starts: ample for what they run (a
// block's write, a piece's read and its search), under the sanitizers too,
// and their own, so that no `ulimit -s`, small or unlimited, decides it.
constexpr size_t kThreadStackSize = 256 * 1024;

// Starts a thread that runs run(argument) with every signal masked, so that
// terminate signals, breaks and suspends stay the tool's, on its own thread,
// with a stack of kThreadStackSize. False when no thread can be had.
bool StartSignalMaskedThread(pthread_t& thread, void* (*run)(void*), void* argument);

}  // namespace frame

#endif  // FRAME_THREADS_H_
