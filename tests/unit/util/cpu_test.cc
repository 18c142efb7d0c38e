#include "util/cpu.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace quelmar {
namespace {

// Narrowed to one processor, the process counts one, whatever the machine has; the affinity
// is read afresh on every call.
TEST(AffinityProcessorCountTest, FollowsTheProcessAffinity) {
  const std::int64_t all = AffinityProcessorCount();
  ASSERT_GE(all, 1);
#ifdef _WIN32
  DWORD_PTR mask = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mask, &system));
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), mask & (~mask + 1)));
  EXPECT_EQ(AffinityProcessorCount(), 1);
  SetProcessAffinityMask(GetCurrentProcess(), mask);
#elif defined(__linux__)
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(AffinityProcessorCount(), 1);
  sched_setaffinity(0, sizeof saved, &saved);
#endif
  EXPECT_EQ(AffinityProcessorCount(), all);
}

}  // namespace
}  // namespace quelmar
