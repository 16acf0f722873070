// The patcher as a program: the archives it must open and check before it
// writes anything, the prompt and its wait, its arguments and where it runs
// from.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/child_process.h"

namespace e2e {
namespace {

const char kPrompt[] = "Press Any Key...";

// A patch that would write into every archive, a compressed target among
// them; the text it prints when it is applied, and the model updated for it.
struct FullPatch {
  Bytes bytes;
  std::string out;
};
FullPatch MakeFullPatch(GameModel& model, const TestGame& game, const Bytes& stub, bool applyToModel) {
  PayloadWriter writer(stub);
  FullPatch patch;
  for (uint32_t k = 0; k < 5; ++k) {
    const uint32_t p = k == 1 ? 1 : 0;
    const Bytes data = PatchData(p == 1 ? game.contents[k][p].size() : model.StoredSize(k, p), static_cast<uint8_t>(k));
    writer.AddEntry(k, p, PATCH_TYPE_ENTRY, data);
    patch.out += "Processing patch LINKDATA" + std::to_string(k) + "-" + std::to_string(p) + ": Done\n";
    if (!applyToModel) continue;
    if (p == 1) model.Expand(k, p);
    model.Write(k, model.Offset(k, p), data);
  }
  patch.bytes = writer.Finish(LAYOUT_FIRST);
  patch.out += "Success!\n";
  return patch;
}

TEST_F(PatcherTest, MissingArchiveStopsTheRunBeforeAnyWrite) {
  MakeTestGame(LAYOUT_FIRST);
  fs::remove(game() / "LINKDATA3.BIN");
  std::vector<Bytes> expected = model().files();
  expected[3].clear();  // still missing
  const FullPatch patch = MakeFullPatch(model(), testGame(), Stub(), false);
  auto result = Run(WritePatch(patch.bytes));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Can't open LINKDATA3.BIN\n" + std::string(kPrompt));
  ExpectFiles(expected);
}

// Each archive is opened and its count checked before the next is tried:
// the first that fails is the one reported.
TEST_F(PatcherTest, ArchivesAreOpenedAndCheckedOneAfterAnother) {
  const struct {
    uint32_t wrongCount, missing;
    const char* message;
  } cases[] = {{1, 3, "Invalid LINKDATA1.BIN\n"}, {3, 1, "Can't open LINKDATA1.BIN\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    uint32_t counts[5];
    std::copy(Counts(LAYOUT_FIRST), Counts(LAYOUT_FIRST) + 5, counts);
    ++counts[c.wrongCount];
    MakeTestGame(LAYOUT_FIRST, counts);
    fs::remove(game() / GameFiles()[c.missing]);
    std::vector<Bytes> expected = model().files();
    expected[c.missing].clear();
    auto result = Run(WritePatch(MakeFullPatch(model(), testGame(), Stub(), false).bytes));
    EXPECT_EQ(result.out, c.message + std::string(kPrompt));
    ExpectFiles(expected);
  }
}

struct CountCase {
  uint32_t archive;
  int delta;
};

class RecordCountTest : public PatcherTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(RecordCountTest, ArchiveWithAnotherRecordCountIsInvalid) {
  uint32_t counts[5];
  std::copy(Counts(LAYOUT_FIRST), Counts(LAYOUT_FIRST) + 5, counts);
  counts[GetParam().archive] += GetParam().delta;
  MakeTestGame(LAYOUT_FIRST, counts);
  const FullPatch patch = MakeFullPatch(model(), testGame(), Stub(), false);
  auto result = Run(WritePatch(patch.bytes));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Invalid LINKDATA" + std::to_string(GetParam().archive) + ".BIN\n" + kPrompt);
  ExpectGameAsModelled();
}

INSTANTIATE_TEST_SUITE_P(OneMoreOrLess, RecordCountTest,
                         ::testing::Values(CountCase{0, 1}, CountCase{0, -1}, CountCase{1, 1}, CountCase{1, -1},
                                           CountCase{2, 1}, CountCase{2, -1}, CountCase{3, 1}, CountCase{3, -1},
                                           CountCase{4, 1}, CountCase{4, -1}),
                         [](const ::testing::TestParamInfo<CountCase>& info) {
                           return "Archive" + std::to_string(info.param.archive) +
                                  (info.param.delta > 0 ? "OneMore" : "OneLess");
                         });

// Another process holding a file open without sharing keeps the run out.
TEST_F(PatcherTest, ArchiveHeldByAnotherProcessCantBeOpened) {
  if (testing_support::TargetPrograms().windows)
    GTEST_SKIP() << "the holder's flock(2) does not bind a Windows open under Wine; "
                    "PatcherTest.WindowsShareModesOfHeldFiles holds the files the Windows way";
  MakeTestGame(LAYOUT_FIRST);
  const fs::path patch = WritePatch(MakeFullPatch(model(), testGame(), Stub(), false).bytes);
  {
    testing_support::FileLockHolder holder(game() / "LINKDATA2.BIN");
    ASSERT_FALSE(testing_support::CanLockExclusively(game() / "LINKDATA2.BIN"));
    auto result = Run(patch);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Can't open LINKDATA2.BIN\n" + std::string(kPrompt));
    ExpectGameAsModelled();
  }
  {
    // The shared index is read when an archive opens: held, no archive opens.
    testing_support::FileLockHolder holder(game() / "LINKDATA.idx");
    auto result = Run(patch);
    EXPECT_EQ(result.out, "Can't open LINKDATA0.BIN\n" + std::string(kPrompt));
    ExpectGameAsModelled();
  }
  // Once the files are free again the same patch applies.
  const FullPatch applied = MakeFullPatch(model(), testGame(), Stub(), true);
  auto result = Run(patch);
  EXPECT_EQ(result.out, applied.out + kPrompt);
  ExpectGameAsModelled();
}

// The run is over, its files are closed and the prompt is on the screen
// while the patcher still waits for its key; the key ends it, and nothing
// follows the prompt.
TEST_F(PatcherTest, PromptIsOnScreenBeforeTheWait) {
  MakeTestGame(LAYOUT_FIRST);
  const FullPatch patch = MakeFullPatch(model(), testGame(), Stub(), true);
  const fs::path path = WritePatch(patch.bytes);
  testing_support::ChildProcess child(testing_support::TargetCommand(path, {}), game());
  ASSERT_TRUE(child.ReadUntil(kPrompt, 60000)) << "printed: " << child.out();
  EXPECT_EQ(testing_support::Normalized(child.out()), patch.out + kPrompt);
  EXPECT_TRUE(child.Running()) << "the patcher did not wait for a key";
  ExpectGameAsModelled();  // all written before the prompt
  for (const std::string& name : GameFiles())  // and every game file closed again
    EXPECT_TRUE(testing_support::CanLockExclusively(game() / name)) << name << " is still held";
  child.Write("x");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(testing_support::Normalized(child.out()), patch.out + kPrompt);
}

// Nothing runs beside the prompt: the threads that decompressed the chunks
// of a large expanded entry have ended before it is printed.
TEST_F(PatcherTest, OneThreadWaitsAtThePrompt) {
  if (testing_support::TargetPrograms().windows)
    GTEST_SKIP() << "counts the threads of a Linux process: runs against the native build";
  if (!testing_support::TargetPrograms().launcher.empty())
    GTEST_SKIP() << "counts the threads of the patcher's process: under a launcher (an emulator) its own "
                    "threads would count too";
  gamegen::Installation installation = gamegen::SampleInstallation(Counts(LAYOUT_FIRST));
  // Eight chunks of 32 KiB: spread over every core there is.
  installation.archives[1][2] = gamegen::CompressedEntry(gamegen::MakeContents(8 * 0x8000, 77), {});
  MakeGame(installation);
  tool::BuildEntry entry;
  entry.archive = 1;
  entry.position = 2;
  entry.type = PATCH_TYPE_ENTRY;
  entry.data = PatchData(8 * 0x8000, 5);
  const fs::path path = BuildPatch(LAYOUT_FIRST, {entry});

  testing_support::ChildProcess child(testing_support::TargetCommand(path, {}), game());
  ASSERT_TRUE(child.ReadUntil(kPrompt, 60000)) << "printed: " << child.out();
  EXPECT_EQ(testing_support::Normalized(child.out()),
            std::string("Processing patch LINKDATA1-2: Done\nSuccess!\n") + kPrompt);
  const size_t threads = testing_support::ThreadsOnceSettledAt(child.pid(), 1);
  EXPECT_EQ(threads, 1u) << "threads of the waiting patcher";
  child.Write("x");
  EXPECT_EQ(child.Wait(), 0);
}

// A run on the patched game applies the same bytes again (the expanded
// entry is plain by then), so both runs print the same and leave the same.
TEST_F(PatcherTest, EndOfInputEndsTheWait) {
  MakeTestGame(LAYOUT_FIRST);
  const FullPatch patch = MakeFullPatch(model(), testGame(), Stub(), true);
  const fs::path path = WritePatch(patch.bytes);
  auto closed = Run(path, "");  // standard input: a pipe closed at once
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.out, patch.out + kPrompt);

  testing_support::ProcessOptions options;  // standard input: /dev/null
  options.cwd = game();
  options.inheritStdin = true;
  auto devNull = testing_support::RunProcess(testing_support::TargetCommand(path, {}), options);
  EXPECT_EQ(devNull.status, 0);
  EXPECT_EQ(testing_support::Normalized(devNull.out), patch.out + kPrompt);
  ExpectGameAsModelled();
}

TEST_F(PatcherTest, ArgumentsChangeNothing) {
  MakeTestGame(LAYOUT_FIRST);
  const FullPatch patch = MakeFullPatch(model(), testGame(), Stub(), true);
  auto result = Run(WritePatch(patch.bytes), "\n", {"--help", "/?", "-v", "LINKDATA0.BIN", "two words", ""});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, patch.out + kPrompt);
  ExpectGameAsModelled();
}

// Places the test game's full patch in folder (made here) and runs it from
// the game folder: it reads its own file by its full path, and the archives
// of the folder it runs in.
class PatchPlacementTest : public PatcherTest {
 protected:
  void ExpectPatchInFolderApplies(const fs::path& folder) {
    MakeTestGame(LAYOUT_FIRST);
    const FullPatch patch = MakeFullPatch(model(), testGame(), Stub(), true);
    fs::create_directories(folder);
    const fs::path path = folder / "patch.exe";
    testing_support::WriteBytes(path, patch.bytes);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    auto result = Run(path);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, patch.out + kPrompt);
    ExpectGameAsModelled();
  }
};

// The patch may lie anywhere, however deep.
TEST_F(PatchPlacementTest, PatchInADeepFolderElsewhereAppliesToTheCurrentFolder) {
  testing_support::TempDir elsewhere;
  fs::path deep = elsewhere.path();
  while (deep.string().size() < 400) deep /= "a-folder-with-a-rather-long-name";
  ExpectPatchInFolderApplies(deep);
}

// A folder name that is not UTF-8 still names the patch's own file.
TEST_F(PatchPlacementTest, PatchInAFolderWhoseNameIsNotUtf8Applies) {
  if (testing_support::TargetPrograms().windows) GTEST_SKIP() << "POSIX file names only";
  testing_support::TempDir elsewhere;
  ExpectPatchInFolderApplies(elsewhere.path() / "dir\xff");
}

}  // namespace
}  // namespace e2e
