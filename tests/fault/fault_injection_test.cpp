// Every file operation of a patch run failing in turn, once or from then on,
// and every read delivering less: the run reports the failure once, closes
// every file, and leaves every index record pointing either at its original
// bytes or at a complete plain copy.
#include <gtest/gtest.h>

#include <iostream>

#include "patch/payload.h"
#include "tests/fault/fault_fixture.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/run_messages.h"

namespace fault {
namespace {

using testing_support::FaultFileSystem;
using testing_support::FaultMode;
using testing_support::FileOp;

class FaultInjectionTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { std::cout << "fault points injected: " << s_injected << "\n"; }

  // Runs the patch with one fault injected.
  RunRecord RunWith(FaultFileSystem& fs, FileOp op, uint64_t nth, FaultMode mode) {
    WriteGame(m_dir.path(), TheGame());
    ++s_injected;
    fs.Inject(op, nth, mode);
    platform::ScopedFileSystem installed(fs);
    return RunIn(m_dir.path(), TheGame());
  }

  // What holds after every faulty run.
  void ExpectNothingLost(const RunRecord& run, const FaultFileSystem& fs) {
    std::string why;
    EXPECT_TRUE(testing_support::IsWellFormedRunOutput(run.output, &why)) << why << "\n" << run.output;
    EXPECT_TRUE(fs.Fired());
    EXPECT_EQ(fs.Opened(), fs.Closed()) << "files left open";
    const GameState state = ReadState(m_dir.path());
    EXPECT_EQ(CheckRecords(state, m_baseline.initial, m_baseline.state, TheGame()), "");
    ExpectDoneWasWritten(run, state);
  }

  // Every entry that printed "Done" has its data on disk.
  void ExpectDoneWasWritten(const RunRecord& run, const GameState& state) {
    size_t printed = 0, reported = 0;
    for (const std::string& line : Lines(run.output)) printed += line.size() >= 5 && line.compare(line.size() - 5, 5, "Done\n") == 0;
    for (const EntryReport& report : run.reports) reported += report.ending == EntryEnding::Done;
    EXPECT_EQ(printed, reported) << "\"Done\" printed for an entry that did not complete";
    for (const EntryReport& report : run.reports) {
      if (report.ending != EntryEnding::Done) continue;
      const tool::BuildEntry& entry = TheGame().patchEntries[report.tablePosition];
      uint32_t first = 0;
      for (uint32_t k = 0; k < entry.archive; ++k) first += TheGame().counts.a[k];
      const IndexRecord record = DecodeIndexRecord(state.index.data() + (first + entry.position) * INDEX_RECORD_SIZE);
      const Bytes& archive = state.archives[entry.archive];
      uint64_t at = record.offset;
      if (entry.type == PATCH_TYPE_MOTION) at += archive[at] == 3 ? 16 : 32;
      ASSERT_LE(at + entry.data.size(), archive.size());
      EXPECT_TRUE(std::equal(entry.data.begin(), entry.data.end(), archive.begin() + static_cast<long>(at)))
          << "\"Done\" for " << entry.name << " without its data on disk";
    }
  }

