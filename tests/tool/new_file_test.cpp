// New files: written beside, moved into place only when complete, never over
// an existing file, nothing left behind on any failure.
#include "platform/new_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"
#include "tools/io/atomic_file.h"
#include "tools/cli/tool.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NewFileTest, AppearsWholeOnlyOnCommit) {
  testing_support::TempDir dir;
  const std::wstring path = (dir / "out.bin").wstring();
  platform::NewFile file;
  std::string reason;
  ASSERT_TRUE(file.Create(path, &reason)) << reason;
  ASSERT_TRUE(file.Write("abc", 3, &reason)) << reason;
  EXPECT_FALSE(fs::exists(dir / "out.bin"));
  ASSERT_TRUE(file.Commit(&reason)) << reason;
  EXPECT_EQ(testing_support::ReadBytes(dir / "out.bin"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(NewFileTest, NeverReplacesAFile) {
  testing_support::TempDir dir;
  const std::wstring path = (dir / "out.bin").wstring();
  std::string reason;
  {  // there before Create
    testing_support::WriteBytes(dir / "out.bin", {1});
    platform::NewFile file;
    EXPECT_FALSE(file.Create(path, &reason));
    EXPECT_EQ(testing_support::ReadBytes(dir / "out.bin"), std::vector<uint8_t>{1});
    fs::remove(dir / "out.bin");
  }
  {  // appearing between Create and Commit
    platform::NewFile file;
    ASSERT_TRUE(file.Create(path, &reason)) << reason;
    ASSERT_TRUE(file.Write("new", 3, &reason));
    testing_support::WriteBytes(dir / "out.bin", {2});
    EXPECT_FALSE(file.Commit(&reason));
    EXPECT_EQ(testing_support::ReadBytes(dir / "out.bin"), std::vector<uint8_t>{2});
  }
  {  // destroyed before Commit
    platform::NewFile file;
    ASSERT_TRUE(file.Create((dir / "other.bin").wstring(), &reason)) << reason;
    ASSERT_TRUE(file.Write("x", 1, &reason));
  }
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(NewFileTest, GameFilesAndTakenPathsAreRefused) {
  testing_support::TempDir dir;
  testing_support::WriteBytes(dir / "LINKDATA0.BIN", {1});
  testing_support::WriteBytes(dir / "taken", {1});
  fs::create_directory(dir / "folder");
  const struct {
    std::wstring path;
    const char* says;
  } cases[] = {
      {L"LINKDATA4.BIN", "name of a game file"},
      {L"sub/linkdata.idx", "name of a game file"},
      {(dir / "taken").wstring(), "a file of that name exists"},
      {(dir / "folder").wstring(), "a folder of that name exists"},
  };
  for (const auto& c : cases) {
    try {
      tool::WriteNewFile(c.path, {1, 2}, "undo file", dir.path().wstring());
      ADD_FAILURE() << "written: " << fs::path(c.path);
    } catch (const tool::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(tool::IsGameFileName(L"a/b/LinkData2.bin"));
  EXPECT_FALSE(tool::IsGameFileName(L"LINKDATA5.BIN"));
  EXPECT_FALSE(tool::IsGameFileName(L"xLINKDATA0.BIN"));
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"LINKDATA0.BIN", "folder", "taken"}));
}

}  // namespace
