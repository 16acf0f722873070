// linkpatch-tool's progress line: on a terminal it never garbles what
// standard output shows, and without one there is none. The terminal is a
// pseudo-terminal (POSIX, native build only).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "archive/motion.h"
#include "tests/e2e/tool_fixture.h"

namespace e2e {
namespace {

using gamegen::Bytes;

struct TerminalRun {
  int status = -1;
  std::string terminal;  // everything the terminal received
  std::string out;       // standard output, when it went to a pipe
};

// Runs the tool with standard error (and standard output, unless
// outToPipe) on a new pseudo-terminal, standard input from /dev/null. The
// terminal has the columns given, or says nothing of its size (0).
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const fs::path& cwd, bool outToPipe,
                          unsigned short columns = 0) {
  TerminalRun run;
  int pipeFds[2] = {-1, -1};
  if (outToPipe && ::pipe(pipeFds) != 0) ADD_FAILURE() << "pipe failed";
  int master = -1;
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = columns;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, columns != 0 ? &size : nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  if (pid == 0) {
    if (outToPipe) ::dup2(pipeFds[1], 1);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<std::string> argv = {testing_support::TargetPrograms().tool.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  if (outToPipe) ::close(pipeFds[1]);
  int fds[2] = {master, outToPipe ? pipeFds[0] : -1};
  while (fds[0] >= 0 || fds[1] >= 0) {
    struct pollfd polled[2];
    int n = 0;
    for (int fd : fds)
      if (fd >= 0) polled[n++] = {fd, POLLIN, 0};
    if (::poll(polled, n, 10000) <= 0) break;
    for (int k = 0; k < n; ++k) {
      if (polled[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(polled[k].fd, buffer, sizeof buffer);
      int& fd = polled[k].fd == fds[0] ? fds[0] : fds[1];
      if (got > 0) {
        (fd == master ? run.terminal : run.out).append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {  // EIO: the terminal's last user is gone
        ::close(fd);
        fd = -1;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// What the terminal shows at the end: each row as a terminal draws it
// ("\r" back to the row's start, characters overwrite), trailing blanks and
// empty rows at the end left out.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t row = 0, column = 0;
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
    } else {
      if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
      rows[row][column++] = c;
    }
  }
  for (std::string& r : rows) r.erase(r.find_last_not_of(' ') + 1);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

class ProgressTest : public ToolTest {
 protected:
  void SetUp() override {
    if (!testing_support::TargetPrograms().launcher.empty()) GTEST_SKIP() << "a pseudo-terminal of this host";
    m_installation = gamegen::SampleInstallation(CountsA());
    MakeGame(m_installation);
    const gamegen::Entry& compressed = m_installation.archives[1][1];
    BuildPatch(LAYOUT_FIRST,
               {{1, 1, PATCH_TYPE_ENTRY, Bytes(compressed.size, 1), ""},
                {0, 1, PATCH_TYPE_ENTRY, Bytes(), ""},
                {2, 2, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, 2), ""},
                {3, 3, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, 3), ""}},
               "mod.exe");
  }

  const std::string kRun =
      "Processing patch LINKDATA1-1: Done\nProcessing patch LINKDATA2-2: Done\n"
      "Processing patch LINKDATA3-3: Done\nSuccess!\n";
  gamegen::Installation m_installation;
};

// Standard output and the progress line on one terminal: the line is drawn
// in every phase, and what the terminal shows at the end is exactly the
// command's output, nothing of the line left in it.
TEST_F(ProgressTest, OutputAndProgressShareATerminal) {
  const auto original = Snapshot();
  auto check = RunOnTerminal({"check", "mod.exe"}, game(), false);
  EXPECT_EQ(check.status, 0) << check.terminal;
  std::vector<std::string> expected = Lines(kRun);
  auto summary = Tool({"check", "mod.exe"});
  expected.push_back(Lines(summary.err).at(0));
  EXPECT_EQ(Screen(check.terminal), expected) << check.terminal;
  EXPECT_NE(check.terminal.find("\rchecking: 0/4 entries, "), std::string::npos) << check.terminal;
  EXPECT_NE(check.terminal.find("\rchecking: 4/4 entries, "), std::string::npos) << check.terminal;

  auto apply = RunOnTerminal({"apply", "mod.exe", "--undo", "mod.undo"}, game(), false);
  EXPECT_EQ(apply.status, 0) << apply.terminal;
  expected = Lines(kRun);
  expected.push_back("undo file: " + (game() / "mod.undo").string());
  EXPECT_EQ(Screen(apply.terminal), expected) << apply.terminal;
  // One pass: apply plans its undo file from the records and headers, with
  // no dry run, so its only phase is the run.
  EXPECT_EQ(apply.terminal.find("\rchecking: "), std::string::npos) << apply.terminal;
  for (const char* drawn : {"\rapplying: 0/4 entries, 0 KiB of ", "\rapplying: 4/4 entries, ", " (100%)"})
    EXPECT_NE(apply.terminal.find(drawn), std::string::npos) << drawn << "\n" << apply.terminal;
  // Each line of the run reaches the terminal whole, at the start of a row.
  for (const std::string& line : Lines(kRun))
    EXPECT_NE(apply.terminal.find("\r" + line + "\r\n"), std::string::npos) << line << "\n" << apply.terminal;

  auto undo = RunOnTerminal({"undo", "mod.undo"}, game(), false);
  EXPECT_EQ(undo.status, 0) << undo.terminal;
  EXPECT_EQ(Screen(undo.terminal),
            std::vector<std::string>{
                "restored the installation as it was before mod.exe: LINKDATA1.BIN LINKDATA2.BIN LINKDATA3.BIN "
                "LINKDATA.idx"})
      << undo.terminal;
  EXPECT_NE(undo.terminal.find("\rundoing: 0 KiB of "), std::string::npos) << undo.terminal;
  EXPECT_EQ(Snapshot(), original);
}

// Every piece of the line drawn between two returns, as the terminal got it.
std::vector<std::string> Drawn(const std::string& bytes) {
  std::vector<std::string> pieces(1);
  for (char c : bytes) {
    if (c == '\r' || c == '\n')
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  return pieces;
}

// The line never takes the terminal's last column (a narrow terminal would
// wrap it and scroll with every redraw; 79 where the terminal does not say),
// and the byte total shows 100% only once the last entry is done.
TEST_F(ProgressTest, TheLineFitsTheTerminal) {
  const struct {
    unsigned short columns;
    size_t width;
  } cases[] = {{40, 39}, {0, 79}, {200, 199}};
  for (const auto& c : cases) {
    const auto original = Snapshot();
    auto apply = RunOnTerminal({"apply", "mod.exe", "--undo", "mod.undo"}, game(), true, c.columns);
    EXPECT_EQ(apply.status, 0) << apply.terminal;
    EXPECT_EQ(apply.out, kRun);
    bool drawn = false;
    for (const std::string& piece : Drawn(apply.terminal)) {
      if (piece.rfind("applying:", 0) != 0) continue;
      drawn = true;
      EXPECT_LE(piece.size(), c.width) << c.columns << " columns: " << piece;
      if (piece.find("(100%)") != std::string::npos) {
        EXPECT_NE(piece.find(" 4/4 entries"), std::string::npos) << piece;
      }
    }
    EXPECT_TRUE(drawn) << apply.terminal;
    EXPECT_EQ(Tool({"undo", "mod.undo"}).status, 0);
    ASSERT_TRUE(fs::remove(game() / "mod.undo"));
    EXPECT_EQ(Snapshot(), original) << c.columns;
  }
}

// Standard output to a pipe, standard error on the terminal: the pipe gets
// the run's bytes and nothing else, the terminal only the progress line and
// the closing message.
TEST_F(ProgressTest, OutputToAPipeStaysClean) {
  auto apply = RunOnTerminal({"apply", "mod.exe", "--undo", "mod.undo"}, game(), true);
  EXPECT_EQ(apply.status, 0) << apply.terminal;
  EXPECT_EQ(apply.out, kRun);
  EXPECT_EQ(Screen(apply.terminal), std::vector<std::string>{"undo file: " + (game() / "mod.undo").string()})
      << apply.terminal;
  EXPECT_NE(apply.terminal.find("\rapplying: 4/4 entries, "), std::string::npos) << apply.terminal;

  auto json = RunOnTerminal({"check", "--json", "mod.exe"}, game(), true);
  EXPECT_EQ(json.out.find('\r'), std::string::npos);
  EXPECT_EQ(json.out.rfind("{\"patch\": ", 0), 0u) << json.out;
  EXPECT_TRUE(Screen(json.terminal).empty()) << json.terminal;
}

// Without a terminal there is no progress at all.
TEST_F(ProgressTest, NoProgressWithoutATerminal) {
  const auto original = Snapshot();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "mod.exe"}, std::vector<std::string>{"apply", "mod.exe", "--undo", "m.undo"},
        std::vector<std::string>{"undo", "m.undo"}, std::vector<std::string>{"backup", "mod.exe", "-o", "b.undo"},
        std::vector<std::string>{"conflicts", "mod.exe", "--dir", "."}}) {
    SCOPED_TRACE(args[0]);
    auto result = Tool(args);
    EXPECT_LE(result.status, 1) << result.err;
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << result.err;
    for (const char* phase : {"checking", "applying", "undoing"})
      EXPECT_EQ(result.err.find(phase), std::string::npos) << result.err;
  }
  EXPECT_EQ(Snapshot(), original);
}

}  // namespace
}  // namespace e2e