  testing_support::TempDir m_dir;
  const CleanRun& m_baseline = TheCleanRun();  // the uninterrupted run
  static uint64_t s_injected;
};

uint64_t FaultInjectionTest::s_injected = 0;

TEST_F(FaultInjectionTest, UninterruptedRunPatchesEveryEntry) {
  EXPECT_EQ(m_baseline.run.output,
            "Processing patch LINKDATA0-1: Done\n"
            "Processing patch LINKDATA0-0: Done\n"
            "Processing patch LINKDATA1-1: Done\n"
            "Processing patch LINKDATA0-2: Done\n"
            "Processing patch LINKDATA2-1: Done\n"
            "Success!\n");
  EXPECT_EQ(m_baseline.run.result.expanded, 3u);
  EXPECT_GT(m_baseline.Count(FileOp::Flush), 0u);
}

// Faults of the operations that raise: the run ends with one "Error:" line
// naming the file the fault hit; no "Success!".
TEST_F(FaultInjectionTest, EveryFailingOperationEndsTheRunWithOneError) {
  for (FileOp op : {FileOp::Read, FileOp::Write, FileOp::GetLength, FileOp::Flush}) {
    for (FaultMode mode : {FaultMode::Once, FaultMode::FromThenOn}) {
      for (uint64_t k = 1; k <= m_baseline.Count(op); ++k) {
        SCOPED_TRACE(std::string(FileOpName(op)) + " #" + std::to_string(k) +
                     (mode == FaultMode::Once ? " once" : " from then on"));
        FaultFileSystem fs;
        const RunRecord run = RunWith(fs, op, k, mode);
        ExpectNothingLost(run, fs);
        EXPECT_EQ(run.result.end, RunEnd::Failed);
        EXPECT_EQ(Lines(run.output).back(),
                  "Error: " + WideToUtf8(fs.FaultPath()) + ": " + fs.FaultReason() + "\n");
        EXPECT_EQ(run.output.find("Success!"), std::string::npos);
      }
    }
  }
}

// An open that fails is the run's own case: the message for the file it
// opened, or the entry whose record can't be written is not expanded.
TEST_F(FaultInjectionTest, EveryFailingOpenGivesTheRunsOwnMessage) {
  for (FaultMode mode : {FaultMode::Once, FaultMode::FromThenOn}) {
    for (uint64_t k = 1; k <= m_baseline.Count(FileOp::Open); ++k) {
      SCOPED_TRACE("open #" + std::to_string(k) + (mode == FaultMode::Once ? " once" : " from then on"));
      FaultFileSystem fs;
      const RunRecord run = RunWith(fs, FileOp::Open, k, mode);
      ExpectNothingLost(run, fs);
      EXPECT_EQ(run.output.find("Error:"), std::string::npos);
      const std::string path = WideToUtf8(fs.FaultPath());
      if (path.size() > 9 && path.compare(path.size() - 9, 9, "patch.exe") == 0) {
        EXPECT_EQ(run.output, "Can't open patch data\n");
      } else if (path.compare(0, 8, "LINKDATA") == 0 && path.size() == 13) {
        EXPECT_EQ(run.output, "Can't open " + path + "\n");
      } else if (run.result.end == RunEnd::ArchivesRefused) {
        // The index while the archives load: the archive that loads it.
        EXPECT_EQ(path, "LINKDATA.idx");
        EXPECT_EQ(Lines(run.output).size(), 1u);
        EXPECT_EQ(run.output.compare(0, 19, "Can't open LINKDATA"), 0);
      } else {
        EXPECT_EQ(path, "LINKDATA.idx");
        EXPECT_NE(run.output.find("\tCan't expand"), std::string::npos);
        EXPECT_EQ(Lines(run.output).back(), "Success!\n");
      }
    }
  }
}

// A close that fails after the run's work is done loses nothing and changes
// nothing the run printed.
TEST_F(FaultInjectionTest, EveryFailingCloseLosesNothing) {
  for (FaultMode mode : {FaultMode::Once, FaultMode::FromThenOn}) {
    for (uint64_t k = 1; k <= m_baseline.Count(FileOp::Close); ++k) {
      SCOPED_TRACE("close #" + std::to_string(k));
      FaultFileSystem fs;
      const RunRecord run = RunWith(fs, FileOp::Close, k, mode);
      ExpectNothingLost(run, fs);
      EXPECT_EQ(run.output, m_baseline.run.output);
      EXPECT_EQ(ReadState(m_dir.path()), m_baseline.state);
    }
  }
}

// A read that delivers half of what was asked: the run's message for the
// data that could not be read, never bytes that were not read.
TEST_F(FaultInjectionTest, EveryShortReadIsRefusedCleanly) {
  for (uint64_t k = 1; k <= m_baseline.Count(FileOp::Read); ++k) {
    SCOPED_TRACE("short read #" + std::to_string(k));
    FaultFileSystem fs;
    const RunRecord run = RunWith(fs, FileOp::Read, k, FaultMode::ShortRead);
    ExpectNothingLost(run, fs);
    EXPECT_EQ(run.output.find("Error:"), std::string::npos);
    EXPECT_NE(run.output, m_baseline.run.output);
  }
}

}  // namespace
}  // namespace fault
