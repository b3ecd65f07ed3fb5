#ifndef FRAME_PROCESSORS_H_
#define FRAME_PROCESSORS_H_

namespace frame {

// How many processors the tool may run on, so that it starts helper threads
// only where they can run beside it.

// The number of processors that the tool may run on: its affinity, or the
// CPU quota of its own cgroups where that is fewer (cpu.max of the unified
// hierarchy, cpu.cfs_quota_us over cpu.cfs_period_us of the cpu
// controller's, rounded up to whole processors), all asked through the
// seam; 1 when the platform does not say.
int ProcessorsToRunOn();

}  // namespace frame

#endif  // FRAME_PROCESSORS_H_
