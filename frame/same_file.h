#ifndef FRAME_SAME_FILE_H_
#define FRAME_SAME_FILE_H_

namespace frame {

// The most loop devices followed down one chain of backing files; a longer
// chain is not followed to its end.
constexpr int kLoopChainLimit = 16;

// Whether the two open descriptors show the same data, so that writing one
// changes what the other reads: one file (the same device and inode, or the
// same block device under two names); a view that shows another device for
// the same data, an overlay or FUSE mount (the same inode, size and
// modification time, where either lies on such a mount); or loop devices,
// each followed down its chain of backing files, whose chains meet. A chain
// that cannot be followed to its end (a link cannot be opened or asked, or
// the chain passes kLoopChainLimit) counts as meeting the other. False when
// either descriptor cannot be asked.
bool IsSameData(int first, int second);

// Whether bytes written to `output` can land in what `input` reads:
// IsSameData, except for an output that sends its bytes elsewhere than it
// reads them from, a terminal or other character device or a socket, and
// for one open only for reading.
bool WritesInto(int output, int input);

}  // namespace frame

#endif  // FRAME_SAME_FILE_H_
