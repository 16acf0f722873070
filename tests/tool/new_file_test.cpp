// New files: written beside, moved into place only when complete, never over
// an existing file, nothing left behind on any failure.
#include "platform/new_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/folder.h"

#include "tests/support/test_support.h"
#include "io/atomic_file.h"
#include "base/error.h"
#include "cli/tool.h"

namespace {

namespace fs = std::filesystem;

// Links made here by the host's own calls (the Windows build's tests run
// where links are the host's).
constexpr bool kPosix = fs::path::preferred_separator == '/';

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

// Asked to replace, a regular file at the path is swapped for the new one
// whole at Commit (until then it is as it was); nothing else is replaced.
TEST(NewFileTest, ReplacesARegularFileOnlyWhenAsked) {
  testing_support::TempDir dir;
  std::string reason;
  {
    testing_support::WriteBytes(dir / "out.bin", {1});
    platform::NewFile file;
    ASSERT_TRUE(file.Create((dir / "out.bin").wstring(), &reason, false, true)) << reason;
    ASSERT_TRUE(file.Write("new", 3, &reason)) << reason;
    EXPECT_EQ(testing_support::ReadBytes(dir / "out.bin"), std::vector<uint8_t>{1});
    ASSERT_TRUE(file.Commit(&reason)) << reason;
    EXPECT_EQ(testing_support::ReadBytes(dir / "out.bin"), (std::vector<uint8_t>{'n', 'e', 'w'}));
  }
  {  // nothing there: made as any new file
    platform::NewFile file;
    ASSERT_TRUE(file.Create((dir / "fresh.bin").wstring(), &reason, false, true)) << reason;
    ASSERT_TRUE(file.Commit(&reason)) << reason;
    EXPECT_TRUE(fs::is_regular_file(dir / "fresh.bin"));
  }
  {  // destroyed before Commit: the old file stays
    platform::NewFile file;
    ASSERT_TRUE(file.Create((dir / "out.bin").wstring(), &reason, false, true)) << reason;
    ASSERT_TRUE(file.Write("x", 1, &reason));
  }
  EXPECT_EQ(testing_support::ReadBytes(dir / "out.bin"), (std::vector<uint8_t>{'n', 'e', 'w'}));
  fs::create_directory(dir / "folder");
  {
    platform::NewFile file;
    EXPECT_FALSE(file.Create((dir / "folder").wstring(), &reason, false, true));
    EXPECT_EQ(reason, "Not a regular file");
  }
  if (kPosix) {  // a link is replaced neither itself nor through it
    fs::create_symlink("out.bin", dir / "link.bin");
    platform::NewFile file;
    EXPECT_FALSE(file.Create((dir / "link.bin").wstring(), &reason, false, true));
    EXPECT_EQ(reason, "Not a regular file");
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    fs::remove(dir / "link.bin");
  }
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"folder", "fresh.bin", "out.bin"}));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

// What a file at the path is to a new one, as the tool writes it.
TEST(NewFileTest, AFileThereIsReplacedOnlyWhenAskedAndNeverAGameFile) {
  testing_support::TempDir dir;
  testing_support::WriteBytes(dir / "LINKDATA0.BIN", {1});
  testing_support::WriteBytes(dir / "taken", {1});
  fs::create_directory(dir / "folder");
  const std::wstring installation = dir.path().wstring();
  const struct {
    std::wstring path;
    tool::Existing existing;
    const char* says;  // nullptr: written
  } cases[] = {
      {(dir / "taken").wstring(), tool::Existing::Refuse, "exists; nothing was written (choose another name)"},
      {(dir / "taken").wstring(), tool::Existing::Forceable,
       "exists; nothing was written (choose another name, or --force to replace it)"},
      {(dir / "taken").wstring(), tool::Existing::Replace, nullptr},
      {(dir / "new").wstring(), tool::Existing::Replace, nullptr},
      {(dir / "LINKDATA0.BIN").wstring(), tool::Existing::Replace, "name of a game file"},
      {(dir / "linkdata.idx").wstring(), tool::Existing::Replace, "name of a game file"},
      {(dir / "folder").wstring(), tool::Existing::Replace, "a folder of that name exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.path).filename().string());
    try {
      tool::WriteNewFile(c.path, {7, 8}, "patch", installation, tool::NewFileKind::Executable, c.existing);
      EXPECT_EQ(c.says, nullptr) << "written";
      EXPECT_EQ(testing_support::ReadBytes(c.path), (std::vector<uint8_t>{7, 8}));
    } catch (const Failure& e) {
      ASSERT_NE(c.says, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Another name for a game file of the installation, by a hard link or a
  // symbolic one: that game file.
  if (kPosix) {
    fs::create_hard_link(dir / "LINKDATA0.BIN", dir / "hard");
    fs::create_symlink("LINKDATA0.BIN", dir / "soft");
    for (const char* name : {"hard", "soft"}) {
      try {
        tool::WriteNewFile((dir / name).wstring(), {7}, "patch", installation, tool::NewFileKind::Executable,
                           tool::Existing::Replace);
        ADD_FAILURE() << "written: " << name;
      } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("that is the game file LINKDATA0.BIN"), std::string::npos) << e.what();
      }
    }
    fs::remove(dir / "hard");
    fs::remove(dir / "soft");
  }
  EXPECT_EQ(testing_support::ReadBytes(dir / "LINKDATA0.BIN"), std::vector<uint8_t>{1});
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"LINKDATA0.BIN", "folder", "new", "taken"}));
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
    } catch (const Failure& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(tool::IsGameFileName(L"a/b/LinkData2.bin"));
  EXPECT_FALSE(tool::IsGameFileName(L"LINKDATA5.BIN"));
  EXPECT_FALSE(tool::IsGameFileName(L"xLINKDATA0.BIN"));
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"LINKDATA0.BIN", "folder", "taken"}));
}

