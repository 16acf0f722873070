// A game folder in a temporary directory, patches made in the test, and the
// patcher run as a process in that folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <system_error>
#include <string>
#include <vector>

#include "patch/expected_counts.h"
#include "patch/payload.h"
#include "base/coding.h"
#include "tests/e2e/e2e_game.h"
#include "tests/e2e/generated_cases.h"
#include "tests/support/test_support.h"
#include "testdata/gamegen.h"
#include "patch/patch_builder.h"
#include "patch/stub_counts.h"

namespace e2e {

using testing_support::Bytes;
namespace fs = std::filesystem;

// The names of the game files, in the order Snapshot lists them.
inline const std::vector<std::string>& GameFiles() {
  static const std::vector<std::string> names = {"LINKDATA0.BIN", "LINKDATA1.BIN", "LINKDATA2.BIN",
                                                 "LINKDATA3.BIN", "LINKDATA4.BIN", "LINKDATA.idx"};
  return names;
}

class PatcherTest : public ::testing::Test {
 protected:
  // Writes an installation into the game folder.
  // A fresh installation: the game files written, and no ledger of mods
  // installed before (its folder removed).
  void MakeGame(const gamegen::Installation& installation) {
    std::string error;
    std::error_code ec;
    fs::remove_all(game() / "linkpatch-mods", ec);
    ASSERT_TRUE(gamegen::WriteInstallation(game(), installation, &error)) << error;
  }

  // Writes a generated case's installation into folder in place of the game
  // files it held, and leaves out the case's missing archive.
  static void WriteGeneratedGame(const fs::path& folder, const GeneratedCase& generated) {
    for (const std::string& name : GameFiles()) fs::remove(folder / name);
    std::string error;
    ASSERT_TRUE(gamegen::WriteInstallation(folder, generated.installation, &error)) << error;
    if (generated.missingArchive >= 0)
      fs::remove(folder / ("LINKDATA" + std::to_string(generated.missingArchive) + ".BIN"));
  }

  // The bytes of every game file that exists (missing ones are empty).
  std::vector<Bytes> Snapshot() const {
    std::vector<Bytes> files;
    for (const std::string& name : GameFiles())
      files.push_back(fs::exists(game() / name) ? testing_support::ReadBytes(game() / name) : Bytes());
    return files;
  }

  // Writes patch bytes as an executable file in the game folder.
  fs::path WritePatch(const Bytes& bytes, const std::string& name = "patch.exe") {
    fs::path path = game() / name;
    testing_support::WriteBytes(path, bytes);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    return path;
  }

  // The target patcher with a payload built from entries.
  fs::path BuildPatch(uint32_t layoutVariant, const std::vector<tool::BuildEntry>& entries,
                      const std::string& name = "patch.exe") {
    Bytes patch;
    std::string error;
    EXPECT_TRUE(tool::BuildPatch(Stub(), layoutVariant, entries, &patch, &error)) << error;
    return WritePatch(patch, name);
  }

  // The target patcher with TestCounts stamped in.
  static const Bytes& Stub() {
    static const Bytes stub = StampedStub(testing_support::ReadBytes(testing_support::TargetPrograms().patcher));
    return stub;
  }
  static Bytes StampedStub(Bytes stub) {
    size_t offset = 0;
    std::string error;
    if (!tool::FindCountsBlock(stub, stub.size(), &offset, &error)) {
      ADD_FAILURE() << testing_support::TargetPrograms().patcher << " can't be stamped with record counts: " << error;
      return stub;
    }
    tool::EncodeCounts(TestCounts(), stub.data() + offset);
    return stub;
  }

  // The record counts built into the target patcher, the tool's own: what
  // the tool matches where no counts are given (build --from's layout).
  // Read from the program, not taken from this test program's build, which
  // may have been configured with other counts (counts_check.sh).
  static ExpectedCounts PatcherCounts() {
    const Bytes stub = testing_support::ReadBytes(testing_support::TargetPrograms().patcher);
    size_t offset = 0;
    std::string error;
    if (!tool::FindCountsBlock(stub, stub.size(), &offset, &error)) {
      ADD_FAILURE() << testing_support::TargetPrograms().patcher << " holds no record counts: " << error;
      return ExpectedCounts{};
    }
    return tool::DecodeCounts(stub.data() + offset);
  }

