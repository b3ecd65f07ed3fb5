#ifndef EOLFIX_EOLFIX_H_
#define EOLFIX_EOLFIX_H_

#include <string>
#include <string_view>

namespace eolfix {

// The input name cut before its first "." (wherever it stands), plus ".CRS".
std::string DefaultOutputName(std::string_view input_name);

// The whole tool on the frame's arguments and console; does not return.
[[noreturn]] void Run();

}  // namespace eolfix

#endif  // EOLFIX_EOLFIX_H_
