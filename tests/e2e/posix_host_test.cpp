// The programs among a POSIX host's own kinds of files and places: a FIFO
// in place of a game file, a game folder whose path is longer than the system
// takes in one call, a terminal. (Native build only: these are POSIX files,
// paths and terminals.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "patch/expected_counts.h"
#include "patch/payload.h"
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
  if (!TargetPrograms().launcher.empty())
    GTEST_SKIP() << "starts the patch executable itself by its relative name: needs programs that run without "
                    "a launcher";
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

// Reads a terminal's output into *out until it holds text, the terminal is
// closed, or kHangGuard has passed. True when text was seen.
bool ReadTerminalUntil(int master, const std::string& text, std::string* out) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (out->find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd fd = {master, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      out->append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;  // EIO: the child's side is closed
    }
  }
  return true;
}

// Kills and reaps a child the test is done with.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
};

// On a terminal, an entry's line is shown before its work is done: the
// patcher's first read for the expansion of a compressed entry is held (by
// the hook of linkpatch_held, the patcher with one file system hook built
// in) until the test has seen the line's beginning.
TEST_F(PatcherTest, EntryLineShowsOnATerminalBeforeItsExpansionEnds) {
  if (TargetPrograms().windows || !TargetPrograms().launcher.empty())
    GTEST_SKIP() << "a POSIX terminal and the native patcher with its hook";
  const fs::path held = TargetPrograms().patcher.parent_path() / "linkpatch_held";
  ASSERT_TRUE(fs::exists(held)) << held;
  const gamegen::Installation installation = gamegen::SampleInstallation(Counts(LAYOUT_FIRST));
  ASSERT_TRUE(installation.archives[0][1].compressed);
  MakeGame(installation);
  Bytes patch;
  std::string error;
  ASSERT_TRUE(tool::BuildPatch(StampedStub(testing_support::ReadBytes(held)), LAYOUT_FIRST,
                               {{0, 1, PATCH_TYPE_ENTRY, Bytes(installation.archives[0][1].size, 0x51), ""}}, &patch,
                               &error))
      << error;
  const fs::path program = WritePatch(patch, "held.exe");

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  int reached[2], release[2];
  ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  // The child's descriptors 10 and 11 are the hook's ends of the two pipes.
  std::vector<std::string> env = {"LINKPATCH_HOLD_FILE=LINKDATA0.BIN", "LINKPATCH_HOLD_FDS=10,11"};
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const std::string folder = game().string();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session of its own, whose controlling terminal is the new one, raw:
    // the bytes arrive as the patcher writes them.
    ::setsid();
    const int slave = ::open(terminal.c_str(), O_RDWR);
    struct termios mode;
    if (slave < 0 || ::tcgetattr(slave, &mode) != 0) ::_exit(126);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::dup2(release[0], 10);
    ::dup2(reached[1], 11);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ChildGuard guard{pid};
  ::close(reached[1]);
  ::close(release[0]);

  // The hook holds the read: the expansion has begun and can't end.
  struct pollfd hold = {reached[0], POLLIN, 0};
  ASSERT_EQ(::poll(&hold, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())), 1)
      << "the patcher never read its archive";
  char byte = 0;
  ASSERT_EQ(::read(reached[0], &byte, 1), 1);
  std::string out;
  EXPECT_TRUE(ReadTerminalUntil(master, "Processing patch LINKDATA0-1: ", &out))
      << "the entry's line is not on the terminal while its expansion waits: " << out;
  EXPECT_EQ(out.find("Done"), std::string::npos) << out;

  // Let go, the run ends as ever.
  byte = 'g';
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  EXPECT_TRUE(ReadTerminalUntil(master, "Press Any Key...", &out)) << out;
  ASSERT_EQ(::write(master, "\n", 1), 1);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  guard.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "Processing patch LINKDATA0-1: Done\nSuccess!\nPress Any Key...");
  for (int fd : {master, reached[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace e2e
