// What the Windows build must get right beyond the common cases: the share
// modes of its files against another Windows process, and a patch made by
// the tool that the patcher applies (run on both targets, it matters most
// where files have a text mode to get wrong).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "patch/expected_counts.h"
#include "patch/payload.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/child_process.h"
#include "patch/patch_info.h"

namespace e2e {
namespace {

using testing_support::TargetPrograms;

const uint32_t* CountsA() { return TestCounts().a; }

// How long a program beside the test may take to say it is ready.
constexpr int kOneMinute = 60 * 1000;

const char kAppliedOutput[] =
    "Processing patch LINKDATA0-0: Done\n"
    "Processing patch LINKDATA2-2: Done\n"
    "Success!\n"
    "Press Any Key...";

// Entry 0 of LINKDATA0 (plain) and the motion block of entry 2 of LINKDATA2.
std::vector<tool::BuildEntry> SampleEntries(const gamegen::Installation& installation) {
  return {{0, 0, PATCH_TYPE_ENTRY, Bytes(installation.archives[0][0].stored.size(), 0xAB), ""},
          {2, 2, PATCH_TYPE_MOTION, Bytes(0x8400, 0xCD), ""}};
}

bool StartsWith(const Bytes& bytes, const Bytes& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// A file of the game folder held open by another Windows process.
struct HoldCase {
  const char* file;
  const char* access;   // hold_file's access: r or rw
  const char* share;    // what the holder lets others do: none, r, w or rw
  const char* refused;  // the archive the patcher can't open; null: the patch applies
};

// The patcher opens the archives and the index without sharing, so any
// holder keeps it out, even one that would share everything. Its own file it
// opens for reading only and shares: a holder that lets others read (but not
// write) does not disturb the run. Whether it also lets others write can't be
// seen from outside: Windows lets no one write to a running program's file.
const HoldCase kHoldCases[] = {
    {"LINKDATA2.BIN", "r", "none", "LINKDATA2.BIN"},
    {"LINKDATA2.BIN", "rw", "rw", "LINKDATA2.BIN"},
    {"LINKDATA4.BIN", "r", "rw", "LINKDATA4.BIN"},
    {"LINKDATA.idx", "r", "rw", "LINKDATA0.BIN"},
    {"patch.exe", "r", "r", nullptr},
};

TEST_F(PatcherTest, WindowsShareModesOfHeldFiles) {
  if (!TargetPrograms().windows)
    GTEST_SKIP() << "share modes are Windows rules: these cases run against the Windows build";
  ASSERT_FALSE(TargetPrograms().holdFile.empty())
      << "the Windows target needs LINKPATCH_TARGET_HOLD_FILE (the hold_file helper of tests/win32)";
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  const auto entries = SampleEntries(installation);
  for (const HoldCase& c : kHoldCases) {
    SCOPED_TRACE(std::string(c.file) + " held with access " + c.access + ", sharing " + c.share);
    MakeGame(installation);
    fs::path patch = BuildPatch(LAYOUT_FIRST, entries);
    const auto before = Snapshot();

    testing_support::ChildProcess holder(
        testing_support::TargetCommand(TargetPrograms().holdFile, {c.access, c.share, c.file}), game());
    ASSERT_TRUE(holder.ReadUntil("\n", kOneMinute)) << "hold_file did not start";
    ASSERT_EQ(testing_support::Normalized(holder.out()), "held\n");
    auto result = Run(patch);
    EXPECT_EQ(holder.Wait(), 0);

    EXPECT_EQ(result.status, 0);
    if (c.refused != nullptr) {
      EXPECT_EQ(result.out, std::string("Can't open ") + c.refused + "\nPress Any Key...");
      EXPECT_TRUE(Snapshot() == before) << "the game files changed";
    } else {
      EXPECT_EQ(result.out, kAppliedOutput);
      EXPECT_TRUE(StartsWith(testing_support::ReadBytes(game() / "LINKDATA0.BIN"), entries[0].data));
    }
  }
}

// The run closes every game file before it prompts: while the patcher waits
// for its key, another Windows process may hold each one without sharing.
TEST_F(PatcherTest, GameFilesAreFreeWhileThePromptWaits) {
  if (!TargetPrograms().windows)
    GTEST_SKIP() << "holds files the Windows way: runs against the Windows build";
  ASSERT_FALSE(TargetPrograms().holdFile.empty()) << "the Windows target needs LINKPATCH_TARGET_HOLD_FILE";
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  fs::path patch = BuildPatch(LAYOUT_FIRST, SampleEntries(installation));

  testing_support::ChildProcess patcher(testing_support::TargetCommand(patch, {}), game());
  ASSERT_TRUE(patcher.ReadUntil("Press Any Key...", kOneMinute)) << "printed: " << patcher.out();
  EXPECT_EQ(testing_support::Normalized(patcher.out()), kAppliedOutput);
  for (const std::string& name : GameFiles()) {
    testing_support::ChildProcess holder(
        testing_support::TargetCommand(TargetPrograms().holdFile, {"rw", "none", name}), game());
    holder.ReadUntil("\n", kOneMinute);
    EXPECT_EQ(testing_support::Normalized(holder.out()), "held\n") << name << " is still open: " << holder.out();
    EXPECT_EQ(holder.Wait(), 0) << name;
  }
  EXPECT_EQ(patcher.Wait(), 0);
}

// The tool run as a user runs it: it finds the patcher stub beside itself,
// stamps the counts it is given and writes the patch byte for byte as the
// library builds it.
TEST_F(PatcherTest, ToolBuildsPatchThatPatcherApplies) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const auto entries = SampleEntries(installation);
  fs::create_directory(game() / "data");
  testing_support::WriteBytes(game() / "data" / "entry.bin", entries[0].data);
  testing_support::WriteBytes(game() / "data" / "motion.bin", entries[1].data);

  testing_support::ProcessOptions options;
  options.cwd = game();
  auto built = testing_support::RunProcess(
      testing_support::TargetCommand(TargetPrograms().tool,
                                     {"build", "-o", "patch.exe", "--counts", CountsArgument("A", TestCounts().a),
                                      "--counts", CountsArgument("B", TestCounts().b), "0:0:entry:data/entry.bin",
                                      "2:2:motion:data/motion.bin"}),
      options);
  ASSERT_EQ(built.status, 0) << built.err;
  const Bytes patch = testing_support::ReadBytes(game() / "patch.exe");
  EXPECT_EQ(testing_support::Normalized(built.out),
            "patch.exe: 2 entries, " + std::to_string(patch.size()) + " bytes\n");
  Bytes expected;
  std::string error;
  ASSERT_TRUE(tool::BuildPatch(Stub(), LAYOUT_FIRST, entries, &expected, &error)) << error;
  // The tool adds the information block (the CRCs, no texts given).
  ASSERT_TRUE(tool::AddPatchInfo(&expected, tool::PatchInfo(), &error)) << error;
  EXPECT_TRUE(patch == expected) << "the tool's patch differs from the library's";

  auto result = Run(game() / "patch.exe");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, kAppliedOutput);
  EXPECT_TRUE(StartsWith(testing_support::ReadBytes(game() / "LINKDATA0.BIN"), entries[0].data));
}

// The patcher finds its own file by the system's path of the running
// program, wide and however long, and opens the archives in the current
// folder, wherever the patch itself lies.
TEST_F(PatcherTest, PatchRunsFromAnyFolder) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  const auto entries = SampleEntries(installation);
  // Beyond the 260 characters of a classic Windows path buffer.
  const fs::path deep = fs::path(std::string(120, 'd')) / std::string(120, 'e') / std::string(120, 'f');
  const fs::path folders[] = {deep, fs::u8path(u8"Spiele-\u00c4\u00f6\u00fc-\u30d1\u30c3\u30c1")};
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.u8string());
    MakeGame(installation);
    fs::create_directories(game() / folder);
    fs::path patch = BuildPatch(LAYOUT_FIRST, entries, (folder / "patch.exe").string());
    auto result = Run(patch);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, kAppliedOutput);
    EXPECT_TRUE(StartsWith(testing_support::ReadBytes(game() / "LINKDATA0.BIN"), entries[0].data));
  }
}

}  // namespace
}  // namespace e2e
