// Worker threads kept for the whole run. Work is handed out as numbered tasks; how many threads
// run tasks at once is capped by the `threads` flag.
#pragma once

#include <cstdint>
#include <functional>

namespace quelmar {

// Logical processors found when the process started (at least 1).
std::int64_t LogicalProcessors();

// cap > 0: at most cap threads run tasks at the same time; cap <= 0: all logical processors.
void SetThreadCap(std::int64_t cap);

// Threads that RunTasks puts to work on a job of many tasks: the cap, at most the logical
// processors.
std::int64_t ThreadsInUse();

// Runs task(0) ... task(count - 1) on the pool's threads and returns when all have finished.
void RunTasks(std::int64_t count, const std::function<void(std::int64_t)>& task);

}  // namespace quelmar
