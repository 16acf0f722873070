// The Linux release's Windows patches: the native tool, laid out as the
// release installs it (bin/ beside share/linkpatch/linkpatch.exe), builds a
// patch on the Windows patcher with --windows; run under Wine it must do to a
// game what the native patcher's patch does to an identical copy.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::ProcessResult;

// Every file under dir but the patch, by its path relative to dir.
std::map<std::string, Bytes> Files(const fs::path& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& item : fs::recursive_directory_iterator(dir))
    if (item.is_regular_file() && item.path().filename() != "patch.exe")
      files[fs::relative(item.path(), dir).string()] = testing_support::ReadBytes(item.path());
  return files;
}

// "PE32" or "PE32+", from a Windows program's header.
std::string WindowsKind(const fs::path& program) {
  const Bytes bytes = testing_support::ReadBytes(program);
  if (bytes.size() < 64) return "?";
  const size_t pe = bytes[0x3C] | bytes[0x3D] << 8 | bytes[0x3E] << 16 | size_t(bytes[0x3F]) << 24;
  if (pe + 26 > bytes.size()) return "?";
  const unsigned magic = bytes[pe + 24] | bytes[pe + 25] << 8;
  return magic == 0x10B ? "PE32" : magic == 0x20B ? "PE32+" : "?";
}

class ReleaseTest : public ::testing::Test {
 protected:
  // The native programs in kit/bin/ and, when windowsPatcher is given, that
  // patcher in kit/share/linkpatch/, as the Linux release lays them out.
  fs::path Kit(const fs::path& windowsPatcher) {
    const fs::path kit = m_dir.path() / "kit";
    fs::create_directories(kit / "bin");
    for (const char* program : {"linkpatch", "linkpatch-tool"})
      fs::copy_file(fs::path(LINKPATCH_BIN_DIR) / program, kit / "bin" / program);
    if (!windowsPatcher.empty()) {
      fs::create_directories(kit / "share" / "linkpatch");
      fs::copy_file(windowsPatcher, kit / "share" / "linkpatch" / "linkpatch.exe");
    }
    return kit / "bin" / "linkpatch-tool";
  }

  ProcessResult Run(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& input = "") {
    testing_support::ProcessOptions options;
    options.cwd = cwd;
    options.input = input;
    return testing_support::RunProcess(argv, options);
  }

  const fs::path& dir() const { return m_dir.path(); }

 private:
  testing_support::TempDir m_dir;
};

// Without the Windows patcher beside it, --windows is refused by name and
// nothing is written; --windows with --stub is refused as well.
TEST_F(ReleaseTest, WindowsWithoutItsPatcherIsRefused) {
  const fs::path tool = Kit({});
  ASSERT_EQ(Run({tool.string(), "sample", "game", "--data", "data"}, dir()).status, 0);
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--windows"},
                                                std::vector<std::string>{"--windows", "--stub", "x.exe"}}) {
    std::vector<std::string> argv = {tool.string(), "build", "-o", "win.exe", "0:0:entry:data/entry-a0-p0.bin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ProcessResult result = Run(argv, dir());
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(extra.size() == 1 ? "no Windows patcher at" : "give one of them"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(extra.size() == 1 ? "share/linkpatch/linkpatch.exe" : "--stub"), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(dir() / "win.exe"));
  }
  const ProcessResult diff = Run({tool.string(), "diff", "game", "game", "-o", "d.exe", "--windows"}, dir());
  EXPECT_EQ(diff.status, 2);
  EXPECT_NE(diff.err.find("no Windows patcher at"), std::string::npos) << diff.err;
}

