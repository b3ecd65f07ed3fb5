/*
 * Checks ProcessorsToRunOn against made-up machines, each a set of file texts and a number of
 * allowed processors. A case fills g_files and g_affinity and puts the fakes into g_system_calls,
 * so the code under test opens and reads from the map instead of the real /proc and /sys. The
 * fakes share g_open_files, which ties each descriptor to its path and read position. Each case
 * must start with that list empty and end with the real calls back.
 */
#include "frame/processors.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/sys_calls.h"

namespace frame {
namespace {

// The files that the fake calls below give, by path; each read gives the
// rest of one, in pieces of three bytes so that a file takes several reads.
std::map<std::string, std::string> g_files;
std::vector<std::pair<std::string, size_t>> g_open_files;  // path, bytes read, by fd - 100
int g_affinity = 1;

int FakeOpen(const char* path, int, mode_t) {
  // Asked with count, because operator[] would add the missing path as an empty file.
  if (g_files.count(path) == 0) {
    errno = ENOENT;
    return -1;
  }
  g_open_files.emplace_back(path, 0);
  // The index in g_open_files plus 100: the first file opened in a case is 100, the next 101.
  // Closing removes no entry, so no number is reused within a case.
  return 100 + int(g_open_files.size()) - 1;
}

ssize_t FakeRead(int fd, void* buffer, size_t count) {
  auto& [path, done] = g_open_files.at(size_t(fd - 100));
  std::string_view rest = std::string_view(g_files[path]).substr(done);
  // The 13 bytes of "0::/job/step\n" come as 3, 3, 3, 3 and 1; the next read gives 0, which ends
  // the caller's loop.
  size_t given = std::min({count, rest.size(), size_t{3}});
  rest.copy(static_cast<char*>(buffer), given);
  done += given;
  return ssize_t(given);
}

int FakeAffinity(pid_t, size_t, cpu_set_t* processors) {
  CPU_ZERO(processors);
  for (int n = 0; n < g_affinity; ++n) CPU_SET(n, processors);
  return 0;
}

TEST(ProcessorsToRunOnTest, AreTheFewerOfTheAffinityAndTheQuotaOfTheToolsCgroups) {
  const std::string v1_cpu = "/sys/fs/cgroup/cpu,cpuacct/job";
  const std::string v2 = "/sys/fs/cgroup/job/step";
  struct Case {
    const char* what;
    int affinity;
    std::map<std::string, std::string> files;
    int expected;
  };
  // Rounding up makes 250000 over 100000 three processors, (250000 + 99999) / 100000, and 1000
  // over 100000 one.
  const Case cases[] = {
      {"no cgroup file", 8, {}, 8},
      {"v2 without a quota",
       8,
       {{"/proc/self/cgroup", "0::/job/step\n"}, {v2 + "/cpu.max", "max 100000\n"}},
       8},
      {"v2 one processor",
       8,
       {{"/proc/self/cgroup", "0::/job/step\n"}, {v2 + "/cpu.max", "100000 100000\n"}},
       1},
      {"v2 a part rounded up",
       8,
       {{"/proc/self/cgroup", "0::/job/step\n"}, {v2 + "/cpu.max", "250000 100000\n"}},
       3},
      {"v2 quota above the affinity",
       4,
       {{"/proc/self/cgroup", "0::/job/step\n"}, {v2 + "/cpu.max", "1600000 100000\n"}},
       4},
      {"v2 cgroup without cpu.max", 8, {{"/proc/self/cgroup", "0::/job/step\n"}}, 8},
      {"one processor in the affinity, no quota read",
       1,
       {{"/proc/self/cgroup", "0::/job/step\n"}, {v2 + "/cpu.max", "max 100000\n"}},
       1},
      {"v1 two processors",
       8,
       {{"/proc/self/cgroup", "12:memory:/job\n4:cpu,cpuacct:/job\n0::/\n"},
        {v1_cpu + "/cpu.cfs_quota_us", "200000\n"},
        {v1_cpu + "/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 a small part of one",
       8,
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
        {v1_cpu + "/cpu.cfs_quota_us", "1000\n"},
        {v1_cpu + "/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 without a quota",
       8,
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
        {v1_cpu + "/cpu.cfs_quota_us", "-1\n"},
        {v1_cpu + "/cpu.cfs_period_us", "100000\n"}},
       8},
      {"v1 controller named cpuacct alone is not cpu",
       8,
       {{"/proc/self/cgroup", "3:cpuacct:/job\n"},
        {"/sys/fs/cgroup/cpuacct/job/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       8},
      {"the fewer of v1 and v2",
       8,
       {{"/proc/self/cgroup", "4:cpu:/job\n0::/job/step\n"},
        {"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"},
        {v2 + "/cpu.max", "500000 100000\n"}},
       3},
  };
  for (const Case& c : cases) {
    g_files = c.files;
    g_open_files.clear();
    g_affinity = c.affinity;
    g_system_calls.open = FakeOpen;
    g_system_calls.read = FakeRead;
    g_system_calls.close = [](int) { return 0; };
    g_system_calls.sched_getaffinity = FakeAffinity;
    int processors = ProcessorsToRunOn();
    // Put back before the expectation, so that the fakes stand only while ProcessorsToRunOn runs.
    g_system_calls = RealSystemCalls();
    // A failed expectation does not stop the loop; c.what tells which case failed.
    EXPECT_EQ(processors, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace frame
