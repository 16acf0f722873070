// linkpatch-tool apply, undo and backup with the names and folders a user
// can give them: names near the folder's limit, a folder where every
// default name is taken, files that can't be held, the temporaries of a
// killed run, and folders deeper than the system takes in one path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "patch/payload.h"
#include "tests/e2e/tool_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/deep_folder.h"

namespace e2e {
namespace {

using gamegen::Bytes;

// The undo file an apply named on standard error ("undo file: PATH").
std::string UndoNameIn(const std::string& err) {
  static const std::string kSays = "undo file: ";
  const size_t at = err.rfind(kSays);
  if (at == std::string::npos) return std::string();
  const size_t end = err.find('\n', at);
  const std::string path = err.substr(at + kSays.size(), end - at - kSays.size());
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether text is UTF-8 throughout (no character cut in two).
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string text;
  for (size_t n = 0; n < times; ++n) text += piece;
  return text;
}

// A process id that no process has now: a child's, once it is reaped.
long GonePid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<long>(child);
}

class NamesTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    MakeGame(m_installation);
  }
  static bool Native() { return testing_support::TargetPrograms().launcher.empty(); }

  // A patch of one whole entry and one motion block, named name.
  std::string Mod(const std::string& name) {
    const gamegen::Entry& e = m_installation.archives[1][1];
    BuildPatch(LAYOUT_FIRST,
               {{1, 1, PATCH_TYPE_ENTRY, Bytes(e.compressed ? e.size : e.stored.size(), 7), ""},
                {2, 2, PATCH_TYPE_MOTION, Bytes(0x8400, 8), ""}},
               name);
    return name;
  }
  std::vector<std::string> Partials() const {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(game()))
      if (item.path().filename().string().find(".partial-") != std::string::npos)
        found.push_back(item.path().filename().string());
    return found;
  }

  gamegen::Installation m_installation = gamegen::SampleInstallation(CountsA());
};

// A patch name near the folder's limit of 255 bytes (the 80 CJK characters
// once made apply loop forever): the default undo name keeps the stamp and
// the extension, cuts the patch's name on a character boundary so that it
// and its temporary fit, and undo takes it; a chosen name that fits is
// written (its temporary cut instead), one that doesn't is refused with
// the reason and nothing changed.
TEST_F(NamesTest, NamesNearTheFolderLimit) {
  if (!Native()) GTEST_SKIP() << "the names are POSIX byte names";
  const auto original = Snapshot();
  const struct {
    const char* what;
    std::string stem;  // the patch's name without ".exe"
  } patches[] = {
      {"80 CJK characters", Repeat("\xe6\xbc\xa2", 80)},
      {"219 bytes", std::string(219, 'a')},
      {"234 bytes", std::string(234, 'b')},
      {"a character cut at the limit", std::string(1, 'c') + Repeat("\xf0\x9f\x98\x80", 60)},
  };
  for (const auto& p : patches) {
    SCOPED_TRACE(p.what);
    const std::string patch = Mod(p.stem + ".exe");
    auto apply = Tool({"apply", patch});
    ASSERT_EQ(apply.status, 0) << apply.err;
    const std::string name = UndoNameIn(apply.err);
    ASSERT_TRUE(fs::exists(game() / "linkpatch-mods" / name)) << apply.err;
    EXPECT_LE(name.size() + 23, 255u) << name;
    EXPECT_TRUE(IsUtf8(name)) << name;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(name, match, std::regex("(.*)-[0-9]{8}-[0-9]{6}\\.undo"))) << name;
    EXPECT_EQ(p.stem.compare(0, match[1].length(), match[1].str()), 0) << name;
    EXPECT_TRUE(Partials().empty());
    auto undo = Tool({"undo", "linkpatch-mods/" + name});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_TRUE(Snapshot() == original);
    EXPECT_FALSE(fs::exists(game() / "linkpatch-mods" / name)) << "retired with its mod";
    fs::remove(game() / patch);
  }

  const std::string patch = Mod("mod.exe");
  const struct {
    std::string undo;
    bool fits;
  } chosen[] = {
      {std::string(250, 'u') + ".undo", true},
      {Repeat("\xe6\xbc\xa2", 83) + ".undo", true},
      {std::string(251, 'u') + ".undo", false},
      {Repeat("\xe6\xbc\xa2", 84) + ".undo", false},
  };
  for (const auto& c : chosen) {
    SCOPED_TRACE(std::to_string(c.undo.size()) + " bytes");
    auto apply = Tool({"apply", patch, "--undo", c.undo});
    EXPECT_TRUE(Partials().empty());
    if (!c.fits) {
      EXPECT_EQ(apply.status, 2);
      EXPECT_NE(apply.err.find("its name is too long for its folder (File name too long: " +
                               std::to_string(c.undo.size()) + ", at most 255); nothing was written"),
                std::string::npos)
          << apply.err;
      EXPECT_EQ(apply.out, "");
      EXPECT_TRUE(Snapshot() == original);
      continue;
    }
    ASSERT_EQ(apply.status, 0) << apply.err;
    ASSERT_TRUE(fs::exists(game() / c.undo));
    EXPECT_EQ(Tool({"undo", c.undo}).status, 0);
    EXPECT_TRUE(Snapshot() == original);
  }
}

