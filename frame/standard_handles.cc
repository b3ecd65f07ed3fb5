#include "frame/standard_handles.h"

#include <errno.h>
#include <fcntl.h>

#include "frame/sys_calls.h"

namespace frame {

bool g_standard_closed[3] = {};

void PlugClosedStandardHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (SysFcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this very one, as the lower ones are open. A
    // path-only descriptor fails every read and write as a closed one does,
    // and another name of it (/dev/stdout) leads to a folder, never a file.
    SysOpen("/", O_PATH | O_DIRECTORY, 0);
    g_standard_closed[fd] = true;
  }
}

}  // namespace frame
