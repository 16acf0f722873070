// The worker pool: every piece of a job is done exactly once, the caller
// returns only when every helper that joined has left the job, and a helper
// that comes late, or is told of work that never comes, touches nothing. A
// job that fails does so only once every helper has left it, and helpers
// told of work while the pool stops are all there for the next job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive/worker_pool.h"
#include "tests/support/child_process.h"

namespace {

// A job of `pieces` pieces claimed one at a time, as the entry reader splits
// an entry into chunks. Lives on the caller's stack (or heap, to be freed
// right after the call): a helper that touched it after RunWithHelpers
// returned would be caught by the sanitizers, and by the counts.
struct Job {
  explicit Job(size_t pieces) : done(pieces) {
    for (auto& d : done) d.store(0);
  }
  void Run() {
    for (size_t k; (k = next.fetch_add(1)) < done.size();) {
      done[k].fetch_add(1);
      busy.fetch_add(1);
      // A piece takes a little while, so that helpers get to join.
      for (volatile int spin = 0; spin < 200; spin = spin + 1) {
      }
      busy.fetch_sub(1);
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<int> busy{0};
  std::vector<std::atomic<int>> done;
};

void ExpectEachPieceOnce(const Job& job, unsigned helpers, size_t call) {
  for (size_t k = 0; k < job.done.size(); ++k)
    ASSERT_EQ(job.done[k].load(), 1) << "piece " << k << ", helpers " << helpers << ", call " << call;
  ASSERT_EQ(job.busy.load(), 0) << "a helper still inside the job, helpers " << helpers << ", call " << call;
}

TEST(WorkerPool, EveryPieceOnceAndNoHelperLeftInside) {
  // Back-to-back calls of every size, the next one posted while helpers
  // still wait awake after the last; some jobs smaller than the helpers.
  for (unsigned helpers : {0u, 1u, 2u, 3u, 7u})
    for (size_t call = 0; call < 400; ++call) {
      const size_t pieces = call % 9;  // 0 to 8 pieces
      auto job = std::make_unique<Job>(pieces);
      RunWithHelpers([&job] { job->Run(); }, helpers);
      ExpectEachPieceOnce(*job, helpers, call);
      job.reset();  // freed at once: a late helper must not reach it
    }
}

TEST(WorkerPool, HelpersThatFellAsleepWakeForTheNextJob) {
  // Gaps longer than helpers wait awake, and work announced that never
  // comes: each later job is still done whole.
  for (size_t call = 0; call < 6; ++call) {
    if (call % 2 == 0) PrepareHelpers(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(call % 3 == 0 ? 8 : 1));
    Job job(5);
    RunWithHelpers([&job] { job.Run(); }, 2);
    ExpectEachPieceOnce(job, 2, call);
  }
  PrepareHelpers(3);  // announced and left: the pool must still shut down
}

TEST(WorkerPool, StoppedHelpersEndAndStartAgain) {
  StopHelpers();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // helpers of earlier tests leave the list
  const size_t before = testing_support::ThreadsOf(getpid());
  for (size_t round = 0; round < 3; ++round) {
    Job job(12);
    RunWithHelpers([&job] { job.Run(); }, 3);
    ExpectEachPieceOnce(job, 3, round);
    EXPECT_EQ(testing_support::ThreadsOf(getpid()), before + 3) << "round " << round;
    if (round == 1) PrepareHelpers(3);  // announced, then stopped before any job
    StopHelpers();
    EXPECT_EQ(testing_support::ThreadsOnceSettledAt(getpid(), before), before) << "round " << round;
  }
  StopHelpers();  // nothing left to stop
  EXPECT_EQ(testing_support::ThreadsOnceSettledAt(getpid(), before), before);
}

TEST(WorkerPool, CallsFromSeveralThreadsTakeTurns) {
  // The pool serves one job at a time; callers on other threads wait their
  // turn and each gets its own job done whole.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&failures, t] {
      for (size_t call = 0; call < 100; ++call) {
        Job job(1 + (call + t) % 6);
        RunWithHelpers([&job] { job.Run(); }, 1 + t % 2);
        for (const auto& d : job.done) failures += d.load() != 1;
        failures += job.busy.load() != 0;
      }
    });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
}

// Waits, yielding, until done() holds; false when it still doesn't after two
// seconds (a helper that never comes; the tests count on none being that
// late, and fail rather than hang when one is).
template <typename Done>
bool YieldUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Who raises in a job: the calling thread, its helpers, or both.
struct FailureCase {
  const char* name;
  bool callerRaises;
  bool helpersRaise;
  const char* failure;  // what reaches the caller
};

// A job in which the calling thread waits for a helper to come in, then
// returns or raises while that helper is still inside; helpers stay inside
// until then and a little longer, write to the job, and may raise on the way
// out. On the heap, freed as soon as the call is over.
struct FailingJob {
  FailingJob(const FailureCase& c, std::thread::id callerId) : failure(c), caller(callerId) {}
  void Run() {
    if (std::this_thread::get_id() == caller) {
      helperWasInside = YieldUntil([this] { return entered.load() > 0; });
      callerDone = true;
      if (failure.callerRaises) throw std::runtime_error("caller");
      return;
    }
    entered.fetch_add(1);
    inside.fetch_add(1);
    YieldUntil([this] { return callerDone.load(); });
    for (volatile int spin = 0; spin < 2000; spin = spin + 1) {
    }
    touched.fetch_add(1);
    inside.fetch_sub(1);
    if (failure.helpersRaise) throw std::runtime_error("helper");
  }
  const FailureCase failure;
  const std::thread::id caller;
  std::atomic<int> entered{0};
  std::atomic<int> inside{0};
  std::atomic<int> touched{0};
  std::atomic<bool> callerDone{false};
  bool helperWasInside = false;
};

TEST(WorkerPool, FailureInsideAJobWaitsForEveryHelperToLeave) {
  const FailureCase cases[] = {{"caller", true, false, "caller"},
                               {"helpers", false, true, "helper"},
                               {"both", true, true, "caller"}};
  for (const FailureCase& c : cases)
    for (unsigned helpers : {1u, 2u, 3u}) {
      int withHelperInside = 0;
      for (int call = 0; call < 100; ++call) {
        SCOPED_TRACE(std::string(c.name) + " raise, helpers " + std::to_string(helpers) + ", call " +
                     std::to_string(call));
        auto job = std::make_unique<FailingJob>(c, std::this_thread::get_id());
        std::string caught;
        try {
          RunWithHelpers([&job] { job->Run(); }, helpers);
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
        ASSERT_EQ(job->inside.load(), 0) << "the call ended with a helper inside the job";
        ASSERT_EQ(job->touched.load(), job->entered.load());
        if (job->helperWasInside) {
          ++withHelperInside;
          ASSERT_EQ(caught, c.failure);
        } else if (c.callerRaises) {
          ASSERT_EQ(caught, "caller");
        }
        job.reset();  // freed at once: a helper still at it would be caught by the sanitizers
      }
      EXPECT_GT(withHelperInside, 0) << c.name << ", helpers " << helpers << ": no helper ever came in";
      // The pool goes on serving whole jobs, with its helpers.
      Job after(40);
      RunWithHelpers([&after] { after.Run(); }, helpers);
      ExpectEachPieceOnce(after, helpers, 0);
    }
}

// A job that every thread of it must be inside at once: the calling thread
// and all its helpers each wait until they are all in.
struct GatheringJob {
  explicit GatheringJob(int threads) : wanted(threads) {}
  void Run() {
    inside.fetch_add(1);
    if (YieldUntil([this] { return inside.load() >= wanted; })) all.store(true);
  }
  const int wanted;
  std::atomic<int> inside{0};
  std::atomic<bool> all{false};
};

TEST(WorkerPool, HelpersPreparedWhileThePoolStopsAreAllThereForTheNextJob) {
  // Told of work while the helpers are being ended, the pool must neither
  // keep counting threads that have left nor lose any: the next job gets
  // all three helpers, every time.
  for (int round = 0; round < 300; ++round) {
    std::thread stopper([] { StopHelpers(); });
    PrepareHelpers(3);
    stopper.join();
    GatheringJob job(4);
    RunWithHelpers([&job] { job.Run(); }, 3);
    ASSERT_TRUE(job.all.load()) << "round " << round << ": " << job.inside.load() << " of 4 threads in the job";
  }
  StopHelpers();
}

}  // namespace