  // Runs a patch executable in the game folder with input on stdin.
  testing_support::ProcessResult Run(const fs::path& patch, const std::string& input = "\n",
                                     const std::vector<std::string>& args = {}) {
    testing_support::ProcessOptions options;
    options.cwd = game();
    options.input = input;
    auto result = testing_support::RunProcess(testing_support::TargetCommand(patch, args), options);
    result.out = testing_support::Normalized(result.out);
    return result;
  }

  const fs::path& game() const { return m_dir.path(); }

  // The record counts the tests' patches expect for a layout variant.
  static const uint32_t* Counts(uint32_t layoutVariant) {
    return layoutVariant == LAYOUT_FIRST ? TestCounts().a : TestCounts().b;
  }

  // Writes a TestGame with the expected counts of the layout (or the counts
  // given) into the game folder, each archive followed by TailBytes of junk,
  // and starts the model of its files from there.
  void MakeTestGame(uint32_t layoutVariant, const uint32_t* counts = nullptr) {
    m_testGame.reset(new TestGame(e2e::MakeTestGame(counts != nullptr ? counts : Counts(layoutVariant))));
    MakeGame(m_testGame->installation);
    for (uint32_t k = 0; k < 5; ++k) {
      const fs::path path = game() / GameFiles()[k];
      Bytes bytes = testing_support::ReadBytes(path);
      bytes.resize(bytes.size() + TailBytes(k), 0xEE);
      testing_support::WriteBytes(path, bytes);
    }
    m_model.reset(new GameModel(*m_testGame, Snapshot()));
  }
  const TestGame& testGame() const { return *m_testGame; }
  GameModel& model() { return *m_model; }

  // Every game file holds exactly what the model says; reports the first
  // difference of each file that differs.
  void ExpectGameAsModelled() { ExpectFiles(m_model->files()); }
  void ExpectFiles(const std::vector<Bytes>& expected) {
    const std::vector<Bytes> actual = Snapshot();
    for (size_t f = 0; f < GameFiles().size(); ++f) {
      const Bytes& a = actual[f];
      const Bytes& e = expected[f];
      if (a == e) continue;
      size_t i = 0;
      while (i < a.size() && i < e.size() && a[i] == e[i]) ++i;
      ADD_FAILURE() << GameFiles()[f] << ": " << a.size() << " bytes, expected " << e.size()
                    << "; first difference at byte " << i;
    }
  }

  // Breaks the first chunk's zlib stream of compressed entry p of archive k
  // on disk (its first chunk is checked to be a zlib chunk at 128), so that
  // expanding the entry fails; the model starts again from there.
  void DamageFirstChunk(uint32_t archive, uint32_t position) {
    const fs::path path = game() / GameFiles()[archive];
    Bytes bytes = testing_support::ReadBytes(path);
    const size_t at = static_cast<size_t>(m_model->Offset(archive, position));
    const uint32_t firstLength = DecodeFixed32(&bytes[at + 12]);
    ASSERT_NE(firstLength, 0x1000u) << "the first chunk is raw";
    bytes[at + 128 + 4] = 0xFF;
    bytes[at + 128 + 5] = 0xFF;
    testing_support::WriteBytes(path, bytes);
    m_model.reset(new GameModel(*m_testGame, Snapshot()));
  }

  // Puts the game files back as they were.
  void Restore(const std::vector<Bytes>& files) {
    for (size_t f = 0; f < GameFiles().size(); ++f) testing_support::WriteBytes(game() / GameFiles()[f], files[f]);
  }

  // A payload writer on top of the patcher stub.
  static PayloadWriter Writer() { return PayloadWriter(Stub()); }

 private:
  testing_support::TempDir m_dir;
  std::unique_ptr<TestGame> m_testGame;
  std::unique_ptr<GameModel> m_model;
};

}  // namespace e2e
