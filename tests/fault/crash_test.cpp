// A patch run stopped after each of its writes, with and without losing the
// writes that were never flushed: the index never points at bytes that did
// not reach the disk, and running the same patch again ends as an
// uninterrupted run does.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/fault/fault_fixture.h"
#include "tests/support/fault_file_system.h"

namespace fault {
namespace {

using testing_support::FaultFileSystem;
using testing_support::FaultMode;
using testing_support::FileOp;

// What a crash loses: nothing (the process stopped, the system kept every
// write), every write since its file's last flush, or those of the archives
// only (the index's writes reached the disk first, as a disk may reorder).
enum class Loss { None, Unflushed, UnflushedArchives };

const char* LossName(Loss loss) {
  return loss == Loss::None ? "process crash" : loss == Loss::Unflushed ? "power loss" : "power loss, index kept";
}

class CrashTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { std::cout << "crash points simulated: " << s_crashes << "\n"; }

  // Runs the patch and stops it after write k (k beyond the run's writes:
  // the run ends normally), then applies the loss. The state afterwards.
  GameState CrashAfterWrite(uint64_t k, Loss loss, bool ignoreFlushes = false) {
    WriteGame(m_dir.path(), TheGame());
    FaultFileSystem fs;
    if (loss != Loss::None) fs.TrackUnflushed(ignoreFlushes);
    fs.Inject(FileOp::Write, k, FaultMode::Crash);
    bool crashed = false;
    {
      platform::ScopedFileSystem installed(fs);
      try {
        RunIn(m_dir.path(), TheGame());
      } catch (const testing_support::SimulatedCrash&) {
        crashed = true;
      }
    }
    ++s_crashes;
    EXPECT_EQ(crashed, k <= Writes());
    EXPECT_EQ(fs.Opened(), fs.Closed());
    if (loss == Loss::Unflushed) fs.DropUnflushed();
    if (loss == Loss::UnflushedArchives) fs.DropUnflushed({L"LINKDATA.idx"});
    return ReadState(m_dir.path());
  }

  // The uninterrupted run's writes.
  uint64_t Writes() const { return m_baseline.Count(FileOp::Write); }

  testing_support::TempDir m_dir;
  const CleanRun& m_baseline = TheCleanRun();  // the uninterrupted run
  static uint64_t s_crashes;
};

uint64_t CrashTest::s_crashes = 0;

TEST_F(CrashTest, EveryCrashPointIsConsistentAndARerunCompletesThePatch) {
  ASSERT_GT(Writes(), 10u);
  for (Loss loss : {Loss::None, Loss::Unflushed, Loss::UnflushedArchives}) {
    for (uint64_t k = 1; k <= Writes(); ++k) {
      SCOPED_TRACE(std::string(LossName(loss)) + " after write #" + std::to_string(k));
      const GameState crashed = CrashAfterWrite(k, loss);
      EXPECT_EQ(CheckRecords(crashed, m_baseline.initial, m_baseline.state, TheGame()), "");
      const RunRecord rerun = RunIn(m_dir.path(), TheGame());
      EXPECT_EQ(Lines(rerun.output).back(), "Success!\n");
      EXPECT_EQ(CompareWithClean(ReadState(m_dir.path()), m_baseline.initial, m_baseline.state), "");
    }
  }
}

TEST_F(CrashTest, PowerLossAfterSuccessLosesNothing) {
  EXPECT_EQ(CrashAfterWrite(Writes() + 1, Loss::Unflushed), m_baseline.state);
}

// The same crashes against a run whose flushes made nothing durable: some
// record then points at a copy that never reached the disk. This is what
// the flushes after each expansion's append prevent.
TEST_F(CrashTest, WithoutFlushesARecordPointsAtLostBytes) {
  size_t dangling = 0;
  for (uint64_t k = 1; k <= Writes(); ++k)
    dangling += !CheckRecords(CrashAfterWrite(k, Loss::UnflushedArchives, true), m_baseline.initial,
                              m_baseline.state, TheGame())
                     .empty();
  EXPECT_GT(dangling, 0u);
}

}  // namespace
}  // namespace fault
