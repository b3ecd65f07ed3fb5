#ifndef FRAME_WAIT_H_
#define FRAME_WAIT_H_

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace frame {

// What the tool's thread waits for. Every wait of the tool's thread goes
// through WaitOnce, which polls the descriptor waited on first, so that a
// look at the poll (/proc/PID/syscall) tells which wait the tool is in: its
// input or output, a writer's wake-up, the workers' wake-up or the terminal.
enum class WaitKind {
  kInput,       // bytes of an input that is not seekable
  kOutputRoom,  // room in an output that may keep a write waiting
  kWriterRoom,  // a writer thread's room for one more block, or all written
  kWorkers,     // a piece that a worker reads ahead
  kKey,         // a key at a pause, or the rest of one
};

struct WaitRequest {
  WaitKind kind;
  int fd;  // the descriptor waited on: readable, or writable for kOutputRoom
  int timeout_ms = -1;
  // Signals that the caller masks and the wait lets in, so that one
  // that comes between the caller's look and the wait still ends it.
  const sigset_t* let_in = nullptr;
  // Whether the plain path waits here too, and the wait counts in
  // WaitsEnded: not for a worker, nor for a writer's room on a file, whose
  // write the plain path makes without waiting.
  bool plain_path_waits = true;
};

enum class WaitOutcome {
  kReady,     // the descriptor waited on is ready, or has failed
  kWoken,     // a writer wrote a block or a signal came: ask again
  kTimedOut,  // the time limit ran out
  kGivenUp,   // the interrupt policy gave the wait up, or a writer failed (errno EINTR)
};

// The one wait of the tool's thread: with every signal masked, asks the
// interrupt policy and whether a writer thread has failed, then waits in
// one ppoll, with the signals that the caller let through, for the
// descriptor waited on and every writer thread's wake-up, whose counts it
// takes. A writer's failure ends the waits for an input, a worker or a key;
// the waits for a writer's room ask their writer's state, and an output's
// bytes are written out to the end after a failure too. What ends the tool
// here does so at the caller's next CheckIo, where the plain path would
// report it.
WaitOutcome WaitOnce(const WaitRequest& wait);

// How many waits of the tool's thread that the plain path makes too have
// ended, each counted once it has slept; read on any thread. Bytes read ahead
// before a wait ended may be older than what the plain path, waiting, would
// read after it.
uint64_t WaitsEnded();

// The wake-ups that WaitOnce polls beside the descriptor waited on: the
// eventfd of each writer thread, which it adds to after each block. A
// writer's is added while its thread runs, on the tool's thread; at most
// kMostWakeups at once.
constexpr size_t kMostWakeups = 8;
void AddWakeup(int fd);
void RemoveWakeup(int fd);

}  // namespace frame

#endif  // FRAME_WAIT_H_
