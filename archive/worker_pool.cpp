#include "archive/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// How long a thread stays awake, watching for what it waits for, before it
// sleeps on its condition: a helper after it was told of work to come or
// finished a job, the caller for the helpers still in a job. Waking a
// sleeping thread on another core takes 50-100 us on a virtual machine, a
// fifth of a 128 KiB chunk, so a short watch spares a wake-up where the next
// chunk follows at once; a longer one would burn a core for every job of a
// run of small entries (extract: 15,000 of them, each one job).
constexpr std::chrono::microseconds SPIN_LIMIT(200);

// A hint to the core that this is a wait loop (no system call, unlike a
// yield): it saves power and lets a sibling hyper-thread run.
inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class WorkerPool {
 public:
  ~WorkerPool() { Stop(); }

  // Ends every helper once no job runs; the next job starts them again.
  void Stop() {
    std::lock_guard<std::mutex> one(m_runMutex);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bStop = true;
      threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& thread : threads) thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = false;
  }

  void Prepare(unsigned helpers) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Grow(helpers);
      ++m_nReady;
    }
    m_wake.notify_all();
  }

  // A failure of the work, on the calling thread or on a helper, passes to
  // the caller once every helper has left the job: the job and what it works
  // on live in the caller's frames. The caller's own failure comes first.
  void Run(const std::function<void()>& work, unsigned helpers) {
    std::lock_guard<std::mutex> one(m_runMutex);  // one job at a time
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Grow(helpers);
      m_pJob = &work;
      m_nWanted = helpers;
      m_nJoined = 0;
      m_pHelperFailure = nullptr;
      ++m_nGeneration;
    }
    m_wake.notify_all();
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    // Only helpers that joined are waited for; one still asleep is not. They
    // are finishing their last chunk: waiting awake spares the caller a
    // wake-up that can take longer than the rest of the chunk.
    WaitAwake([this] { return m_nActive.load(std::memory_order_acquire) == 0; });
    // A helper may join until the job is taken down, under the lock.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_nActive == 0; });
    m_pJob = nullptr;
    if (!failure) failure = std::move(m_pHelperFailure);
    m_pHelperFailure = nullptr;
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // Starts threads until there are `count`; one that can't be started is
  // left out, and its share falls to the others. Nothing is started while
  // the pool stops: such a thread would leave at once and yet be counted,
  // and later jobs would wait for helpers that are gone.
  void Grow(unsigned count) {
    if (m_bStop) return;
    while (m_threads.size() < count) {
      try {
        m_threads.emplace_back([this] { Loop(); });
      } catch (const std::system_error&) {
        return;
      }
    }
  }

  void Loop() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    uint64_t seenReady = m_nReady - 1;  // a new helper was started for work to come
    for (;;) {
      m_wake.wait(lock, [&] { return m_bStop || m_nGeneration != seen || m_nReady != seenReady; });
      if (m_bStop) return;
      if (m_nGeneration == seen) {  // told of work to come: wait for it awake
        seenReady = m_nReady;
        StayAwake(lock, seen);
        continue;
      }
      seen = m_nGeneration;
      if (m_pJob == nullptr || m_nJoined >= m_nWanted) continue;
      ++m_nJoined;
      ++m_nActive;
      const std::function<void()>* job = m_pJob;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*job)();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      // The helper keeps no hold on the failure once it has left the job:
      // the caller owns it from then on.
      if (failure && !m_pHelperFailure) m_pHelperFailure = std::move(failure);
      failure = nullptr;
      if (--m_nActive == 0) m_done.notify_one();
      // More work tends to follow soon: the entries of a run come one after
      // the other.
      StayAwake(lock, seen);
    }
  }

  // Watches, awake, until done() holds or SPIN_LIMIT has passed; the
  // caller then sleeps on its condition where it still has to wait. The
  // clock is read every 64 turns only.
  template <typename Done>
  static void WaitAwake(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + SPIN_LIMIT;
    for (unsigned turn = 1; !done(); ++turn) {
      Relax();
      if (turn % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return;
    }
  }

  // Waits with the lock released, awake, until a job after `seen` is posted
  // or SPIN_LIMIT has passed.
  void StayAwake(std::unique_lock<std::mutex>& lock, uint64_t seen) {
    lock.unlock();
    WaitAwake([&] {
      return m_nGeneration.load(std::memory_order_relaxed) != seen || m_bStop.load(std::memory_order_relaxed);
    });
    lock.lock();
  }

  std::mutex m_runMutex;
  std::mutex m_mutex;  // guards everything below
  std::condition_variable m_wake;  // a job was posted, or the pool stops
  std::condition_variable m_done;  // m_nActive dropped to 0
  std::vector<std::thread> m_threads;
  const std::function<void()>* m_pJob = nullptr;  // the job being run, or null
  unsigned m_nWanted = 0;   // helpers the job may have
  unsigned m_nJoined = 0;   // helpers that joined the job
  std::atomic<unsigned> m_nActive{0};  // helpers inside the job; read unlocked while waiting awake
  std::atomic<uint64_t> m_nGeneration{0};  // counts the jobs posted; read unlocked while waiting awake
  uint64_t m_nReady = 0;    // counts the calls of Prepare
  std::exception_ptr m_pHelperFailure;  // the first failure of a helper in the job
  std::atomic<bool> m_bStop{false};  // read unlocked while waiting awake
};

WorkerPool& Pool() {
  static WorkerPool pool;
  return pool;
}

}  // namespace

void RunWithHelpers(const std::function<void()>& work, unsigned helpers) {
  if (helpers == 0) {
    work();
    return;
  }
  Pool().Run(work, helpers);
}

void PrepareHelpers(unsigned helpers) {
  if (helpers > 0) Pool().Prepare(helpers);
}

void StopHelpers() { Pool().Stop(); }
