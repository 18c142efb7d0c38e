#include "engine/thread_pool.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

#include "util/fatal.h"

namespace quelmar {
namespace {

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

std::int64_t detectProcessors() {
#ifdef __linux__
  // The processors this process may run on, which a CPU mask can make fewer than the machine's.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<std::int64_t>(n);
}

const std::int64_t kProcessors = detectProcessors();

// Pool threads poll for the next job this many times (a pause is some 30-80 ns) before they
// sleep in the kernel: between the products of one token the main thread needs only
// microseconds, and a poll saves a futex wake-up per product. The main thread, waiting for the
// workers, polls only briefly: while products run, every processor is needed by the workers.
constexpr int kWorkerSpin = 600;
constexpr int kMainSpin = 40;

std::atomic<std::int64_t> gThreadCap{0};
std::mutex gRunMutex;
// Set on pool threads: a task that itself called RunTasks would wait for a job that can never
// start, so that is refused.
thread_local bool tInPool = false;

// One job at a time, published by the main thread through `ticket`: the high bits count jobs,
// the low 16 bits say how many pool threads take part. A thread reads everything it needs for
// the job from that one word and from fields written before it, so a slow thread can never mix
// the parameters of two jobs: the main thread publishes the next job only after every
// participating thread has left the current one (`busy` back at zero).
class Pool {
 public:
  explicit Pool(std::int64_t threads) {
    threads_.reserve(static_cast<std::size_t>(threads));
    for (std::int64_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { loop(i); });
    for (auto& t : threads_) t.detach();
  }

  std::int64_t size() const { return static_cast<std::int64_t>(threads_.size()); }

  void run(std::int64_t count, std::int64_t active, const std::function<void(std::int64_t)>& task) {
    task_ = &task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    busy_.store(active, std::memory_order_relaxed);
    std::uint64_t ticket = ticket_.load(std::memory_order_relaxed);
    ticket = ((ticket >> 16) + 1) << 16 | static_cast<std::uint64_t>(active);
    ticket_.store(ticket, std::memory_order_release);
    ticket_.notify_all();

    for (int i = 0; i < kMainSpin; ++i) {
      if (busy_.load(std::memory_order_acquire) == 0) return;
      cpuRelax();
    }
    for (;;) {
      std::int64_t b = busy_.load(std::memory_order_acquire);
      if (b == 0) return;
      busy_.wait(b, std::memory_order_acquire);
    }
  }

 private:
  void loop(std::int64_t index) {
    tInPool = true;
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
      for (int i = 0; ticket == seen && i < kWorkerSpin; ++i) {
        cpuRelax();
        ticket = ticket_.load(std::memory_order_acquire);
      }
      while (ticket == seen) {
        ticket_.wait(seen, std::memory_order_acquire);
        ticket = ticket_.load(std::memory_order_acquire);
      }
      seen = ticket;
      if (index >= static_cast<std::int64_t>(ticket & 0xFFFF)) continue;
      for (;;) {
        std::int64_t k = next_.fetch_add(1, std::memory_order_relaxed);
        if (k >= count_) break;
        (*task_)(k);
      }
      if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  const std::function<void(std::int64_t)>* task_ = nullptr;
  std::int64_t count_ = 0;
  alignas(64) std::atomic<std::uint64_t> ticket_{0};
  alignas(64) std::atomic<std::int64_t> next_{0};
  alignas(64) std::atomic<std::int64_t> busy_{0};
};

Pool& pool() {
  // Never destroyed: its threads stay parked until the process ends.
  static Pool* p = new Pool(kProcessors);
  return *p;
}

}  // namespace

std::int64_t LogicalProcessors() {
  return kProcessors;
}

void SetThreadCap(std::int64_t cap) {
  gThreadCap.store(cap, std::memory_order_relaxed);
}

void RunTasks(std::int64_t count, const std::function<void(std::int64_t)>& task) {
  if (count <= 0) return;
  if (tInPool) Fatal("RunTasks: вызов изнутри задачи пула");
  std::lock_guard<std::mutex> lock(gRunMutex);
  Pool& p = pool();
  std::int64_t active = p.size();
  std::int64_t cap = gThreadCap.load(std::memory_order_relaxed);
  if (cap > 0 && cap < active) active = cap;
  if (active > count) active = count;
  p.run(count, active, task);
}

}  // namespace quelmar
