#ifndef FRAME_SIMD_LEVEL_H_
#define FRAME_SIMD_LEVEL_H_

namespace frame {

// The vector instructions that a tool's kernels may use, each level with
// those of the levels below it: none, SSE2 (all that x86-64 guarantees), or
// AVX2 (with the SSSE3 and POPCNT that every processor with AVX2 has). A
// kernel is written per level and gives the same result at every level, so
// that a test can run each one that the machine runs.
enum class SimdLevel { kPlain, kSse2, kAvx2 };

// Whether this machine runs `level`.
bool MachineRuns(SimdLevel level);

// The highest level this machine runs, asked of the processor once; the
// tools use it unless a caller names another.
SimdLevel MachineLevel();

}  // namespace frame

#endif  // FRAME_SIMD_LEVEL_H_
