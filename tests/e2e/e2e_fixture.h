// A game folder in a temporary directory, patches made in the test, and the
// patcher run as a process in that folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/gamegen.h"
#include "tools/patch_builder.h"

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
  void MakeGame(const gamegen::Installation& installation) {
    std::string error;
    ASSERT_TRUE(gamegen::WriteInstallation(game(), installation, &error)) << error;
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

  static const Bytes& Stub() {
    static const Bytes stub = testing_support::ReadBytes(testing_support::TargetPrograms().patcher);
    return stub;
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

 private:
  testing_support::TempDir m_dir;
};

}  // namespace e2e
