// linkpatch-tool's command line: one grammar for every command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/e2e/tool_fixture.h"
#include "tests/support/child_process.h"

namespace e2e {
namespace {

using gamegen::Bytes;

// Runs the tool as a child process in the fixture's game folder and judges it by exit status,
// standard output and standard error. The tests on help and on mistyped or misused arguments
// mostly walk tables of argument lists with the text each must produce. The later ones build
// installations and patches on disk first, then look at the files as well as the messages. Refused
// command lines and failed file operations are both expected to end with status 2. Relative paths
// in the arguments resolve against the game folder, which is why the tests create their files
// under it.
TEST_F(ToolTest, VersionAndTopLevelHelp) {
  auto version = Tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("linkpatch-tool ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;

  auto help = Tool({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"build", "sample", "show", "index", "check", "apply", "undo", "backup", "conflicts"})
    EXPECT_NE(help.out.find("\n  " + std::string(command) + " "), std::string::npos) << command;
  // Running with no arguments counts as a usage error: the same text as --help, byte for byte, but
  // on standard error and with status 2.
  auto none = Tool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, help.out);
  EXPECT_EQ(Tool({"help", "check"}).out, Tool({"check", "--help"}).out);
}

// Every command's --help names every option the command takes.
TEST_F(ToolTest, EveryOptionIsInItsCommandsHelp) {
  // Each option string is searched for after a newline and two spaces, so it must begin its own
  // help line; a mention inside a sentence does not count. An entry may be just the start of that
  // line, as "--counts A|B=" is.
  const struct {
    const char* command;
    std::vector<std::string> options;
  } cases[] = {
      {"build", {"-o, --output OUTPUT", "--stub STUB", "--layout", "--counts A|B=", "--counts-from DIR", "--json"}},
      {"extract", {"-o, --output OUT", "--motion", "--dir DIR", "--json"}},
      {"diff", {"-o, --output PATCH", "--layout", "--json"}},
      {"sample", {"--dir DIR", "--layout", "--counts", "--data DATADIR"}},
      {"show", {"--json"}},
      {"index", {"--dir DIR"}},
      {"check", {"--dir DIR"}},
      {"apply", {"--dir DIR", "--undo FILE"}},
      {"undo", {"--dir DIR", "--force"}},
      {"backup", {"--dir DIR", "-o, --output FILE"}},
      {"conflicts", {"--dir DIR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    for (const char* help : {"--help", "-h"}) {
      auto result = Tool({c.command, help});
      EXPECT_EQ(result.status, 0);
      // rfind with position 0 can match only at the start, so the usage line has to be the first
      // thing printed.
      EXPECT_EQ(result.out.rfind("usage: linkpatch-tool " + std::string(c.command) + " ", 0), 0u) << result.out;
      EXPECT_NE(result.out.find("-h, --help"), std::string::npos);
      for (const std::string& option : c.options)
        EXPECT_NE(result.out.find("\n  " + option), std::string::npos) << option << "\n" << result.out;
    }
  }
}

TEST_F(ToolTest, MistypedNamesGetADidYouMean) {
  // Near misses are answered with a suggestion, while names close to nothing, such as
  // "frobnicate", are pointed to the help instead. An option written as "--ouptut=x.exe" is
  // reported without its value.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"chek", "patch.exe"}, "unknown command 'chek'; did you mean 'check'?"},
      {{"shwo"}, "unknown command 'shwo'; did you mean 'show'?"},
      {{"frobnicate"}, "unknown command 'frobnicate' (see 'linkpatch-tool --help')"},
      {{"index", "--dri", "."}, "unknown option '--dri' for index; did you mean '--dir'?"},
      {{"show", "--jsno", "patch.exe"}, "unknown option '--jsno' for show; did you mean '--json'?"},
      {{"build", "--ouptut=x.exe"}, "unknown option '--ouptut' for build; did you mean '--output'?"},
      {{"apply", "--verbose", "patch.exe"}, "unknown option '--verbose' for apply (see 'linkpatch-tool apply --help')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto result = Tool(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Only the start of the message is compared, so text after the expected part does not fail the
    // case.
    EXPECT_EQ(result.err.rfind("linkpatch-tool: " + c.message, 0), 0u) << result.err;
  }
}

TEST_F(ToolTest, UsageErrorsNameTheCommandsHelp) {
  // The cases cover too few and too many operands, a missing value, a value given to a flag, and
  // the same thing given twice. In the last case the installation comes once as an operand and
  // once through --dir, which must clash even though both name the same folder.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"apply"}, "too few arguments: linkpatch-tool apply PATCH"},
      {{"apply", "a.exe", "b.exe"}, "too many arguments: linkpatch-tool apply PATCH"},
      {{"check", "patch.exe", "--dir"}, "--dir needs a value (DIR)"},
      {{"show", "--json=yes", "patch.exe"}, "--json takes no value"},
      {{"apply", "patch.exe", "--undo", "a.undo", "--undo", "b.undo"}, "--undo is given twice"},
      {{"check", "patch.exe", "game", "--dir", "game"}, "the installation is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = Tool(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("linkpatch-tool: " + c.message, 0), 0u) << result.err;
    EXPECT_NE(result.err.find("(see 'linkpatch-tool " + c.args[0] + " --help')"), std::string::npos) << result.err;
  }
}

// "--opt VALUE", "--opt=VALUE", the older positional DIR, and "--" before an
// operand that starts with a dash all say the same.
TEST_F(ToolTest, OneGrammarForValuesAndOperands) {
  fs::create_directory(game() / "game");
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(game() / "game", gamegen::SampleInstallation(CountsA()), &error));
  // The listing from the "--dir game" spelling is the reference that the other three spellings
  // must reproduce exactly.
  const auto index = Tool({"index", "--dir", "game"});
  ASSERT_EQ(index.status, 0) << index.err;
  EXPECT_EQ(Tool({"index", "--dir=game"}).out, index.out);
  EXPECT_EQ(Tool({"index", "game"}).out, index.out);
  EXPECT_EQ(Tool({"index", "--", "game"}).out, index.out);

  // The replacement data is exactly as long as entry 0 of archive 0, and the expected ending for
  // it is "Done".
  BuildPatch(LAYOUT_FIRST, {{0, 0, PATCH_TYPE_ENTRY, Bytes(gamegen::SampleInstallation(CountsA()).archives[0][0].size, 1), ""}},
             "-dash.exe");
  const auto check = Tool({"check", "--", "-dash.exe", "game"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "Processing patch LINKDATA0-0: Done\nSuccess!\n");
  EXPECT_EQ(Tool({"check", "--dir=game", "--", "-dash.exe"}).out, check.out);
  EXPECT_EQ(Tool({"check", "-dash.exe", "game"}).status, 2) << "an operand with a dash needs --";

  const std::string data = Data("data.bin", Bytes(10, 1));
  // The two commands differ only in how they spell their options and in the output name, so the
  // patches they build must be identical byte for byte.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"build", "--output=out1.exe", "--layout=second", "0:0:entry:" + data},
        std::vector<std::string>{"build", "-o", "out2.exe", "--layout", "second", "0:0:entry:" + data}}) {
    auto built = Tool(args);
    EXPECT_EQ(built.status, 0) << built.err;
  }
  EXPECT_EQ(testing_support::ReadBytes(game() / "out1.exe"), testing_support::ReadBytes(game() / "out2.exe"));
  // The layout asked for as "second" is shown as variant 1, so the shown number counts from zero.
  EXPECT_NE(Tool({"show", "out1.exe"}).out.find("layout variant 1 (second layout)"), std::string::npos);
}

// Every failure names the file and the file layer's reason. The reasons are
// the system's texts: exact for the native build, present for Windows.
TEST_F(ToolTest, FailuresNameTheFileAndTheReason) {
  // An empty launcher means the tool runs directly on this system, so its reasons can be compared
  // with strerror here.
  const bool native = testing_support::TargetPrograms().launcher.empty();
  MakeGame(gamegen::SampleInstallation(CountsA()));
  // An error of 0 stands for a reason that is not pinned down: the message must then only carry
  // some text after the prefix. The size check asks for more than one character there, so a bare
  // newline is not enough.
  auto expectReason = [&](const testing_support::ProcessResult& result, const std::string& file, int error) {
    EXPECT_EQ(result.status, 2);
    const std::string prefix = "linkpatch-tool: " + file + ": can't be opened: ";
    EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    EXPECT_GT(result.err.size(), prefix.size() + 1) << result.err;
    if (native && error != 0) {
      EXPECT_EQ(result.err, prefix + std::strerror(error) + "\n");
    }
  };
  {
    SCOPED_TRACE("a missing patch and data file");
    expectReason(Tool({"show", "missing.exe"}), "missing.exe", ENOENT);
    expectReason(Tool({"build", "-o", "out.exe", "0:0:entry:missing.bin"}), "missing.bin", ENOENT);
    // The data file could not be read, so no output patch may be left behind.
    EXPECT_FALSE(fs::exists(game() / "out.exe"));
  }
  {
    SCOPED_TRACE("a directory where the index should be");
    // The index is moved aside and not deleted, because the blocks below share this installation
    // and need it back. The directory has to be removed before the rename, which cannot replace a
    // directory with a file.
    fs::rename(game() / "LINKDATA.idx", game() / "index.keep");
    fs::create_directory(game() / "LINKDATA.idx");
    expectReason(Tool({"index"}), "LINKDATA.idx", 0);
    fs::remove(game() / "LINKDATA.idx");
    fs::rename(game() / "index.keep", game() / "LINKDATA.idx");
  }
  // Root can read a file whatever its permission bits say, so the refusal would not happen there.
  if (native && ::geteuid() != 0) {
    SCOPED_TRACE("an archive without read permission");
    fs::permissions(game() / "LINKDATA3.BIN", fs::perms::none);
    expectReason(Tool({"index"}), "LINKDATA3.BIN", EACCES);
    // Access is given back so that the blocks below meet only the failure they set up themselves.
    fs::permissions(game() / "LINKDATA3.BIN", fs::perms::owner_read | fs::perms::owner_write);
  }
  if (native) {
    SCOPED_TRACE("an index held by another program");
    // The holder has to stay in scope while the tool runs. The message is compared whole and not
    // through expectReason, which would reject the text that follows the system's reason.
    testing_support::FileLockHolder holder(game() / "LINKDATA.idx");
    auto index = Tool({"index"});
    EXPECT_EQ(index.status, 2);
    EXPECT_EQ(index.err, "linkpatch-tool: LINKDATA.idx: can't be opened: " + std::string(std::strerror(EWOULDBLOCK)) +
                             " (held by another program)\n");
  }
  {
    SCOPED_TRACE("a missing archive");
    // The archive is not put back, so this block has to stay last.
    fs::remove(game() / "LINKDATA2.BIN");
    expectReason(Tool({"index"}), "LINKDATA2.BIN", ENOENT);
  }
}

// sample writes only new files: a folder that holds a game file, or a data
// folder that holds a data file, is refused before anything is written.
TEST_F(ToolTest, SampleNeverWritesOverAFile) {
  // Each round starts with both folders gone and then creates just the one file and its parent
  // folder, so one round tests the game folder and the other the data folder.
  for (const char* existing : {"game/LINKDATA.idx", "data/motion-a3-p3.bin"}) {
    SCOPED_TRACE(existing);
    fs::remove_all(game() / "game");
    fs::remove_all(game() / "data");
    fs::create_directories((game() / existing).parent_path());
    testing_support::WriteBytes(game() / existing, Bytes(5, 7));
    // Counts that give every data file its entry (the refusal is of the
    // last file sample would write).
    auto result = Tool({"sample", "game", "--data", "data", "--counts", "16,12,10,8,6"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("already: sample writes only new files"), std::string::npos) << result.err;
    EXPECT_EQ(testing_support::ReadBytes(game() / existing), Bytes(5, 7));
    size_t files = 0;
    // One of the two folders may not exist, and a directory_iterator on a missing folder throws,
    // hence the test before counting.
    for (const char* folder : {"game", "data"})
      if (fs::exists(game() / folder)) files += std::distance(fs::directory_iterator(game() / folder), {});
    EXPECT_EQ(files, 1u) << "nothing but the file that was there";
  }
  // With both folders gone the same command succeeds, which shows that the refusals above came
  // from the existing file and not from the arguments.
  fs::remove_all(game() / "game");
  fs::remove_all(game() / "data");
  EXPECT_EQ(Tool({"sample", "game", "--data", "data", "--counts", "16,12,10,8,6"}).status, 0);
}

// Counts too small for a data file's entry: the installation and the other
// data files are written, the one without its entry is named and left out;
// a count of zero is refused with nothing written.
TEST_F(ToolTest, SampleLeavesOutTheDataOfEntriesTheCountsLackAndSaysSo) {
  // The fourth count gives LINKDATA3.BIN entries 0 to 2, so the data file for position 3 has no
  // entry, while the other three files still have theirs. Leaving one out does not change the
  // status.
  auto result = Tool({"sample", "game", "--data", "data", "--counts", "5,4,6,3,7"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("not written, for want of the entry: motion-a3-p3.bin (LINKDATA3.BIN holds 3 entries)\n"),
            std::string::npos)
      << result.out;
  for (const char* file : {"entry-a0-p0.bin", "entry-a1-p1.bin", "motion-a2-p2.bin"})
    EXPECT_TRUE(fs::exists(game() / "data" / file)) << file;
  EXPECT_FALSE(fs::exists(game() / "data" / "motion-a3-p3.bin"));

  // With one entry in each archive only position 0 exists, so several files are left out; they are
  // named in one list, and the count reads "1 entry" in the singular.
  auto one = Tool({"sample", "small", "--data", "small-data", "--counts", "1,1,1,1,1"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("entry-a1-p1.bin (LINKDATA1.BIN holds 1 entry), motion-a2-p2.bin"), std::string::npos)
      << one.out;
  EXPECT_TRUE(fs::exists(game() / "small-data" / "entry-a0-p0.bin"));

  // The zero belongs to the second archive. LINKDATA0.BIN has a valid count of 1 and must still be
  // absent, so the counts have to be checked before the first file is written.
  auto none = Tool({"sample", "empty", "--counts", "1,0,1,1,1"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("at least one entry"), std::string::npos) << none.err;
  EXPECT_FALSE(fs::exists(game() / "empty" / "LINKDATA0.BIN"));
}

}  // namespace
}  // namespace e2e
