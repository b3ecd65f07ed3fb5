#ifndef FRAME_SAME_FILE_H_
#define FRAME_SAME_FILE_H_

namespace frame {

// The most loop devices followed down one chain of backing files; a longer
// chain is not followed to its end.
constexpr int kLoopChainLimit = 16;

enum class SameData { kNo, kYes, kMaybe };

// Whether the two open descriptors show the same data, so that writing one
// changes what the other reads, by their status as their file systems give
// it now (SysFstatFresh): kYes for one file (the same device and inode, or
// the same block device under two names); for a view that shows another
// device for the same data, an overlay or FUSE mount (the same inode number
// of two regular files, where either lies on such a mount, an overlay's taken
// without the layer index that it may keep in the top 16 bits); and for loop
// devices, each followed down its chain of backing files, whose chains meet
// by the same rules, the view's included. kMaybe when a chain cannot be
// followed to its end (a link cannot be opened or asked, or the chain
// passes kLoopChainLimit), as it may reach anything, and for the same inode
// number of two regular files on two devices when the file system of either
// cannot be told. kNo otherwise, also when either descriptor cannot be
// asked.
SameData CompareData(int first, int second);

// Whether bytes written to `output` may land in what `input` reads:
// CompareData is not kNo, unless the output sends its bytes elsewhere than
// it reads them from: a terminal or other character device, or a socket.
bool WritesInto(int output, int input);

}  // namespace frame

#endif  // FRAME_SAME_FILE_H_
