// linkpatch-tool check against the patcher itself: on generated cases that
// reach every message of the run, the dry run prints exactly what the real
// run prints, changes nothing, and predicts how much the archives grow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/generated_cases.h"

namespace e2e {
namespace {

using testing_support::RunProcess;
using testing_support::TargetCommand;
using testing_support::TargetPrograms;

// For one generated case after another, runs the tool's check and then the real patcher on the
// same game folder, and compares output, exit status and archive growth. Seeds are split into
// shards of consecutive numbers: shard 2 covers 100 to 149. Check has to come first, because the
// patcher may change the files that both programs read and that the growth is measured from. The
// endings seen are collected across a shard's cases and judged after its loop.
constexpr uint32_t kShards = 6;
constexpr uint32_t kCasesPerShard = 50;

uint64_t ArchiveBytes(const std::vector<Bytes>& snapshot) {
  uint64_t total = 0;
  // Only the first five elements count towards the growth, so the snapshot must hold at least
  // five.
  for (size_t k = 0; k < 5; ++k) total += snapshot[k].size();
  return total;
}

// The status check promises for a run that printed out.
int ExpectedCheckStatus(const std::string& out) {
  // "Success!" alone, or with "Done" as the one other ending, gives 0; a single "Unmatch data
  // length" beside them gives 1.
  if (out.find("Success!\n") != std::string::npos) {
    std::set<std::string> endings = Endings(out);
    endings.erase("Success!");
    return endings.empty() || (endings.size() == 1 && *endings.begin() == "Done") ? 0 : 1;
  }
  // Without "Success!", output that starts with a LINKDATA refusal gives 1, and other output, such
  // as "Can't find patch data", gives 2.
  return out.rfind("Can't open LINKDATA", 0) == 0 || out.rfind("Invalid LINKDATA", 0) == 0 ? 1 : 2;
}

class CheckAgreesWithRun : public PatcherTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CheckAgreesWithRun, OnGeneratedCases) {
  std::set<std::string> seen;
  for (uint32_t c = 0; c < kCasesPerShard; ++c) {
    const uint32_t seed = GetParam() * kCasesPerShard + c;
    SCOPED_TRACE("case " + std::to_string(seed));
    GeneratedCase generated = CaseGenerator(Stub(), seed).Make(seed % SCENARIO_COUNT);
    WriteGeneratedGame(game(), generated);
    const fs::path patch = WritePatch(generated.patch);
    const std::vector<Bytes> before = Snapshot();

    testing_support::ProcessOptions options;
    options.cwd = game();
    auto check = RunProcess(TargetCommand(TargetPrograms().tool, {"check", "patch.exe"}), options);
    check.out = testing_support::Normalized(check.out);
    ASSERT_EQ(Snapshot(), before) << "check changed the game files";

    auto run = Run(patch);
    const std::string prompt = "Press Any Key...";
    ASSERT_GE(run.out.size(), prompt.size());
    ASSERT_EQ(run.out.substr(run.out.size() - prompt.size()), prompt);
    // The check prints no key prompt, so the prompt is cut off before the two outputs are
    // compared.
    run.out.resize(run.out.size() - prompt.size());
    ASSERT_EQ(check.out, run.out) << check.err;
    EXPECT_EQ(run.out.find("Error:"), std::string::npos);
    EXPECT_EQ(check.status, ExpectedCheckStatus(run.out)) << check.out << check.err;

    // A forecast is required for status 1 too, so a refused LINKDATA must still report its growth.
    if (check.status != 2) {
      std::smatch grow;
      ASSERT_TRUE(std::regex_search(check.err, grow, std::regex("archives would grow by ([0-9]+) bytes"))) << check.err;
      EXPECT_EQ(std::stoull(grow[1].str()), ArchiveBytes(Snapshot()) - ArchiveBytes(before));
    }
    const std::set<std::string> endings = Endings(run.out);
    seen.insert(endings.begin(), endings.end());
  }
  // Every ending of the run, in every shard.
  for (const char* ending : {"Done", "Unmatch data length", "Unsupport data type", "\tCan't expand data",
                             "\tCan't expand motion data", "\tCan't locate motion data", "\tCan't read patch data",
                             "\tInvalid archive", "Can't find patch data", "Unsupport patch data version",
                             "Invalid patch data", "Can't open LINKDATA#.BIN", "Invalid LINKDATA#.BIN", "Success!"})
    EXPECT_EQ(seen.count(ending), 1u) << "no case ended in '" << ending << "'";
}

INSTANTIATE_TEST_SUITE_P(Shards, CheckAgreesWithRun, ::testing::Range(0u, kShards));

}  // namespace
}  // namespace e2e
