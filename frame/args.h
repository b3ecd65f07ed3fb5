#ifndef FRAME_ARGS_H_
#define FRAME_ARGS_H_

#include <string_view>

namespace frame {

// Takes the program's argv as the platform split it; each argument is kept
// whole, whatever its length or characters. Start-up calls this.
void BindArguments(int argc, char** argv);

// The number of arguments after the program's path.
int ArgCount();

// Argument n; 0 is the program's path. Empty for n below 0 or above
// ArgCount(), and for a path the platform did not give.
std::string_view ArgText(int n);

}  // namespace frame

#endif  // FRAME_ARGS_H_
