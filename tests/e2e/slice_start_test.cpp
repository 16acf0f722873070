// Entry 0 of an archive starts the archive's slice of the index: its record
// is the one at offset 0. A patch aimed at a compressed entry 0 is refused
// with nothing written, by the patcher and by the tool's runs alike, and the
// installation stays one that later patches apply to.
#include <gtest/gtest.h>

#include <string>

#include "patch/expected_counts.h"
#include "patch/payload.h"
#include "archive/motion.h"
#include "tests/e2e/tool_fixture.h"

namespace e2e {
namespace {

constexpr uint32_t kSecondLayout = 1;

struct FirstEntryCase {
  const char* name;
  uint32_t layout;
  uint32_t archive;
  uint32_t type;
  const char* ending;
};

std::ostream& operator<<(std::ostream& os, const FirstEntryCase& c) { return os << c.name; }

// In the second layout the stored index of archive 2 is 1 for entry 0.
const FirstEntryCase kCases[] = {
    {"Archive0Whole", LAYOUT_FIRST, 0, PATCH_TYPE_ENTRY, "\tCan't expand data\n"},
    {"Archive0Motion", LAYOUT_FIRST, 0, PATCH_TYPE_MOTION, "\tCan't expand motion data\n"},
    {"Archive2Whole", LAYOUT_FIRST, 2, PATCH_TYPE_ENTRY, "\tCan't expand data\n"},
    {"Archive2Motion", LAYOUT_FIRST, 2, PATCH_TYPE_MOTION, "\tCan't expand motion data\n"},
    {"Archive2WholeSecondLayout", kSecondLayout, 2, PATCH_TYPE_ENTRY, "\tCan't expand data\n"},
    {"Archive2MotionSecondLayout", kSecondLayout, 2, PATCH_TYPE_MOTION, "\tCan't expand motion data\n"},
};

class FirstEntryTest : public ToolTest, public ::testing::WithParamInterface<FirstEntryCase> {};

std::string CountsLine(const uint32_t* counts) {
  std::string line;
  for (int k = 0; k < 5; ++k) line += (k > 0 ? "," : "") + std::to_string(counts[k]);
  return line;
}

TEST_P(FirstEntryTest, CompressedFirstEntryIsRefusedAndLaterPatchesApply) {
  const FirstEntryCase& c = GetParam();
  const uint32_t* counts = Counts(c.layout);
  gamegen::SampleOptions sample;
  sample.compressedFirst = true;
  const gamegen::Installation installation = gamegen::SampleInstallation(counts, sample);
  ASSERT_TRUE(installation.archives[c.archive][0].compressed);
  MakeGame(installation);
  const std::vector<Bytes> before = Snapshot();

  // Data that would fit the entry once expanded: its contents' size, or a
  // motion block (the entry holds one).
  const Bytes data = c.type == PATCH_TYPE_ENTRY ? Bytes(installation.archives[c.archive][0].size, 0x5A)
                                                : Bytes(MOTION_BLOCK_LENGTH, 0x6B);
  BuildPatch(c.layout, {{c.archive, 0, c.type, data, ""}}, "first.exe");
  const std::string line = "Processing patch LINKDATA" + std::to_string(c.archive) + "-0: " + c.ending;

  auto result = Run(game() / "first.exe");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, line + "Success!\nPress Any Key...");
  EXPECT_EQ(Snapshot(), before) << "a game file changed";

  // The tool's dry run and its apply run the same code.
  result = Tool({"check", "first.exe", "."});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out, line + "Success!\n");
  result = Tool({"apply", "first.exe", "--undo", "first.undo"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out, line + "Success!\n");
  EXPECT_EQ(Snapshot(), before) << "a game file changed";

  // A later patch of the same archive: entry 1 (compressed) whole and the
  // motion block of entry 2. Both apply, and the index still holds its five
  // slices, entry 0's record as it was.
  BuildPatch(c.layout,
             {{c.archive, 1, PATCH_TYPE_ENTRY, Bytes(installation.archives[c.archive][1].size, 0x71), ""},
              {c.archive, 2, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, 0x72), ""}},
             "second.exe");
  result = Run(game() / "second.exe");
  EXPECT_EQ(result.status, 0);
  const std::string prefix = "Processing patch LINKDATA" + std::to_string(c.archive) + "-";
  EXPECT_EQ(result.out, prefix + "1: Done\n" + prefix + "2: Done\nSuccess!\nPress Any Key...");
  const std::vector<Bytes> after = Snapshot();
  uint32_t entry1 = 1;
  for (uint32_t k = 0; k < c.archive; ++k) entry1 += counts[k];
  ASSERT_EQ(after[5].size(), before[5].size());
  for (size_t i = 0; i < after[5].size(); ++i) {
    if (i / 32 == entry1) continue;
    ASSERT_EQ(after[5][i], before[5][i]) << "index byte " << i;
  }
  result = Tool({"index", "."});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("every one in a slice\n" + CountsLine(counts) + "\n"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(FirstEntries, FirstEntryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FirstEntryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
