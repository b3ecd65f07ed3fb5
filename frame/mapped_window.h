#ifndef FRAME_MAPPED_WINDOW_H_
#define FRAME_MAPPED_WINDOW_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "frame/byte_file.h"

namespace frame {

// A regular input file read through windows of its bytes mapped into memory
// instead of copied into the block: each window maps a few MiB from the
// next byte on and is unmapped when the next one is mapped, so a file of any
// size takes no more memory than one window. A file cut short under its
// window faults where its bytes are gone; RunGuarded catches that, and the
// work then goes on through the read path from where the faulting piece
// began.
constexpr size_t kWindowSize = size_t{2} << 20;

struct MappedWindow {
  ByteFile* file = nullptr;  // read through windows; null when not
  const unsigned char* map = nullptr;
  size_t map_size = 0;
  int64_t map_offset = 0;  // the file offset of map[0]
  int64_t end = 0;         // the file offset after the last byte the map gives
  int64_t next = 0;        // the file offset of the next byte to give
};

// Starts reading `file` through windows from the next byte that ReadByte
// would give, when it is open for reading, a regular file whose stream no
// other open file reads, and its block holds no byte left to give (those
// are taken first). False otherwise: the read path goes on. Cannot fail.
bool OpenWindow(MappedWindow& window, ByteFile& file);

// Up to `most` bytes from the window's next one on, a new window mapped
// when the old one is used up. Empty at the end of the file as its size is
// now, and when no window can be mapped: CloseWindow then hands the rest to
// the read path. The bytes are read only inside RunGuarded.
std::span<const unsigned char> WindowBytes(MappedWindow& window, size_t most);

// Counts `count` bytes that WindowBytes gave as read.
inline void TakeWindowBytes(MappedWindow& window, size_t count) {
  window.next += static_cast<int64_t>(count);
}

// Whether the file still had the bytes before offset `end` after a guarded
// search read them up to there: a file cut short shows zeros in the rest of
// its last page instead of faulting, so a search without a fault proves
// nothing about its last page. The page after `end` is touched, guarded, or
// the size asked where that page lies beyond the window.
bool StillHeld(MappedWindow& window, int64_t end);

// Unmaps the window and moves the descriptor to the window's next byte, so
// that AtEnd and ReadByte go on from there (and on to the end of a file that
// has grown meanwhile). Stores the platform's error when the descriptor
// cannot be moved. Nothing for a window not opened.
void CloseWindow(MappedWindow& window);

// Runs search(context) with a fault of a mapped page caught: false when one
// jumped out of it, whose results are then to be dropped. The search must not
// fail, write to any file or call the frame: it may be left at any point.
bool RunGuarded(void (*search)(void* context), void* context);
template <typename Search>
bool RunGuarded(Search& search) {
  return RunGuarded([](void* context) { (*static_cast<Search*>(context))(); }, &search);
}

}  // namespace frame

#endif  // FRAME_MAPPED_WINDOW_H_
