// The programs among a POSIX host's own kinds of files and places: a FIFO
// in place of a game file, a game folder whose path is longer than the system
// takes in one call. (Native build only: these are POSIX files and paths.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/expected_counts.h"
#include "app/payload.h"
#include "tests/e2e/tool_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/deep_folder.h"

namespace e2e {
namespace {

using testing_support::TargetPrograms;

// Ten seconds is no measure of speed: an open that waits for a FIFO's other
// end waits for ever, and the child is then killed instead of the test run
// hanging.
constexpr auto kHangGuard = std::chrono::seconds(10);

// Collects the child's output until it has exited; -1 (the child is killed
// with the object) when it is still running after kHangGuard.
int FinishOrGiveUp(testing_support::ChildProcess& child) {
  child.CloseInput();
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (child.Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    child.ReadUntil(std::string(1, '\0'), 20);
  }
  return child.Wait();
}

struct FifoCase {
  const char* name;
  const char* file;      // the game file that is a FIFO
  bool held;             // the FIFO is held open at both ends (its open would not wait)
  const char* refused;   // the archive the run names
};

std::ostream& operator<<(std::ostream& os, const FifoCase& c) { return os << c.name; }

const FifoCase kFifoCases[] = {
    {"Index", "LINKDATA.idx", false, "LINKDATA0.BIN"},
    {"IndexHeldOpen", "LINKDATA.idx", true, "LINKDATA0.BIN"},
    {"Archive2", "LINKDATA2.BIN", false, "LINKDATA2.BIN"},
    {"Archive2HeldOpen", "LINKDATA2.BIN", true, "LINKDATA2.BIN"},
    {"Archive0", "LINKDATA0.BIN", false, "LINKDATA0.BIN"},
};

class FifoTest : public ToolTest, public ::testing::WithParamInterface<FifoCase> {
 protected:
  // The game files that are regular files, by name.
  std::vector<std::pair<std::string, Bytes>> RegularFiles() const {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const std::string& name : GameFiles())
      if (fs::is_regular_file(game() / name)) files.emplace_back(name, testing_support::ReadBytes(game() / name));
    return files;
  }

