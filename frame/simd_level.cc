/*
 * Answers per level from the build target and the processor, then picks the highest level by
 * trying them from the top down.
 */
#include "frame/simd_level.h"

namespace frame {

bool MachineRuns(SimdLevel level) {
  switch (level) {
    case SimdLevel::kPlain:
      return true;
#if defined(__x86_64__)
    case SimdLevel::kSse2:
      return true;
    case SimdLevel::kAvx2:
      return __builtin_cpu_supports("avx2");
#endif
    // On other targets the vector cases are compiled out, so kSse2 and kAvx2 end here.
    default:
      return false;
  }
}

SimdLevel MachineLevel() {
  // Initialized by the first call, even when threads race to it.
  static const SimdLevel kHighest = MachineRuns(SimdLevel::kAvx2)   ? SimdLevel::kAvx2
                                    : MachineRuns(SimdLevel::kSse2) ? SimdLevel::kSse2
                                                                    : SimdLevel::kPlain;
  return kHighest;
}

}  // namespace frame