// A batch of new files in two folders: none under its name before Commit,
// every one whole after it, no temporary left either way.
TEST(NewFileBatchTest, FilesAppearWholeOnlyOnCommit) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  platform::Folder a, b;
  std::string reason;
  ASSERT_TRUE(a.Open((dir / "a").wstring(), &reason)) << reason;
  ASSERT_TRUE(b.Open((dir / "b").wstring(), &reason)) << reason;
  std::vector<std::string> names;
  {
    platform::NewFileBatch batch;
    for (uint8_t n = 0; n < 40; ++n) {
      const std::vector<uint8_t> bytes(1000u * n, n);  // the first one empty
      const std::string name = std::to_string(n) + ".bin";
      ASSERT_TRUE(batch.Add(n % 2 ? b : a, fs::path(name).wstring(), bytes.data(), bytes.size(), &reason)) << reason;
      if (n % 2 == 0) names.push_back(name);
    }
    EXPECT_EQ(batch.Size(), 40u);
    for (const std::string& name : Listing(dir / "a")) EXPECT_NE(name.find(".bin.partial-"), std::string::npos) << name;
    size_t failed = 0;
    ASSERT_TRUE(batch.Commit(&failed, &reason)) << reason;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(Listing(dir / "a"), names);
  EXPECT_EQ(Listing(dir / "b").size(), 20u);
  for (uint8_t n = 0; n < 40; ++n)
    EXPECT_EQ(testing_support::ReadBytes(dir / (n % 2 ? "b" : "a") / (std::to_string(n) + ".bin")),
              std::vector<uint8_t>(1000u * n, n));
}

// What the batch never does: write over a name that is taken (before Add or
// by Commit), move a temporary that is no longer the file it wrote, leave a
// temporary behind. Files it put in place before a failure stay, whole.
TEST(NewFileBatchTest, NeverReplacesAFileNorLeavesATemporary) {
  const std::vector<uint8_t> mine(3000, 7), theirs{1, 2};
  const struct {
    const char* name;
    const char* takenBeforeAdd;
    std::function<void(const fs::path&)> beforeCommit;
    bool commits;
    size_t failed;                  // when Commit fails
    std::vector<std::string> left;  // in the folder at the end
  } cases[] = {
      {"a name taken before Add", "1.bin", nullptr, true, 0, {"0.bin", "1.bin", "2.bin"}},
      {"a name taken before Commit", nullptr,
       [&](const fs::path& folder) { testing_support::WriteBytes(folder / "1.bin", theirs); }, false, 1,
       {"0.bin", "1.bin"}},
      {"a temporary replaced before Commit", nullptr,
       [&](const fs::path& folder) {
         for (const std::string& name : Listing(folder))
           if (name.rfind("0.bin.partial-", 0) == 0) {
             testing_support::WriteBytes(folder / "other", theirs);
             fs::rename(folder / "other", folder / name);
           }
       },
       false, 0, {}},
      {"no Commit", nullptr, nullptr, false, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    platform::Folder folder;
    std::string reason;
    ASSERT_TRUE(folder.Open(dir.path().wstring(), &reason)) << reason;
    if (c.takenBeforeAdd != nullptr) testing_support::WriteBytes(dir / c.takenBeforeAdd, theirs);
    {
      platform::NewFileBatch batch;
      for (const char* name : {"0.bin", "1.bin", "2.bin"}) {
        const bool taken = c.takenBeforeAdd != nullptr && std::string(name) == c.takenBeforeAdd;
        EXPECT_EQ(batch.Add(folder, fs::path(name).wstring(), mine.data(), mine.size(), &reason), !taken) << name;
        if (taken) {
          EXPECT_EQ(reason, "File exists");
        }
      }
      if (c.beforeCommit) c.beforeCommit(dir.path());
      if (c.failed == 3) continue;  // destroyed unused
      size_t failed = 99;
      EXPECT_EQ(batch.Commit(&failed, &reason), c.commits) << reason;
      if (!c.commits) {
        EXPECT_EQ(failed, c.failed);
      }
    }
    EXPECT_EQ(Listing(dir.path()), c.left);
    for (const std::string& name : c.left)
      EXPECT_EQ(testing_support::ReadBytes(dir / name),
                (c.takenBeforeAdd != nullptr && name == c.takenBeforeAdd) || (name == "1.bin" && !c.commits) ? theirs
                                                                                                            : mine)
          << name;
  }
}

}  // namespace
