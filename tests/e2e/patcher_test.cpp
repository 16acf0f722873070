// The patcher as a user runs it: output byte for byte, exit status, and every
// game file's bytes afterwards.
#include <gtest/gtest.h>

#include "patch/expected_counts.h"
#include "patch/payload.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

// Runs a patch executable against a sample game sized by the first layout's counts, once with a
// whole entry and a motion block to write and once with no payload. Each test takes its snapshot
// between MakeGame and Run, as the baseline for the files afterwards.
const uint32_t* CountsA() { return TestCounts().a; }

TEST_F(PatcherTest, SampleInstallationIsPatched) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  // The data must be exactly as long as the entry, or the run prints "Unmatch data length" instead
  // of "Done".
  const Bytes entry(installation.archives[0][0].stored.size(), 0xAB);
  const Bytes motion(0x8400, 0xCD);
  std::vector<Bytes> expected = Snapshot();
  std::copy(entry.begin(), entry.end(), expected[0].begin());
  const auto records = gamegen::LayOut(installation);
  // Records are numbered through the archives in order: with counts of 10 and 20, entry 2 of
  // archive 2 would be record 32.
  const size_t motionAt = records[CountsA()[0] + CountsA()[1] + 2].offset + 16;  // block count 3
  std::copy(motion.begin(), motion.end(), expected[2].begin() + static_cast<std::ptrdiff_t>(motionAt));
  fs::path patch = BuildPatch(LAYOUT_FIRST, {{0, 0, PATCH_TYPE_ENTRY, entry, ""},
                                             {2, 2, PATCH_TYPE_MOTION, motion, ""}});
  auto result = Run(patch);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "Processing patch LINKDATA0-0: Done\n"
            "Processing patch LINKDATA2-2: Done\n"
            "Success!\n"
            "Press Any Key...");
  ExpectFiles(expected);
}

TEST_F(PatcherTest, PatcherWithoutPayloadFindsNoPatchData) {
  MakeGame(gamegen::SampleInstallation(CountsA()));
  const auto before = Snapshot();
  fs::path patch = WritePatch(Stub());
  auto result = Run(patch, "");
  // The status is 0 here too, so only the message tells this ending from success.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Can't find patch data\nPress Any Key...");
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace e2e