  // Runs a program in the game folder: its status, or -1 when it hung.
  int RunGuarded(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr) {
    testing_support::ChildProcess child(argv, game());
    const int status = FinishOrGiveUp(child);
    *out = testing_support::Normalized(child.out());
    if (err != nullptr) *err = child.err();
    return status;
  }
};

TEST_P(FifoTest, FifoInPlaceOfAGameFileIsAFileThatDoesNotOpen) {
  if (TargetPrograms().windows) GTEST_SKIP() << "POSIX FIFOs: runs against the native build";
  const FifoCase& c = GetParam();
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  fs::remove(game() / c.file);
  ASSERT_EQ(::mkfifo((game() / c.file).c_str(), 0644), 0);
  int holder = -1;
  if (c.held) holder = ::open((game() / c.file).c_str(), O_RDWR | O_NONBLOCK);
  // A patch that would expand an entry of every archive and write to each.
  std::vector<tool::BuildEntry> entries;
  for (uint32_t k = 0; k < 5; ++k)
    entries.push_back({k, 1, PATCH_TYPE_ENTRY, Bytes(installation.archives[k][1].size, 0x30 + k), ""});
  BuildPatch(LAYOUT_FIRST, entries);
  const auto before = RegularFiles();
  const std::string refusal = std::string("Can't open ") + c.refused + "\n";

  std::string out, err;
  EXPECT_EQ(RunGuarded(testing_support::TargetCommand(game() / "patch.exe", {}), &out), 0) << out;
  EXPECT_EQ(out, refusal + "Press Any Key...");
  EXPECT_EQ(RegularFiles(), before);

  EXPECT_EQ(RunGuarded(testing_support::TargetCommand(TargetPrograms().tool, {"check", "patch.exe", "."}), &out, &err),
            1)
      << err;
  EXPECT_EQ(out, refusal);
  EXPECT_EQ(RunGuarded(testing_support::TargetCommand(TargetPrograms().tool, {"apply", "patch.exe", "--undo", "x.undo"}),
                       &out, &err),
            2)
      << err;
  EXPECT_EQ(out, refusal);
  EXPECT_EQ(RegularFiles(), before);
  EXPECT_EQ(RunGuarded(testing_support::TargetCommand(TargetPrograms().tool, {"index", "."}), &out, &err), 2) << err;
  EXPECT_NE(err.find("linkpatch-tool: "), std::string::npos) << err;
  EXPECT_TRUE(fs::is_fifo(game() / c.file));
  if (holder >= 0) {
    // Nothing was written into the FIFO either.
    char byte;
    EXPECT_EQ(::read(holder, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(holder);
  }
}

INSTANTIATE_TEST_SUITE_P(GameFiles, FifoTest, ::testing::ValuesIn(kFifoCases),
                         [](const ::testing::TestParamInfo<FifoCase>& info) { return info.param.name; });

// The deep folder the patcher is started in (a path too long for chdir(2)).
int g_deepFolder = -1;
void EnterDeepFolder() {
  if (::fchdir(g_deepFolder) != 0) ::_exit(126);
}

// The patcher started from a folder whose path is over 5,000 bytes long, as
// "./patch.exe" there: it finds its own file and patches the game beside it
// exactly as it does in a short folder.
TEST_F(PatcherTest, PatcherRunsFromAFolderOfAnyPathLength) {
  if (TargetPrograms().windows) GTEST_SKIP() << "POSIX paths: runs against the native build";
  const uint32_t* counts = Counts(LAYOUT_FIRST);
  const gamegen::Installation installation = gamegen::SampleInstallation(counts);
  // Entry 1 of archive 0 is compressed (expanded: the index is rewritten),
  // entry 2 of archive 3 holds a motion block.
  const std::vector<tool::BuildEntry> entries = {
      {0, 1, PATCH_TYPE_ENTRY, Bytes(installation.archives[0][1].size, 0x41), ""},
      {3, 2, PATCH_TYPE_MOTION, Bytes(0x8400, 0x42), ""}};

  // The same patch in a short folder, for the files and output to expect.
  testing_support::TempDir twin;
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(twin.path(), installation, &error)) << error;
  Bytes patch;
  ASSERT_TRUE(tool::BuildPatch(Stub(), LAYOUT_FIRST, entries, &patch, &error)) << error;
  testing_support::WriteBytes(twin / "patch.exe", patch);
  fs::permissions(twin / "patch.exe", fs::perms::owner_all, fs::perm_options::add);
  testing_support::ProcessOptions options;
  options.cwd = twin.path();
  options.input = "\n";
  const auto expected = testing_support::RunProcess({"./patch.exe"}, options);
  ASSERT_EQ(expected.out,
            "Processing patch LINKDATA0-1: Done\nProcessing patch LINKDATA3-2: Done\nSuccess!\nPress Any Key...");

  MakeGame(installation);
  WritePatch(patch);
  testing_support::DeepFolder deep(game(), 5000);
  ASSERT_GT(deep.path().size(), 5000u);
  std::vector<std::string> names = GameFiles();
  names.push_back("patch.exe");
  for (const std::string& name : names) deep.MoveIn(game() / name, name);
  g_deepFolder = deep.fd();
  options = testing_support::ProcessOptions();
  options.input = "\n";
  options.beforeExec = EnterDeepFolder;
  const auto result = testing_support::RunProcess({"./patch.exe"}, options);
  for (const std::string& name : names) deep.MoveOut(name, game() / name);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected.out);
  for (const std::string& name : names)
    EXPECT_EQ(testing_support::ReadBytes(game() / name), testing_support::ReadBytes(twin / name)) << name;
}

}  // namespace
}  // namespace e2e
