#include "frame/processors.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/sys_calls.h"

namespace frame {

namespace {

// The text of a small file, read through the seam; empty when it cannot be
// read. The files asked for here hold a line or a few dozen.
std::string SmallFileText(const std::string& path) {
  std::string text;
  int fd = SysOpen(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = SysRead(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
  SysClose(fd);
  return text;
}

// The leading decimal number of `text`, or -1 where there is none ("max",
// "-1", nothing).
int64_t LeadingNumber(std::string_view text) {
  int64_t number = 0;
  size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    if (number > (INT64_MAX - 9) / 10) return -1;
    number = number * 10 + (text[digits] - '0');
  }
  return digits == 0 ? -1 : number;
}

// Processors' worth of a quota of `quota` in every `period`, rounded up; 0
// for no quota.
int ProcessorsOfQuota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  return int(std::min<int64_t>((quota + period - 1) / period, INT32_MAX));
}

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

// The quota of the cgroup of one line of /proc/self/cgroup
// ("id:controllers:path"): cpu.max in the unified hierarchy (id 0),
// cpu.cfs_quota_us over cpu.cfs_period_us where the line's controllers
// include cpu; 0 for none.
int ProcessorsOfCgroupLine(std::string_view line) {
  size_t first = line.find(':');
  size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string_view id = line.substr(0, first);
  std::string_view controllers = line.substr(first + 1, second - first - 1);
  std::string path(line.substr(second + 1));
  if (id == "0" && controllers.empty()) {
    std::string limit = SmallFileText(kCgroupRoot + path + "/cpu.max");
    size_t gap = limit.find(' ');
    if (gap == std::string::npos) return 0;
    return ProcessorsOfQuota(LeadingNumber(limit),
                             LeadingNumber(std::string_view(limit).substr(gap + 1)));
  }
  for (size_t at = 0; at <= controllers.size();) {
    size_t comma = std::min(controllers.find(',', at), controllers.size());
    if (controllers.substr(at, comma - at) == "cpu") {
      // The hierarchy is mounted under the name of its controllers.
      std::string folder = std::string(kCgroupRoot) + "/" + std::string(controllers) + path;
      return ProcessorsOfQuota(LeadingNumber(SmallFileText(folder + "/cpu.cfs_quota_us")),
                               LeadingNumber(SmallFileText(folder + "/cpu.cfs_period_us")));
    }
    at = comma + 1;
  }
  return 0;
}

// The fewest processors' worth of time that the quotas of the tool's own
// cgroups allow; 0 when none has a quota.
int ProcessorsOfQuotas() {
  std::string lines = SmallFileText("/proc/self/cgroup");
  int fewest = 0;
  for (size_t at = 0; at < lines.size();) {
    size_t end = std::min(lines.find('\n', at), lines.size());
    int allowed = ProcessorsOfCgroupLine(std::string_view(lines).substr(at, end - at));
    if (allowed > 0 && (fewest == 0 || allowed < fewest)) fewest = allowed;
    at = end + 1;
  }
  return fewest;
}

}  // namespace

int ProcessorsToRunOn() {
  cpu_set_t allowed;
  if (g_system_calls.sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  int processors = CPU_COUNT(&allowed);
  // Past one processor, a quota below the affinity would only throttle the
  // workers that the affinity allows.
  if (processors < 2) return processors;
  int quota = ProcessorsOfQuotas();
  return quota > 0 ? std::min(processors, quota) : processors;
}

}  // namespace frame