// Where every default name is taken (the same second, over and over) the
// search ends, with the reason and nothing changed.
TEST_F(NamesTest, TheDefaultNameSearchEnds) {
  const auto original = Snapshot();
  const std::string patch = Mod("m.exe");
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 5; ++t) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&t));
    const std::string base = std::string("linkpatch-mods/m-") + stamp;
    fs::create_directories(game() / "linkpatch-mods");
    Data(base + ".undo", Bytes(1, 'x'));
    for (int n = 2; n <= 100; ++n) Data(base + "-" + std::to_string(n) + ".undo", Bytes(1, 'x'));
  }
  auto apply = Tool({"apply", patch});
  EXPECT_EQ(apply.status, 2);
  EXPECT_NE(apply.err.find("nothing was changed: no free name for the undo file"), std::string::npos) << apply.err;
  EXPECT_NE(apply.err.find("choose one with --undo FILE"), std::string::npos) << apply.err;
  EXPECT_TRUE(Snapshot() == original);
  EXPECT_TRUE(Partials().empty());
}

// backup where the patch run could not open an archive says which and why,
// and writes nothing.
TEST_F(NamesTest, BackupSaysWhichFileCantBeHeld) {
  if (!Native()) GTEST_SKIP() << "a FIFO and flock(2) are POSIX's";
  const std::string patch = Mod("mod.exe");
  const struct {
    const char* what;
    const char* file;
    const char* says;
  } cases[] = {
      {"a FIFO", "LINKDATA2.BIN", "can't hold LINKDATA2.BIN: not a regular file"},
      {"held by another program", "LINKDATA1.BIN", "can't hold LINKDATA1.BIN: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeGame(m_installation);
    std::unique_ptr<testing_support::FileLockHolder> holder;
    if (std::string(c.what) == "a FIFO") {
      fs::remove(game() / c.file);
      ASSERT_EQ(::mkfifo((game() / c.file).c_str(), 0644), 0);
    } else {
      holder.reset(new testing_support::FileLockHolder(game() / c.file));
    }
    auto backup = Tool({"backup", patch, "-o", "mod.undo"});
    EXPECT_EQ(backup.status, 2);
    EXPECT_NE(backup.err.find(c.says), std::string::npos) << backup.err;
    EXPECT_EQ(backup.err.find("would change nothing"), std::string::npos) << backup.err;
    if (holder) {
      EXPECT_NE(backup.err.find("held by another program"), std::string::npos) << backup.err;
    }
    EXPECT_FALSE(fs::exists(game() / "mod.undo"));
    holder.reset();
    fs::remove(game() / c.file);
  }
}

// The temporaries a killed apply or backup leaves ("NAME.undo.partial-PID-N")
// are removed by the next one that writes an undo file there, once their
// process is gone; a live process's, and other kinds of file, stay.
TEST_F(NamesTest, LeftoverTemporariesOfAKilledRunAreRemoved) {
  if (!Native()) GTEST_SKIP() << "process ids are the host's";
  const auto original = Snapshot();
  const std::string patch = Mod("mod.exe");
  const std::string gone = std::to_string(GonePid());
  const std::string alive = std::to_string(::getpid());
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {"mod-20260101-120000.undo.partial-" + gone + "-0", true},
      {"other.undo.partial-" + gone + "-12", true},
      {"mod-20260101-120000.undo.partial-" + alive + "-0", false},
      {"notes.txt.partial-" + gone + "-0", false},
      {"mod.undo.partial-" + gone + "-x", false},
      {"mod.undo.partial-" + gone, false},
  };
  for (const auto& f : files) Data(f.name, Bytes(3, 'p'));
  for (const char* command : {"apply", "backup"}) {
    SCOPED_TRACE(command);
    auto run = std::string(command) == "apply" ? Tool({"apply", patch, "--undo", "a.undo"})
                                               : Tool({"backup", patch, "-o", "b.undo"});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const auto& f : files) {
      EXPECT_EQ(fs::exists(game() / f.name), !f.removed) << f.name;
      const bool said = run.err.find("removed " + f.name + ", a temporary file left by an earlier run") !=
                        std::string::npos;
      EXPECT_EQ(said, f.removed && std::string(command) == "apply") << run.err;
    }
  }
  fs::remove(game() / "b.undo");  // the backup of the applied installation
  EXPECT_EQ(Tool({"undo", "a.undo"}).status, 0);
  EXPECT_TRUE(Snapshot() == original);
}

