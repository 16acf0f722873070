// A real full disk: the patcher runs with a file size limit (RLIMIT_FSIZE,
// SIGXFSZ ignored) that an expansion's append crosses, so the system refuses
// the write with EFBIG as it does on a full disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "patch/expected_counts.h"
#include "patch/payload.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

rlim_t g_fileSizeLimit = RLIM_INFINITY;

void LimitFileSize() {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {g_fileSizeLimit, g_fileSizeLimit};
  setrlimit(RLIMIT_FSIZE, &limit);
}

class FullDiskTest : public PatcherTest {
 protected:
  testing_support::ProcessResult RunLimited(const fs::path& patch, rlim_t limit) {
    g_fileSizeLimit = limit;
    testing_support::ProcessOptions options;
    options.cwd = game();
    options.input = "\n";
    options.beforeExec = LimitFileSize;
    auto result = testing_support::RunProcess(testing_support::TargetCommand(patch, {}), options);
    result.out = testing_support::Normalized(result.out);
    return result;
  }
};

TEST_F(FullDiskTest, AnAppendThatDoesNotFitEndsTheRunAndLosesNothing) {
  if (testing_support::TargetPrograms().windows) GTEST_SKIP() << "a POSIX file size limit";
  const gamegen::Installation installation = gamegen::SampleInstallation(Counts(LAYOUT_FIRST));
  ASSERT_EQ(gamegen::SampleEntryKind(0, 1), gamegen::SampleKind::Compressed);
  MakeGame(installation);
  const Bytes data(installation.archives[0][1].size, 0x5A);
  const fs::path patch = BuildPatch(LAYOUT_FIRST, {{0, 1, PATCH_TYPE_ENTRY, data, ""}});
  const std::vector<Bytes> before = Snapshot();
  const uint64_t length = before[0].size();
  ASSERT_GT(data.size(), 4096u);

  auto result = RunLimited(patch, length + 4096);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Processing patch LINKDATA0-1: \nError: LINKDATA0.BIN: File too large\nPress Any Key...");
  const std::vector<Bytes> after = Snapshot();
  EXPECT_EQ(after[5], before[5]) << "the index changed";
  for (size_t k = 1; k < 5; ++k) EXPECT_EQ(after[k], before[k]) << GameFiles()[k];
  ASSERT_GE(after[0].size(), before[0].size());
  EXPECT_TRUE(std::equal(before[0].begin(), before[0].end(), after[0].begin())) << "archive bytes changed";

  // With room again, the same patch completes.
  result = RunLimited(patch, RLIM_INFINITY);
  EXPECT_EQ(result.out, "Processing patch LINKDATA0-1: Done\nSuccess!\nPress Any Key...");
}

}  // namespace
}  // namespace e2e
