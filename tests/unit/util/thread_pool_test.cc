/*
 * Checks that RunTasks runs each index exactly once, stays within the thread cap and ends the
 * process when called from inside a task. The cap set by SetThreadCap is shared by the whole
 * process, so the tests put it back to 0 when done.
 */
#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quelmar {
namespace {

// Resets the cap in the destructor, so each pass of the loop ends with it at 0.
class ThreadCapGuard {
 public:
  explicit ThreadCapGuard(std::int64_t cap) { SetThreadCap(cap); }
  ~ThreadCapGuard() { SetThreadCap(0); }
};

TEST(ThreadPool, RunsEveryTaskOnceAndRespectsTheCap) {
  EXPECT_GE(LogicalProcessors(), 1);
  for (std::int64_t cap : {1, 2, 0}) {
    ThreadCapGuard guard(cap);
    std::vector<std::atomic<int>> seen(1000);
    std::atomic<int> running{0}, peak{0};
    RunTasks(1000, [&](std::int64_t i) {
      int now = running.fetch_add(1) + 1;
      int p = peak.load();
      // A failed exchange reloads p, so the loop ends once peak is at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      seen[static_cast<std::size_t>(i)].fetch_add(1);
      running.fetch_sub(1);
    });
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
    if (cap == 1) {
      EXPECT_EQ(peak.load(), 1);
    }
    EXPECT_LE(peak.load(), LogicalProcessors());
  }
  RunTasks(0, [](std::int64_t) { ADD_FAILURE() << "no task expected"; });
}

TEST(ThreadPool, ManyShortJobsInARowEachRunOnce) {
  // Back-to-back jobs of different sizes and caps: a thread late for one job must never run a
  // task of it with the parameters of the next.
  std::vector<int> hits(16);
  std::int64_t total = 0;
  for (int round = 0; round < 5000; ++round) {
    const std::int64_t count = 1 + round % 9;
    SetThreadCap(round % 3);
    std::fill(hits.begin(), hits.end(), 0);
    // Adding round + 1 exposes both a repeated task and one run with another round's value.
    RunTasks(count, [&](std::int64_t i) { hits[static_cast<std::size_t>(i)] += round + 1; });
    for (std::int64_t i = 0; i < 16; ++i) {
      ASSERT_EQ(hits[static_cast<std::size_t>(i)], i < count ? round + 1 : 0)
          << "round " << round << " task " << i;
    }
    total += count;
  }
  SetThreadCap(0);
  // 555 full cycles of 1 to 9 give 24975, and the last five rounds add 15.
  EXPECT_EQ(total, 24990);
}

TEST(ThreadPoolDeath, NestedRunStops) {
  // Runs the child by starting the test binary afresh, as pool threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunTasks(1, [](std::int64_t) { RunTasks(1, [](std::int64_t) {}); }),
              testing::ExitedWithCode(2), "RunTasks");
}

}  // namespace
}  // namespace quelmar
