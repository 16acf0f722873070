// The worker pool: every piece of a job is done exactly once, the caller
// returns only when every helper that joined has left the job, and a helper
// that comes late, or is told of work that never comes, touches nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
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

}  // namespace
