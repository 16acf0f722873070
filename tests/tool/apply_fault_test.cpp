// apply and undo in-process, with a file system that fails a chosen write
// to the game files: however far the run got, undo puts every byte back.
#include <gtest/gtest.h>

#include <memory>

#include "archive/game_files.h"
#include "app/patch_run.h"
#include "patch/payload.h"
#include "archive/motion.h"
#include "platform/file.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"
#include "cli/run_report.h"
#include "journal/apply.h"
#include "testdata/gamegen.h"
#include "patch/patch_builder.h"
#include "tests/tool/undo_steps.h"
#include "journal/undo_format.h"

namespace {

using gamegen::Bytes;
using testing_support::FaultMode;
using testing_support::FileOp;
namespace fs = std::filesystem;

bool IsGameFile(const std::wstring& path) { return fs::path(path).filename().wstring().rfind(L"LINKDATA", 0) == 0; }

// The file system of a run whose write number failAt (counting from 1) to
// a game file stores the first half of its bytes and fails, and every write
// after it fails: a disk that went away in the middle of a write. It keeps
// the undo file as it was when the first game write came.
struct FaultyGameFiles {
  FaultyGameFiles(uint64_t failAt, fs::path undoFile) {
    fs.Watch(IsGameFile);
    fs.Inject(FileOp::Write, failAt, FaultMode::HalfWrite);
    fs.BeforeEachWrite([this, undoFile](const std::wstring&) {
      if (fs.Count(FileOp::Write) == 0 && !undoFile.empty() && fs::exists(undoFile))
        undoAtFirstWrite = testing_support::ReadBytes(undoFile);
    });
  }
  uint64_t Writes() const { return fs.Count(FileOp::Write); }

  testing_support::FaultFileSystem fs;
  Bytes undoAtFirstWrite;  // the undo file as it was when the first game write came
};

// Runs in a fresh installation folder, which is the current directory while
// the test body runs.
class ApplyFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_before = fs::current_path();
    fs::current_path(m_dir.path());
  }
  void TearDown() override {
    platform::SetFileSystem(nullptr);
    fs::current_path(m_before);
  }

  std::vector<Bytes> Snapshot() const {
    std::vector<Bytes> files;
    for (const wchar_t* name : g_gameFileNames)
      files.push_back(testing_support::ReadBytes(m_dir.path() / name));
    return files;
  }

  void MakeGame() {
    std::string error;
    ASSERT_TRUE(gamegen::WriteInstallation(m_dir.path(), m_installation, &error)) << error;
  }

  // Expansions (whole entries and motion blocks of compressed entries), a
  // plain motion block, a repeated target and a refused entry.
  std::wstring MakePatch() {
    auto whole = [this](uint32_t k, uint32_t p, uint8_t fill) {
      const gamegen::Entry& e = m_installation.archives[k][p];
      return tool::BuildEntry{k, p, PATCH_TYPE_ENTRY, Bytes(e.compressed ? e.size : e.stored.size(), fill), ""};
    };
    auto motion = [](uint32_t k, uint32_t p, uint8_t fill) {
      return tool::BuildEntry{k, p, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, fill), ""};
    };
    tool::BuildEntry refused = whole(0, 4, 9);
    refused.data.push_back(0);
    const std::vector<tool::BuildEntry> entries = {whole(1, 1, 1), motion(3, 3, 2), motion(2, 2, 3), whole(1, 1, 4),
                                                   refused,        whole(0, 4, 5),  motion(4, 3, 6), whole(2, 5, 7)};
    Bytes patch;
    std::string error;
    EXPECT_TRUE(tool::BuildPatch(Bytes(4096, 0x90), LAYOUT_FIRST, entries, &patch, &error)) << error;
    testing_support::WriteBytes(m_dir / "patch.exe", patch);
    return (m_dir / "patch.exe").wstring();
  }

  tool::ApplyResult Apply(const std::wstring& patch, platform::FileSystem* fs) {
    tool::ApplyOptions options;
    options.undoFile = (m_dir / "u.undo").wstring();
    options.output = &m_output;
    tool::Installation here(std::wstring(), fs != nullptr ? *fs : platform::NativeFileSystem());
    return tool::ApplyPatch(here, patch, options);
  }

  testing_support::TempDir m_dir;
  fs::path m_before;
  gamegen::Installation m_installation = gamegen::SampleInstallation(CompiledExpectedCounts().a);
  StringRunOutput m_output;
};

TEST_F(ApplyFaultTest, UndoRestoresAfterAFaultAtEveryWrite) {
  MakeGame();
  const std::wstring patch = MakePatch();
  const std::vector<Bytes> original = Snapshot();
  FaultyGameFiles counting(UINT64_MAX, {});
  ASSERT_EQ(tool::ExitStatusOf(Apply(patch, &counting.fs)), 1) << m_output.Text();  // one entry is refused
  const uint64_t writes = counting.Writes();
  ASSERT_GT(writes, 10u);

  for (uint64_t failAt = 1; failAt <= writes; ++failAt) {
    SCOPED_TRACE("fault at write " + std::to_string(failAt) + " of " + std::to_string(writes));
    MakeGame();
    fs::remove(m_dir / "u.undo");
    m_output = StringRunOutput();
    FaultyGameFiles faulty(failAt, m_dir / "u.undo");
    const tool::ApplyResult result = Apply(patch, &faulty.fs);
    EXPECT_EQ(tool::ExitStatusOf(result), 2);
    EXPECT_NE(m_output.Text().find("Error: "), std::string::npos) << m_output.Text();
    EXPECT_EQ(m_output.Text().find("Success!"), std::string::npos);
    ASSERT_FALSE(faulty.undoAtFirstWrite.empty()) << "no undo file before the first write";

    // The process went on after the fault: the undo file describes the files
    // as the run left them, and undo checks and restores.
    const std::vector<Bytes> interrupted = Snapshot();
    std::string problem;
    ASSERT_EQ(testing_support::RestoreUndo(tool::ReadUndoFile((m_dir / "u.undo").wstring()), false, &problem), true)
        << problem;
    EXPECT_EQ(Snapshot(), original);

    // The process died at the fault: only the undo file written before the
    // first write exists; forced, it restores all the same.
    std::string error;
    ASSERT_TRUE(gamegen::WriteInstallation(m_dir.path(), m_installation, &error));
    for (size_t f = 0; f < interrupted.size(); ++f)
      testing_support::WriteBytes(m_dir.path() / g_gameFileNames[f], interrupted[f]);
    testing_support::WriteBytes(m_dir / "early.undo", faulty.undoAtFirstWrite);
    ASSERT_EQ(testing_support::RestoreUndo(tool::ReadUndoFile((m_dir / "early.undo").wstring()), true, &problem), true);
    EXPECT_EQ(Snapshot(), original);
  }
}

}  // namespace
