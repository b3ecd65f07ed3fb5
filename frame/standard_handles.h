#ifndef FRAME_STANDARD_HANDLES_H_
#define FRAME_STANDARD_HANDLES_H_

namespace frame {

// Closed standard handles get a placeholder, so that no file the tool opens
// takes their numbers.

// Whether each of 0, 1 and 2 was closed at start-up and is taken by a
// placeholder now.
extern bool g_standard_closed[3];

// Start-up: every closed descriptor of 0, 1 and 2 is taken by a
// placeholder, a path-only descriptor of the root folder, so that no file
// the tool opens gets a standard number, the closed handle still fails as a
// bad handle, and no other name of it (/dev/stdout, /proc/self/fd/1) opens
// a file.
void PlugClosedStandardHandles();

}  // namespace frame

#endif  // FRAME_STANDARD_HANDLES_H_
