#ifndef FRAME_PENDING_ERROR_H_
#define FRAME_PENDING_ERROR_H_

#include <cstdint>

namespace frame {

// The one error number of the running tool; 0 while no failure is pending.
// A failing frame operation stores its number here, replacing the old one;
// nothing but a test sets it back to 0. CheckIo acts on it.
extern uint16_t PendingError;

// Whether an operation stores the failure of its writes in PendingError.
enum class Failures : bool { kDropped, kReported };

}  // namespace frame

#endif  // FRAME_PENDING_ERROR_H_
