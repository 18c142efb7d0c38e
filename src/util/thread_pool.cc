#include "util/thread_pool.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "util/cpu.h"
#include "util/fatal.h"

#ifdef QUELMAR_X86
#include <immintrin.h>
#endif

namespace quelmar {
namespace {

void cpuRelax() {
#ifdef QUELMAR_X86
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

const std::int64_t kProcessors = AffinityProcessorCount();

// Sleeping until an atomic changes. MinGW's libstdc++ 12 builds std::atomic::wait from a mutex
// and a condition variable, and its notify can come between a waiter's last look at the value and
// its sleep: that waiter then sleeps for ever. Windows' WaitOnAddress has no such gap.
template <typename T>
void waitWhile(std::atomic<T>& a, T old) {
#ifdef _WIN32
  static_assert(sizeof(std::atomic<T>) == sizeof(T) && std::atomic<T>::is_always_lock_free);
  WaitOnAddress(&a, &old, sizeof(T), INFINITE);
#else
  a.wait(old, std::memory_order_acquire);
#endif
}
template <typename T>
void wakeAll(std::atomic<T>& a) {
#ifdef _WIN32
  WakeByAddressAll(&a);
#else
  a.notify_all();
#endif
}
template <typename T>
void wakeOne(std::atomic<T>& a) {
#ifdef _WIN32
  WakeByAddressSingle(&a);
#else
  a.notify_one();
#endif
}

// Pool threads poll for the next job this many times (a pause is some 30-140 ns) before they
// sleep in the kernel: between the products of one token, and across the sampling of the next
// token, the main thread needs well under a millisecond, and a poll saves a futex wake-up per
// product. The main thread, once its own share is done, polls for the others' shares the same
// way: the shares are equal, so they end close together.
constexpr int kWorkerSpin = 4000;
constexpr int kMainSpin = 4000;

std::atomic<std::int64_t> gThreadCap{0};
std::mutex gRunMutex;
// Set while a thread runs tasks: a task that itself called RunTasks would wait for a job that
// can never finish, so that is refused.
thread_local bool tInPool = false;

// One job at a time, run by the calling thread together with up to P - 1 pool threads. The
// main thread publishes it through `ticket_` (job number in the high bits, the number of pool
// threads allowed to take part in the low 16), takes tasks itself, and then waits until `done_`
// reaches the number of tasks. Threads claim task indices from `next_`, which carries the low
// 32 bits of the job number beside the next index, by compare-and-swap; a thread that was slow
// to wake and read the parameters of a job that has since been replaced fails its claim and
// runs nothing. So no thread has to report to the main thread: one that is descheduled simply
// misses the job while the others take all its tasks.
//
// Order of publication: close `next_` for the old job, write the parameters, open `next_` for
// the new job, bump `ticket_`. A thread that read a new parameter therefore also sees the
// closed (or newer) `next_` and cannot claim an old index with it.
class Pool {
 public:
  explicit Pool(std::int64_t threads) {
    threads_.reserve(static_cast<std::size_t>(threads));
    for (std::int64_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { loop(i); });
    for (auto& t : threads_) t.detach();
  }

  // Pool threads; the calling thread of run() makes one more.
  std::int64_t size() const { return static_cast<std::int64_t>(threads_.size()); }

  // `helpers` pool threads (at most size()) join the calling thread.
  void run(std::int64_t count, std::int64_t helpers,
           const std::function<void(std::int64_t)>& task) {
    const std::uint64_t job = ++jobs_;
    next_.store(claim(job, kClosed), std::memory_order_release);
    task_.store(&task, std::memory_order_release);
    count_.store(count, std::memory_order_release);
    done_.store(0, std::memory_order_relaxed);
    next_.store(claim(job, 0), std::memory_order_release);
    if (helpers > 0) {
      ticket_.store(job << 16 | static_cast<std::uint64_t>(helpers), std::memory_order_release);
      wakeAll(ticket_);
    }
    tInPool = true;
    work(job, &task, count);
    tInPool = false;

    for (int i = 0; i < kMainSpin; ++i) {
      if (done_.load(std::memory_order_acquire) == count) return;
      cpuRelax();
    }
    for (;;) {
      std::int64_t d = done_.load(std::memory_order_acquire);
      if (d == count) return;
      waitWhile(done_, d);
    }
  }

 private:
  static constexpr std::uint64_t kClosed = 0xFFFFFFFFu;
  static std::uint64_t claim(std::uint64_t job, std::uint64_t index) { return job << 32 | index; }

  // Claims and runs tasks of `job` until none is left.
  void work(std::uint64_t job, const std::function<void(std::int64_t)>* task, std::int64_t count) {
    for (;;) {
      std::uint64_t cur = next_.load(std::memory_order_acquire);
      std::int64_t k;
      do {
        k = static_cast<std::int64_t>(cur & 0xFFFFFFFFu);
        if ((cur >> 32) != (job & 0xFFFFFFFFu) || k >= count) return;
      } while (!next_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire));
      (*task)(k);
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) wakeOne(done_);
    }
  }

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
        waitWhile(ticket_, seen);
        ticket = ticket_.load(std::memory_order_acquire);
      }
      seen = ticket;
      if (index >= static_cast<std::int64_t>(ticket & 0xFFFF)) continue;
      const std::uint64_t job = (ticket >> 16) & 0xFFFFFFFFu;
      work(job, task_.load(std::memory_order_acquire), count_.load(std::memory_order_acquire));
    }
  }

  std::vector<std::thread> threads_;
  std::uint64_t jobs_ = 0;  // main thread only
  alignas(64) std::atomic<std::uint64_t> ticket_{0};
  std::atomic<const std::function<void(std::int64_t)>*> task_{nullptr};
  std::atomic<std::int64_t> count_{0};
  alignas(64) std::atomic<std::uint64_t> next_{0};
  alignas(64) std::atomic<std::int64_t> done_{0};
};

Pool& pool() {
  // Never destroyed: its threads stay parked until the process ends.
  static Pool* p = new Pool(kProcessors - 1);
  return *p;
}

}  // namespace

std::int64_t LogicalProcessors() {
  return kProcessors;
}

void SetThreadCap(std::int64_t cap) {
  gThreadCap.store(cap, std::memory_order_relaxed);
}

std::int64_t ThreadsInUse() {
  const std::int64_t cap = gThreadCap.load(std::memory_order_relaxed);
  return cap > 0 && cap < kProcessors ? cap : kProcessors;
}

void RunTasks(std::int64_t count, const std::function<void(std::int64_t)>& task) {
  if (count <= 0) return;
  if (tInPool) Fatal("RunTasks: вызов изнутри задачи пула");
  std::lock_guard<std::mutex> lock(gRunMutex);
  Pool& p = pool();
  // Threads taking part, the calling one included.
  std::int64_t active = p.size() + 1;
  std::int64_t cap = gThreadCap.load(std::memory_order_relaxed);
  if (cap > 0 && cap < active) active = cap;
  if (active > count) active = count;
  if (active > 0xFFFF) active = 0xFFFF;
  if (count >= 0xFFFFFFFFLL) Fatal("RunTasks: слишком много задач");
  p.run(count, active - 1, task);
}

}  // namespace quelmar
