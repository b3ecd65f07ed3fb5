#ifndef FRAME_CALL_SITE_H_
#define FRAME_CALL_SITE_H_

namespace frame {

// Where a call stands in the source, filled in by the compiler when Here()
// is a default argument: the caller's file and line.
struct CallSite {
  static constexpr CallSite Here(const char* file = __builtin_FILE(),
                                 unsigned line = __builtin_LINE()) {
    return {file, line};
  }
  const char* file;
  unsigned line;
};

}  // namespace frame

#endif  // FRAME_CALL_SITE_H_