// A patch from build --windows and one from diff --windows, run under Wine,
// leave the game as the native patch does, and say the same; show names
// each patch's patcher, and both carry the same stamped record counts (the
// sample's counts are none the patchers were built with, so a wrong stamp
// fails the run).
TEST_F(ReleaseTest, WindowsPatchFromLinuxRunsUnderWine) {
  const testing_support::Target& target = testing_support::TargetPrograms();
  if (!target.windows)
    GTEST_SKIP() << "no Windows patcher configured: LINKPATCH_WINDOWS_BIN_DIR names a Windows build (scripts/test.sh "
                    "sets it in its Windows stage)";
  const fs::path tool = Kit(target.patcher);
  ASSERT_EQ(Run({tool.string(), "sample", "orig", "--data", "data", "--counts", "17,13,9,7,5"}, dir()).status, 0);
  const std::vector<std::string> entries = {"0:0:entry:data/entry-a0-p0.bin", "1:1:entry:data/entry-a1-p1.bin",
                                            "2:2:motion:data/motion-a2-p2.bin", "3:3:motion:data/motion-a3-p3.bin"};
  for (const bool windows : {false, true}) {
    std::vector<std::string> argv = {tool.string(), "build", "-o", windows ? "win.exe" : "native.exe",
                                     "--counts-from", "orig"};
    if (windows) argv.push_back("--windows");
    argv.insert(argv.end(), entries.begin(), entries.end());
    const ProcessResult built = Run(argv, dir());
    ASSERT_EQ(built.status, 0) << built.out << built.err;
  }

  const ProcessResult nativeShown = Run({tool.string(), "show", "native.exe"}, dir());
  const ProcessResult windowsShown = Run({tool.string(), "show", "win.exe"}, dir());
  ASSERT_EQ(nativeShown.status, 0) << nativeShown.err;
  ASSERT_EQ(windowsShown.status, 0) << windowsShown.err;
  EXPECT_NE(nativeShown.out.find("patcher: ELF"), std::string::npos) << nativeShown.out;
  EXPECT_NE(windowsShown.out.find("patcher: " + WindowsKind(target.patcher) +
                                  " (Windows program)"),
            std::string::npos)
      << windowsShown.out;
  const auto countsLine = [](const std::string& shown) {
    const size_t at = shown.find("expected record counts");
    return at == std::string::npos ? std::string("(none)") : shown.substr(at, shown.find('\n', at) - at);
  };
  EXPECT_NE(countsLine(windowsShown.out).find("first layout 17,13,9,7,5,"), std::string::npos) << windowsShown.out;
  EXPECT_EQ(countsLine(windowsShown.out), countsLine(nativeShown.out));

  // Each patch on its own copy of the game, the native one natively, the
  // Windows one under Wine.
  const auto runOn = [&](const std::string& folder, const std::string& patch, bool windows) {
    fs::copy(dir() / "orig", dir() / folder);
    fs::copy_file(dir() / patch, dir() / folder / "patch.exe");
    fs::permissions(dir() / folder / "patch.exe", fs::perms::owner_all, fs::perm_options::add);
    ProcessResult result = Run(windows ? testing_support::TargetCommand("patch.exe", {})
                                       : std::vector<std::string>{(dir() / folder / "patch.exe").string()},
                               dir() / folder, "\n");
    if (windows) result.out = testing_support::Normalized(result.out);
    return result;
  };
  const ProcessResult native = runOn("native", "native.exe", false);
  ASSERT_EQ(native.status, 0) << native.out << native.err;
  const ProcessResult windows = runOn("windows", "win.exe", true);
  EXPECT_EQ(windows.status, native.status);
  EXPECT_EQ(windows.out, native.out);
  EXPECT_EQ(Files(dir() / "windows"), Files(dir() / "native"));
  EXPECT_NE(Files(dir() / "native"), Files(dir() / "orig"));

  // diff --windows: the patch from orig to the natively patched game.
  const ProcessResult diffed = Run({tool.string(), "diff", "orig", "native", "-o", "diff.exe", "--windows"}, dir());
  ASSERT_EQ(diffed.status, 0) << diffed.out << diffed.err;
  const ProcessResult diffShown = Run({tool.string(), "show", "diff.exe"}, dir());
  EXPECT_NE(diffShown.out.find("patcher: PE32"), std::string::npos) << diffShown.out;
  const ProcessResult fromDiff = runOn("from-diff", "diff.exe", true);
  EXPECT_EQ(fromDiff.status, 0) << fromDiff.out << fromDiff.err;
  EXPECT_EQ(Files(dir() / "from-diff"), Files(dir() / "native"));
}

}  // namespace