int g_deepFolder = -1;
void EnterDeepFolder() {
  if (::fchdir(g_deepFolder) != 0) ::_exit(126);
}

// In a folder whose path is longer than the system takes in one call, every
// command works as in a short one: from inside it, and given it as DIR.
TEST_F(NamesTest, FoldersDeeperThanAPath) {
  if (!Native()) GTEST_SKIP() << "a POSIX host's deep folder";
  const auto original = Snapshot();
  Mod("mod.exe");
  testing_support::DeepFolder deep(game(), 4838);
  ASSERT_GT(deep.path().size(), 4096u);
  std::vector<std::string> names = GameFiles();
  names.push_back("mod.exe");
  for (const std::string& name : names) deep.MoveIn(game() / name, name);
  g_deepFolder = deep.fd();
  auto inside = [](const std::vector<std::string>& args) {
    testing_support::ProcessOptions options;
    options.beforeExec = EnterDeepFolder;
    auto result = testing_support::RunProcess(
        testing_support::TargetCommand(testing_support::TargetPrograms().tool, args), options);
    return result;
  };

  auto apply = inside({"apply", "mod.exe"});
  EXPECT_EQ(apply.status, 0) << apply.err;
  const std::string undoName = UndoNameIn(apply.err);
  EXPECT_FALSE(undoName.empty()) << apply.err;
  auto listed = inside({"installed"});
  EXPECT_NE(listed.out.find(undoName + "  "), std::string::npos) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("can be uninstalled now"), std::string::npos) << listed.out << listed.err;
  auto listedFromOutside = Tool({"installed", deep.path()});
  EXPECT_NE(listedFromOutside.out.find("can be uninstalled now"), std::string::npos)
      << listedFromOutside.out << listedFromOutside.err;
  auto check = inside({"check", "mod.exe"});
  EXPECT_LE(check.status, 1) << check.err;
  EXPECT_NE(check.out.find("Processing patch LINKDATA1-1: "), std::string::npos) << check.out << check.err;
  auto checkFromOutside = Tool({"check", deep.path() + "/mod.exe", deep.path()});
  EXPECT_EQ(checkFromOutside.err.find("can't enter"), std::string::npos) << checkFromOutside.err;
  EXPECT_EQ(checkFromOutside.out, check.out);
  auto undo = inside({"undo", "linkpatch-mods/" + undoName});
  EXPECT_EQ(undo.status, 0) << undo.err;
  auto backup = inside({"backup", "mod.exe", "-o", "mod.undo"});
  EXPECT_EQ(backup.status, 0) << backup.err;
  auto taken = inside({"backup", "mod.exe", "-o", "mod.undo"});
  EXPECT_EQ(taken.status, 2);
  EXPECT_NE(taken.err.find("a file of that name exists"), std::string::npos) << taken.err;
  auto applyFromOutside =
      Tool({"apply", deep.path() + "/mod.exe", "--dir", deep.path(), "--undo", deep.path() + "/again.undo"});
  EXPECT_EQ(applyFromOutside.status, 0) << applyFromOutside.err;
  auto undoFromOutside = Tool({"undo", deep.path() + "/again.undo", "--dir", deep.path()});
  EXPECT_EQ(undoFromOutside.status, 0) << undoFromOutside.err;

  for (const std::string& name : names) deep.MoveOut(name, game() / name);
  for (const std::string& name : {std::string("mod.undo"), std::string("again.undo")}) deep.MoveOut(name, game() / name);
  deep.MoveOut("linkpatch-mods", game() / "linkpatch-mods");  // the journal retired with its mod, the ledger
  EXPECT_FALSE(fs::exists(game() / "linkpatch-mods" / undoName));
  EXPECT_TRUE(Snapshot() == original);
  EXPECT_TRUE(Partials().empty());
}

}  // namespace
}  // namespace e2e
