// linkpatch-tool apply, undo, backup and conflicts, run as processes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>
#include <set>
#include <tuple>

#include "patch/payload.h"
#include "base/coding.h"
#include "archive/motion.h"
#include "tests/e2e/generated_cases.h"
#include "tests/e2e/tool_fixture.h"
#include "testdata/random.h"
#include "journal/undo_format.h"
#include "manager/mods.h"
#include "manager/plan.h"
#include "platform/sha256.h"

namespace e2e {
namespace {

using gamegen::Bytes;
using testing_support::TempDir;

const std::string kPrompt = "Press Any Key...";

std::string WithoutPrompt(std::string out) {
  if (out.size() >= kPrompt.size() && out.compare(out.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0)
    out.resize(out.size() - kPrompt.size());
  return out;
}

// The status apply promises for a run that printed out.
int ExpectedApplyStatus(const std::string& out) {
  if (out.find("Success!\n") == std::string::npos) return 2;
  std::set<std::string> endings = Endings(out);
  endings.erase("Success!");
  return endings.empty() || (endings.size() == 1 && *endings.begin() == "Done") ? 0 : 1;
}

class ApplyTest : public ToolTest {
 protected:
  // The game files of another folder.
  static std::vector<Bytes> SnapshotOf(const fs::path& dir) {
    std::vector<Bytes> files;
    for (const std::string& name : GameFiles())
      files.push_back(fs::exists(dir / name) ? testing_support::ReadBytes(dir / name) : Bytes());
    return files;
  }

  // A patch of entries built on the target stub, with the given name.
  std::string Patch(const std::string& name, const std::vector<tool::BuildEntry>& entries,
                    uint32_t layout = LAYOUT_FIRST) {
    BuildPatch(layout, entries, name);
    return name;
  }

  static tool::BuildEntry Whole(const gamegen::Installation& installation, uint32_t k, uint32_t p, uint8_t fill) {
    const gamegen::Entry& e = installation.archives[k][p];
    return {k, p, PATCH_TYPE_ENTRY, Bytes(e.compressed ? e.size : e.stored.size(), fill), ""};
  }
  static tool::BuildEntry Motion(uint32_t k, uint32_t p, uint8_t fill) {
    return {k, p, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, fill), ""};
  }
};

// On generated cases: apply prints what the patcher prints and changes the
// files as the patcher does; undo then puts every file back.
TEST_F(ApplyTest, ApplyIsThePatchRunAndUndoRestoresIt) {
  TempDir twin;
  for (uint32_t seed = 1000; seed < 1048; ++seed) {
    SCOPED_TRACE("case " + std::to_string(seed));
    fs::remove(twin / "u.undo");
    GeneratedCase generated = CaseGenerator(Stub(), seed).Make(seed % SCENARIO_COUNT);
    WriteGeneratedGame(game(), generated);
    WriteGeneratedGame(twin.path(), generated);
    const fs::path patch = WritePatch(generated.patch);
    testing_support::WriteBytes(twin / "patch.exe", generated.patch);
    const std::vector<Bytes> original = Snapshot();

    const std::string ran = WithoutPrompt(Run(patch).out);
    testing_support::ProcessOptions options;
    options.cwd = twin.path();
    auto apply = testing_support::RunProcess(testing_support::TargetCommand(testing_support::TargetPrograms().tool,
                                                                            {"apply", "patch.exe", "--undo", "u.undo"}),
                                             options);
    EXPECT_EQ(testing_support::Normalized(apply.out), ran) << apply.err;
    EXPECT_EQ(apply.status, ExpectedApplyStatus(ran)) << apply.err;
    EXPECT_EQ(apply.err.find("applying:"), std::string::npos) << "progress on a stderr that is no terminal";
    ASSERT_EQ(SnapshotOf(twin.path()), Snapshot()) << "apply changed the files otherwise than the patcher";
    if (!fs::exists(twin / "u.undo")) {
      EXPECT_EQ(Snapshot(), original) << "no undo file, but the files changed";
      continue;
    }
    auto undo = testing_support::RunProcess(
        testing_support::TargetCommand(testing_support::TargetPrograms().tool, {"undo", "u.undo"}), options);
    EXPECT_EQ(undo.status, 0) << undo.err;
    ASSERT_EQ(SnapshotOf(twin.path()), original);
  }
}

TEST_F(ApplyTest, UndoRefusesAChangedInstallation) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  const std::string patch =
      Patch("mod.exe", {Whole(installation, 0, 4, 1), Whole(installation, 1, 1, 2), Motion(3, 3, 3)});
  struct Case {
    const char* name;
    void (*change)(const fs::path& dir);
  } cases[] = {
      {"a patched byte changed",
       [](const fs::path& dir) {
         Bytes a0 = testing_support::ReadBytes(dir / "LINKDATA0.BIN");
         const size_t at = gamegen::LayOut(gamegen::SampleInstallation(CountsA()))[4].offset + 10;
         a0[at] ^= 0xFF;
         testing_support::WriteBytes(dir / "LINKDATA0.BIN", a0);
       }},
      {"an archive grew",
       [](const fs::path& dir) {
         Bytes a3 = testing_support::ReadBytes(dir / "LINKDATA3.BIN");
         a3.resize(a3.size() + 2048);
         testing_support::WriteBytes(dir / "LINKDATA3.BIN", a3);
       }},
      {"a rewritten record changed",
       [](const fs::path& dir) {
         Bytes index = testing_support::ReadBytes(dir / "LINKDATA.idx");
         index[(CountsA()[0] + 1) * 32 + 8] ^= 1;
         testing_support::WriteBytes(dir / "LINKDATA.idx", index);
       }},
      {"an archive is gone", [](const fs::path& dir) { fs::remove(dir / "LINKDATA4.BIN"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeGame(installation);
    const auto original = Snapshot();
    fs::remove(game() / "mod.undo");  // apply never writes over a file
    auto apply = Tool({"apply", patch, "--undo", "mod.undo"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    c.change(game());
    const auto changed = Snapshot();
    auto undo = Tool({"undo", "mod.undo"});
    EXPECT_EQ(undo.status, 1);
    EXPECT_EQ(undo.err.rfind("linkpatch-tool: undo refused", 0), 0u) << undo.err;
    EXPECT_EQ(Snapshot(), changed);
    EXPECT_NE(Snapshot(), original);
  }
}

TEST_F(ApplyTest, UndoRefusesADamagedUndoFile) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  ASSERT_EQ(Tool({"apply", Patch("mod.exe", {Whole(installation, 1, 1, 9)}), "--undo", "mod.undo"}).status, 0);
  const Bytes undo = testing_support::ReadBytes(game() / "mod.undo");
  const auto applied = Snapshot();
  for (size_t at : {size_t(0), size_t(12), undo.size() / 2, undo.size() - 1}) {
    Bytes damaged = undo;
    damaged[at] ^= 0x01;
    testing_support::WriteBytes(game() / "bad.undo", damaged);
    auto result = Tool({"undo", "bad.undo"});
    EXPECT_EQ(result.status, 2) << at;
    EXPECT_EQ(Snapshot(), applied);
  }
  testing_support::WriteBytes(game() / "bad.undo", Bytes(undo.begin(), undo.begin() + undo.size() / 2));
  EXPECT_EQ(Tool({"undo", "bad.undo"}).status, 2);
}

// Undo files edited beside the archives, their checksum right: one whose
// write lies past its range (the decoder refuses it) and one that gives an
// archive the apply never touched 4096 bytes before it (the check of the
// whole journal refuses it). undo refuses both, forced or not, with every
// game file as it was; installed lists the first as damaged and the second
// as one that can't be undone.
TEST_F(ApplyTest, UndoAndInstalledSurviveEditedUndoFiles) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  ASSERT_EQ(Tool({"apply", Patch("mod.exe", {Whole(installation, 0, 4, 9)}), "--undo", "mod.undo"}).status, 0);
  tool::UndoData undo;
  std::string error;
  ASSERT_TRUE(tool::DecodeUndo(testing_support::ReadBytes(game() / "mod.undo"), &undo, &error)) << error;
  ASSERT_EQ(undo.archives[0].ranges.size(), 1u);
  ASSERT_TRUE(undo.archives[3].ranges.empty());
  tool::UndoData wrapped = undo;
  tool::UndoRange& range = wrapped.archives[0].ranges[0];
  range.writes[0].offset = range.offset + range.original.size() + 100;
  testing_support::WriteBytes(game() / "wrapped.undo", tool::EncodeUndo(wrapped));
  tool::UndoData cut = undo;
  cut.archives[3].originalLength = cut.archives[3].longestLength = 4096;
  testing_support::WriteBytes(game() / "cut.undo", tool::EncodeUndo(cut));
  const auto applied = Snapshot();

  for (const char* force : {"", "--force"}) {
    std::vector<std::string> args = {"undo", "wrapped.undo"};
    if (*force != 0) args.push_back(force);
    auto refused = Tool(args);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("write outside its range"), std::string::npos) << refused.err;
    args[1] = "cut.undo";
    refused = Tool(args);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("LINKDATA3.BIN"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused.err;
    EXPECT_EQ(Snapshot(), applied);
  }
  auto listed = Tool({"installed"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("wrapped.undo  damaged"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("write outside its range"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("cut.undo"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("can't be undone now"), std::string::npos) << listed.out;
  EXPECT_EQ(Snapshot(), applied);
}

// Two mods writing the same entry (the second over the first's expanded
// copy): the second is refused over the first unless --overwrite is given;
// then they come out newest first, and oldest first is refused.
TEST_F(ApplyTest, TwoPatchesUndoneNewestFirst) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const auto original = Snapshot();
  const std::string first =
      Patch("first.exe", {Whole(installation, 1, 1, 1), Motion(3, 3, 1), Whole(installation, 0, 4, 1)});
  const std::string second =
      Patch("second.exe", {Whole(installation, 1, 1, 2), Whole(installation, 2, 5, 2), Motion(4, 2, 2)});
  ASSERT_EQ(Tool({"apply", first, "--undo", "first.undo"}).status, 0);
  const auto afterFirst = Snapshot();
  auto over = Tool({"apply", second, "--undo", "second.undo"});
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find("would overwrite installed mods:\n  #1 first.exe: LINKDATA1-1\n"), std::string::npos)
      << over.err;
  EXPECT_EQ(Snapshot(), afterFirst);
  EXPECT_FALSE(fs::exists(game() / "second.undo"));
  ASSERT_EQ(Tool({"apply", second, "--undo", "second.undo", "--overwrite"}).status, 0);
  const auto afterBoth = Snapshot();

  // The second writes into the copy the first appended (entry 1-1).
  auto wrongOrder = Tool({"undo", "first.undo"});
  EXPECT_EQ(wrongOrder.status, 1);
  EXPECT_NE(wrongOrder.err.find("#2 second.exe, installed after it, changed the same bytes"), std::string::npos)
      << wrongOrder.err;
  auto listed = Tool({"installed"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_LT(listed.out.find("mod #1 first.exe"), listed.out.find("mod #2 second.exe")) << listed.out;
  EXPECT_NE(listed.out.find("can't be uninstalled now: #2 second.exe"), std::string::npos) << listed.out;
  EXPECT_EQ(Snapshot(), afterBoth);
  ASSERT_EQ(Tool({"undo", "second.undo"}).status, 0);
  EXPECT_EQ(Snapshot(), afterFirst);
  ASSERT_EQ(Tool({"undo", "first.undo"}).status, 0);
  EXPECT_EQ(Snapshot(), original);
}

// backup writes the undo file of the patcher's own run.
TEST_F(ApplyTest, BackupThenPatcherThenUndo) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const auto original = Snapshot();
  const std::string patch =
      Patch("mod.exe", {Whole(installation, 0, 5, 1), Motion(2, 3, 2), Whole(installation, 0, 5, 3)});
  auto backup = Tool({"backup", patch, "-o", "mod.undo"});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(Snapshot(), original);
  EXPECT_EQ(Run(game() / patch).out,
            "Processing patch LINKDATA0-5: Done\nProcessing patch LINKDATA2-3: Done\n"
            "Processing patch LINKDATA0-5: Done\nSuccess!\nPress Any Key...");
  ASSERT_EQ(Tool({"undo", "mod.undo"}).status, 0);
  EXPECT_EQ(Snapshot(), original);
}

TEST_F(ApplyTest, ApplyThatCannotRunChangesNothing) {
  uint32_t counts[5] = {CountsA()[0] + 1, CountsA()[1], CountsA()[2], CountsA()[3], CountsA()[4]};
  const gamegen::Installation installation = gamegen::SampleInstallation(counts);
  MakeGame(installation);
  const auto original = Snapshot();
  auto apply = Tool({"apply", Patch("mod.exe", {Whole(installation, 1, 1, 1)}), "--undo", "mod.undo"});
  EXPECT_EQ(apply.status, 2);
  EXPECT_EQ(apply.out, "Invalid LINKDATA0.BIN\n");
  EXPECT_FALSE(fs::exists(game() / "mod.undo"));
  EXPECT_EQ(Snapshot(), original);
  EXPECT_EQ(Tool({"apply"}).status, 2);
  EXPECT_EQ(Tool({"apply", "--help"}).status, 0);
  EXPECT_EQ(Tool({"undo", "--help"}).status, 0);
  EXPECT_EQ(Tool({"backup", "mod.exe"}).status, 2);
}

// No command writes over a file: a chosen undo file, backup output, sample
// folder or build output that exists is refused (exit 2, a message saying
// so) and nothing changes; a game file's name is refused whatever it holds.
TEST_F(ApplyTest, NoCommandWritesOverAFile) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const std::string patch = Patch("mod.exe", {Whole(installation, 1, 1, 1)});
  Data("taken.undo", Bytes(10, 'x'));
  fs::create_directory(game() / "folder");
  fs::create_directory(game() / "other");
  const auto original = Snapshot();
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"apply", patch, "--undo", "taken.undo"}, "a file of that name exists"},
      {{"apply", patch, "--undo", "LINKDATA0.BIN"}, "the name of a game file"},
      {{"apply", patch, "--undo", "linkdata.IDX"}, "the name of a game file"},
      {{"apply", patch, "--undo", "folder"}, "a folder of that name exists"},
      {{"apply", patch, "--undo", "../" + game().filename().string() + "/LINKDATA2.BIN"}, "game file"},
      {{"backup", patch, "-o", "LINKDATA3.BIN"}, "the name of a game file"},
      {{"backup", patch, "-o", "taken.undo"}, "a file of that name exists"},
      {{"sample", ".", "--counts", CountsArgument("A", CountsA()).substr(2)}, "holds LINKDATA"},
      {{"build", "-o", "taken.undo", "0:0:entry:taken.undo"}, "a file of that name exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto result = Tool(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing was written"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(Snapshot(), original);
    EXPECT_EQ(testing_support::ReadBytes(game() / "taken.undo"), Bytes(10, 'x'));
  }
  // A hard link to a game file under another name is that game file.
  std::error_code ec;
  fs::create_hard_link(game() / "LINKDATA1.BIN", game() / "other" / "copy.undo", ec);
  if (!ec) {
    auto linked = Tool({"backup", patch, "-o", "other/copy.undo"});
    EXPECT_EQ(linked.status, 2);
    EXPECT_NE(linked.err.find("game file LINKDATA1.BIN"), std::string::npos) << linked.err;
    EXPECT_EQ(Snapshot(), original);
  }
  // The same undo name twice: the second apply is refused and the first
  // apply's originals stay.
  ASSERT_EQ(Tool({"apply", patch, "--undo", "mod.undo"}).status, 0);
  const Bytes first = testing_support::ReadBytes(game() / "mod.undo");
  const auto applied = Snapshot();
  EXPECT_EQ(Tool({"apply", patch, "--undo", "mod.undo"}).status, 2);
  EXPECT_EQ(testing_support::ReadBytes(game() / "mod.undo"), first);
  EXPECT_EQ(Snapshot(), applied);
  EXPECT_EQ(Tool({"undo", "mod.undo"}).status, 0);
  EXPECT_EQ(Snapshot(), original);
  // Nothing half-written is left behind.
  for (const auto& item : fs::directory_iterator(game()))
    EXPECT_EQ(item.path().filename().string().find(".partial"), std::string::npos) << item.path();
}

// A folder where a file belongs gets a message, not a crash.
TEST_F(ApplyTest, AFolderForAFileIsNamedAsOne) {
  MakeGame(gamegen::SampleInstallation(CountsA()));
  fs::create_directory(game() / "folder");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"undo", "folder"}, {"build", "-o", "new.exe", "0:0:entry:folder"}}) {
    auto result = Tool(args);
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_NE(result.err.find("folder: is a folder, not a file"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(game() / "new.exe"));
  }
}

// Two patches of one name (from two folders) applied in a row (within one
// second, normally): the second default undo name gets a number rather than
// meet the first file, and both undo files take their apply out again. The
// same patch once more is installed already: nothing is written.
TEST_F(ApplyTest, DefaultUndoNamesNeverCollide) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const auto original = Snapshot();
  std::vector<std::string> names;
  for (int n = 0; n < 2; ++n) {
    const std::string folder = n == 0 ? "a" : "b";
    fs::create_directory(game() / folder);
    Patch("m.exe", {Whole(installation, 0, 4 + n, 1)});
    fs::rename(game() / "m.exe", game() / folder / "m.exe");
    auto apply = Tool({"apply", folder + "/m.exe"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    const size_t at = apply.err.find_last_of("/\\");  // the Windows build's paths end in a backslash
    ASSERT_NE(at, std::string::npos) << apply.err;
    names.push_back("linkpatch-mods/" + apply.err.substr(at + 1, apply.err.size() - at - 2));
  }
  ASSERT_NE(names[0], names[1]);
  EXPECT_TRUE(fs::exists(game() / names[0]));
  const auto both = Snapshot();
  auto again = Tool({"apply", "a/m.exe"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("m.exe is installed already: nothing written"), std::string::npos) << again.err;
  size_t journals = 0;
  for (const auto& item : fs::directory_iterator(game() / "linkpatch-mods")) journals += item.path().extension() == ".undo";
  EXPECT_EQ(journals, 2u);
  EXPECT_EQ(Snapshot(), both);
  EXPECT_EQ(Tool({"undo", names[1]}).status, 0);
  EXPECT_EQ(Tool({"undo", names[0]}).status, 0);
  EXPECT_EQ(Snapshot(), original);
}

// Folders named in UTF-8 and with bytes that are no UTF-8, in the C locale:
// every command works there and leaves nothing half-written behind.
TEST_F(ApplyTest, FoldersOfAnyName) {
  if (!testing_support::TargetPrograms().launcher.empty()) GTEST_SKIP() << "byte paths are POSIX's";
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  for (const std::string& name : {std::string("sp\xc3\xa9l"), std::string("bad\xff\xfe")}) {
    SCOPED_TRACE(name);
    const fs::path dir = game() / fs::path(name);
    std::string error;
    ASSERT_TRUE(gamegen::WriteInstallation(dir, installation, &error)) << error;
    const auto original = SnapshotOf(dir);
    Patch("mod.exe", {Whole(installation, 1, 1, 1), Motion(2, 2, 2)});
    fs::rename(game() / "mod.exe", dir / "m\xe9od.exe");
    const std::string patch = name + "/m\xe9od.exe";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", patch, name}, {"index", name}, {"installed", name}}) {
      auto result = Tool(args);
      EXPECT_LE(result.status, 1) << args[0] << ": " << result.err;
      EXPECT_EQ(result.err.find("convert"), std::string::npos) << result.err;
    }
    auto apply = Tool({"apply", patch, "--dir", name});
    ASSERT_EQ(apply.status, 0) << apply.err;
    std::string undoName;
    for (const fs::path& folder : {dir, dir / "linkpatch-mods"})
      for (const auto& item : fs::directory_iterator(folder)) {
        EXPECT_EQ(item.path().filename().string().find(".partial"), std::string::npos);
        if (item.path().extension() == ".undo") undoName = item.path().filename().string();
      }
    ASSERT_FALSE(undoName.empty());
    EXPECT_EQ(undoName.rfind("m\xe9od-", 0), 0u) << undoName;
    auto listed = Tool({"installed", name});
    EXPECT_NE(listed.out.find("can be uninstalled now"), std::string::npos) << listed.out << listed.err;
    auto undo = Tool({"undo", name + "/linkpatch-mods/" + undoName, "--dir", name});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(SnapshotOf(dir), original);
  }
}

// The default undo file goes into the mods folder beside the archives.
TEST_F(ApplyTest, ApplyWritesItsUndoFileBesideTheArchives) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const auto original = Snapshot();
  fs::create_directory(game() / "mods");
  BuildPatch(LAYOUT_FIRST, {Whole(installation, 1, 1, 1)}, "mods/my-mod.exe");
  fs::create_directory(game() / "elsewhere");
  testing_support::ProcessOptions options;
  options.cwd = game() / "elsewhere";
  auto apply =
      testing_support::RunProcess(testing_support::TargetCommand(testing_support::TargetPrograms().tool,
                                                                 {"apply", "../mods/my-mod.exe", "--dir", ".."}),
                                  options);
  ASSERT_EQ(apply.status, 0) << apply.err;
  std::vector<fs::path> undoFiles;
  for (const auto& item : fs::directory_iterator(game() / "linkpatch-mods"))
    if (item.path().extension() == ".undo") undoFiles.push_back(item.path());
  ASSERT_EQ(undoFiles.size(), 1u);
  EXPECT_TRUE(std::regex_match(undoFiles[0].filename().string(), std::regex("my-mod-[0-9]{8}-[0-9]{6}\\.undo")))
      << undoFiles[0];
  EXPECT_EQ(Tool({"undo", "linkpatch-mods/" + undoFiles[0].filename().string()}).status, 0);
  EXPECT_EQ(Snapshot(), original);
}

// On a terminal, apply shows entries and bytes done on standard error. The
// terminal comes from script(1), so this runs on POSIX hosts with the
// native build only. (tool_progress_test.cpp shows how the line and the
// output share the terminal.)
TEST_F(ApplyTest, ProgressLineOnATerminal) {
  if (!CanRunOnATerminal()) GTEST_SKIP() << "needs script(1) and a native target";
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  Patch("mod.exe", {Whole(installation, 1, 1, 1), {0, 1, PATCH_TYPE_ENTRY, Bytes(), ""}, Motion(2, 2, 2)});
  auto result = ToolOnATerminal("apply mod.exe --undo mod.undo");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("\rapplying: 1/3 entries, "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\rapplying: 3/3 entries, "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" (100%)"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Success!"), std::string::npos);
}

// conflicts on a generated set of patches finds exactly the pairs of
// entries of different patches that write one archive entry.
TEST_F(ApplyTest, ConflictsFindsEveryOverlappingPairAndNothingElse) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  gamegen::Random random(7);
  using Key = std::tuple<uint32_t, uint32_t>;  // archive, position
  struct Written {
    std::string patch;
    uint32_t table;
    Key key;
    bool applies;
  };
  std::vector<Written> all;
  std::vector<std::string> names;
  for (int p = 0; p < 4; ++p) {
    const std::string name = "mod" + std::to_string(p) + ".exe";
    names.push_back(name);
    std::vector<tool::BuildEntry> entries;
    for (uint32_t n = 0; n < 6; ++n) {
      const uint32_t k = random.Next() % 5;
      const uint32_t position = random.Next() % 5;
      const gamegen::SampleKind kind = gamegen::SampleEntryKind(k, position);
      const bool motion =
          (kind == gamegen::SampleKind::Motion || kind == gamegen::SampleKind::CompressedMotion) && random.Next() % 2;
      const bool skipped = random.Next() % 8 == 0;
      const bool mismatch = !motion && random.Next() % 6 == 0;
      tool::BuildEntry entry = motion ? Motion(k, position, uint8_t(n)) : Whole(installation, k, position, uint8_t(n));
      if (mismatch) entry.data.push_back(0);
      if (skipped) entry.data.clear();
      if (!skipped) all.push_back(Written{name, n, Key{k, position}, !mismatch});
      entries.push_back(entry);
    }
    BuildPatch(LAYOUT_FIRST, entries, name);
  }
  for (bool withDir : {false, true}) {
    SCOPED_TRACE(withDir ? "with --dir" : "by entry");
    std::set<std::string> expected;
    for (size_t a = 0; a < all.size(); ++a)
      for (size_t b = a + 1; b < all.size(); ++b)
        if (all[a].patch != all[b].patch && all[a].key == all[b].key &&
            (!withDir || (all[a].applies && all[b].applies)))
          expected.insert(all[a].patch + " #" + std::to_string(all[a].table) + " " + all[b].patch + " #" +
                          std::to_string(all[b].table));
    std::vector<std::string> args = {"conflicts"};
    args.insert(args.end(), names.begin(), names.end());
    if (withDir) args.insert(args.end(), {"--dir", "."});
    const auto before = Snapshot();
    auto result = Tool(args);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(result.status, expected.empty() ? 0 : 1) << result.err;
    std::set<std::string> found;
    const std::regex line(
        "conflict: (mod[0-9]\\.exe #[0-9]+) \\(LINKDATA[0-9]-[0-9]+ [a-z]+\\) and "
        "(mod[0-9]\\.exe #[0-9]+) \\(LINKDATA[0-9]-[0-9]+ [a-z]+\\).*");
    for (size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string text = result.out.substr(start, end - start);
      std::smatch match;
      if (std::regex_match(text, match, line))
        found.insert(match[1].str() + " " + match[2].str());
      else
        EXPECT_EQ(text, "no conflicts");
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(found, expected) << result.out;
  }
}

// With --dir, entries conflict by bytes: two records that share stored
// bytes make a conflict that their entry numbers don't show.
TEST_F(ApplyTest, ConflictsWithDirCompareBytes) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  // Entry 8 of LINKDATA0 (plain) now starts 100 bytes into entry 4 (plain).
  const std::vector<gamegen::Record> records = gamegen::LayOut(installation);
  Bytes index = testing_support::ReadBytes(game() / "LINKDATA.idx");
  const uint64_t shared = records[4].offset + 100;
  EncodeFixed64(&index[8 * 32], shared);
  testing_support::WriteBytes(game() / "LINKDATA.idx", index);
  Patch("a.exe", {Whole(installation, 0, 4, 1)});
  Patch("b.exe", {Whole(installation, 0, 8, 2), Whole(installation, 0, 12, 2)});

  auto byEntry = Tool({"conflicts", "a.exe", "b.exe"});
  EXPECT_EQ(byEntry.status, 0);
  EXPECT_EQ(byEntry.out, "no conflicts\n");
  auto byBytes = Tool({"conflicts", "a.exe", "b.exe", "--dir", "."});
  EXPECT_EQ(byBytes.status, 1);
  const uint64_t end = std::min(records[4].offset + records[4].storedSize, shared + records[8].storedSize);
  EXPECT_EQ(byBytes.out, "conflict: a.exe #0 (LINKDATA0-4 entry) and b.exe #0 (LINKDATA0-8 entry): bytes " +
                             std::to_string(shared) + ".." + std::to_string(end - 1) + " of LINKDATA0.BIN\n");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The mods of an installation through the command line: check warns of an
// installed mod's bytes, apply refuses them (exit 1, nothing changed) unless
// --overwrite; installed lists the ledger with what can come out; uninstall
// refuses the order the ledger forbids, takes it with --with-later, says
// "nothing to undo" for a mod out already; restore ends at stock byte for
// byte. Archives replaced behind the ledger's back are said so by installed
// and refused by uninstall, nothing changed.
TEST_F(ApplyTest, ModsThroughTheCommandLine) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const auto original = Snapshot();
  const std::string a = Patch("a.exe", {Whole(installation, 1, 1, 1), Motion(3, 3, 1)});
  const std::string b = Patch("b.exe", {Whole(installation, 0, 4, 2)});
  const std::string c = Patch("c.exe", {Whole(installation, 1, 1, 3)});
  ASSERT_EQ(Tool({"apply", a}).status, 0);
  ASSERT_EQ(Tool({"apply", b}).status, 0);
  // check agrees with apply: refused for the installed mod it overwrites,
  // unless --overwrite, in text and in JSON.
  auto checked = Tool({"check", c});
  EXPECT_NE(checked.err.find("linkpatch-tool: warning: would overwrite installed mod #1 a.exe: LINKDATA1-1\n"),
            std::string::npos)
      << checked.err;
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.err.find("apply would refuse this patch, for it overwrites installed mods"), std::string::npos)
      << checked.err;
  EXPECT_EQ(Tool({"check", c, "--overwrite"}).status, 0);
  for (const bool overwrite : {false, true}) {
    std::vector<std::string> args = {"check", c, "--json"};
    if (overwrite) args.push_back("--overwrite");
    const auto json = Tool(args);
    const nlohmann::json checkedJson = nlohmann::json::parse(json.out);
    EXPECT_EQ(json.status, overwrite ? 0 : 1);
    EXPECT_EQ(checkedJson["status"], overwrite ? 0 : 1);
    EXPECT_EQ(checkedJson["refusedForConflicts"], !overwrite);
    EXPECT_EQ(checkedJson["overwrites"], nlohmann::json::array({"#1 a.exe: LINKDATA1-1"}));
  }
  const auto two = Snapshot();
  auto refused = Tool({"apply", c});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("linkpatch-tool: refused, nothing was changed: the patch would overwrite installed "
                             "mods:\n  #1 a.exe: LINKDATA1-1\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Snapshot(), two);
  auto over = Tool({"apply", c, "--overwrite"});
  ASSERT_EQ(over.status, 0) << over.err;
  EXPECT_NE(over.err.find("linkpatch-tool: warning: overwrites #1 a.exe: LINKDATA1-1\n"), std::string::npos);

  auto listed = Tool({"installed"});
  EXPECT_EQ(listed.status, 0);
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::stringstream in(listed.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  ASSERT_EQ(lines.size(), 3u) << listed.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("mod #1 a\\.exe  applied [-0-9]+ [:0-9]+  journal a-[-0-9]+\\.undo  "
                                                    "owns LINKDATA1-1 LINKDATA3-3: can't be uninstalled now: #3 "
                                                    "c\\.exe, installed after it, changed the same bytes; uninstall "
                                                    "that first, or use --with-later")))
      << lines[0];
  EXPECT_NE(lines[1].find("mod #2 b.exe"), std::string::npos);
  EXPECT_NE(lines[1].find("owns LINKDATA0-4: can be uninstalled now"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("mod #3 c.exe"), std::string::npos);
  const nlohmann::json document = nlohmann::json::parse(Tool({"installed", "--json"}).out);
  ASSERT_EQ(document["mods"].size(), 3u) << document;
  EXPECT_EQ(document["mods"][0]["canUninstall"], false);
  EXPECT_EQ(document["mods"][0]["overlappedBy"], "#3 c.exe");
  EXPECT_EQ(document["mods"][1]["entries"], nlohmann::json::array({"LINKDATA0-4"}));
  EXPECT_EQ(document["mods"][2]["position"], 3);
  EXPECT_TRUE(document["outsideLedger"].empty());

  const auto three = Snapshot();
  auto wrongOrder = Tool({"uninstall", "a.exe"});
  EXPECT_EQ(wrongOrder.status, 1);
  EXPECT_EQ(wrongOrder.err.rfind("linkpatch-tool: uninstall refused, nothing was changed: #1 a.exe can't be "
                                 "uninstalled now: #3 c.exe, installed after it",
                                 0),
            0u)
      << wrongOrder.err;
  EXPECT_EQ(Snapshot(), three);
  auto withLater = Tool({"uninstall", "1", "--with-later"});
  ASSERT_EQ(withLater.status, 0) << withLater.err;
  EXPECT_EQ(withLater.out.rfind("uninstalled #3 c.exe, #1 a.exe; applied again: c.exe\n", 0), 0u) << withLater.out;
  // Each keeps its number; the number of the one taken out is given to no other.
  listed = Tool({"installed"});
  EXPECT_NE(listed.out.find("mod #2 b.exe"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("mod #3 c.exe"), std::string::npos) << listed.out;
  auto none = Tool({"uninstall", "9"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no mod #9 is installed (the installed ones are #2, #3)"), std::string::npos) << none.err;
  auto repeated = Tool({"uninstall", "1"});
  EXPECT_EQ(repeated.status, 1);
  EXPECT_NE(repeated.err.find("there is nothing to undo: a.exe was uninstalled already"), std::string::npos)
      << repeated.err;
  auto again = Tool({"uninstall", "a.exe"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("there is nothing to undo: a.exe was uninstalled already"), std::string::npos) << again.err;

  auto restored = Tool({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.out.find("as the first journal recorded them (stock)"), std::string::npos) << restored.out;
  EXPECT_EQ(Snapshot(), original);
  EXPECT_EQ(Tool({"installed"}).out, "no mods installed here\n");

  // A game update behind the ledger's back: other archives, same counts.
  ASSERT_EQ(Tool({"apply", a}).status, 0);
  auto owned = Tool({"status"});
  EXPECT_EQ(owned.status, 0);
  EXPECT_EQ(owned.out, "LINKDATA1-1: mod #4 a.exe\nLINKDATA3-3: mod #4 a.exe\n");
  gamegen::Installation updated = installation;
  for (auto& archive : updated.archives)
    for (auto& entry : archive)
      if (!entry.compressed) entry = gamegen::PlainEntry(gamegen::MakeContents(entry.stored.size() / 2 + 40, 7));
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(game(), updated, &error)) << error;
  const auto replaced = Snapshot();
  listed = Tool({"installed"});
  const std::string update = "the game files changed outside linkpatch since ";
  EXPECT_EQ(listed.out.rfind(update, 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find(": LINKDATA0.BIN, LINKDATA1.BIN, LINKDATA2.BIN, LINKDATA3.BIN, LINKDATA4.BIN, "
                            "LINKDATA.idx (a game update?) \u2014 `linkpatch-tool reapply --dir "),
            std::string::npos)
      << listed.out;
  auto changed = Tool({"status"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.out.find("changed outside the tool: LINKDATA"), std::string::npos) << changed.out;
  auto foreign = Tool({"uninstall", "a.exe"});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_NE(foreign.err.find("made for another installation"), std::string::npos) << foreign.err;
  EXPECT_EQ(Snapshot(), replaced);
}

// profile save, list and use through the command line, ending byte for byte
// as saved, the mods under the names they were installed with; a use refused
// for a damaged patch copy changes nothing; after a game update reapply
// says per mod what no longer fits (these patches record no contents).
TEST_F(ApplyTest, ProfilesAndReapplyThroughTheCommandLine) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const auto original = Snapshot();
  const std::string a = Patch("a.exe", {Whole(installation, 1, 1, 1)});
  const std::string b = Patch("b.exe", {Whole(installation, 0, 4, 2)});
  ASSERT_EQ(Tool({"profile", "save", "stock"}).status, 0);
  ASSERT_EQ(Tool({"apply", a}).status, 0);
  ASSERT_EQ(Tool({"apply", b}).status, 0);
  const auto both = Snapshot();
  auto saved = Tool({"profile", "save", "both"});
  EXPECT_EQ(saved.out, "saved profile both: a.exe, b.exe\n") << saved.err;
  EXPECT_EQ(Tool({"profile", "save", "both"}).status, 2);
  EXPECT_EQ(Tool({"profile", "save", "../x"}).status, 2);
  EXPECT_EQ(Tool({"profile", "list"}).out, "both: a.exe, b.exe\nstock: no mods (the stock game)\n");
  auto toStock = Tool({"profile", "use", "stock"});
  ASSERT_EQ(toStock.status, 0) << toStock.err;
  EXPECT_EQ(toStock.out, "profile stock: took out b.exe, a.exe; applied none\n");
  EXPECT_EQ(Snapshot(), original);
  auto back = Tool({"profile", "use", "both"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "profile both: took out none; applied a.exe, b.exe\n");
  EXPECT_EQ(Snapshot(), both);
  EXPECT_EQ(Tool({"profile", "use", "both"}).out, "profile both is installed already: nothing to change\n");
  // Applied again as new mods, under new numbers, named by the patches they
  // were installed from.
  auto listed = Tool({"installed"});
  EXPECT_NE(listed.out.find("mod #3 a.exe  applied"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("journal a-"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("mod #4 b.exe"), std::string::npos) << listed.out;

  // Each copy damaged, the patches moved away: nothing changes.
  std::vector<std::pair<fs::path, Bytes>> copies;
  for (const auto& item : fs::directory_iterator(game() / "linkpatch-mods" / "patches"))
    copies.push_back({item.path(), testing_support::ReadBytes(item.path())});
  ASSERT_EQ(copies.size(), 2u);
  // Named by the SHA-256 of each patch file, as this test's own build
  // computes it: a Windows build's hash (CNG, under Wine) is checked too.
  std::set<std::string> named, hashed;
  for (const auto& [path, bytes] : copies) named.insert(path.filename().string());
  for (const std::string& patch : {a, b}) {
    const Bytes bytes = testing_support::ReadBytes(game() / patch);
    hashed.insert(platform::HexOf(platform::Sha256Of(bytes.data(), bytes.size())) + ".exe");
  }
  EXPECT_EQ(named, hashed);
  for (const auto& [path, bytes] : copies) {
    Bytes damaged = bytes;
    damaged[damaged.size() / 2] ^= 1;
    testing_support::WriteBytes(path, damaged);
  }
  for (const std::string& patch : {a, b}) fs::rename(game() / patch, game() / (patch + ".away"));
  auto refused = Tool({"profile", "use", "stock"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused.err;
  EXPECT_EQ(Snapshot(), both);
  for (const auto& [path, bytes] : copies) testing_support::WriteBytes(path, bytes);
  for (const std::string& patch : {a, b}) fs::rename(game() / (patch + ".away"), game() / patch);

  EXPECT_EQ(Tool({"reapply"}).status, 1);  // the files are those the mods were installed on
  EXPECT_EQ(Snapshot(), both);
  gamegen::Installation updated = installation;
  updated.archives[0][4] = gamegen::PlainEntry(gamegen::MakeContents(3000, 7));
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(game(), updated, &error)) << error;
  listed = Tool({"installed"});
  EXPECT_EQ(listed.out.rfind("the game files changed outside linkpatch since ", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("`linkpatch-tool reapply --dir "), std::string::npos) << listed.out;
  const auto replaced = Snapshot();
  auto reapplied = Tool({"reapply"});
  EXPECT_EQ(reapplied.status, 1);
  // The update told first, by the files it changed.
  const std::string told = reapplied.out.substr(0, reapplied.out.find('\n') + 1);
  EXPECT_EQ(told.rfind("the game files changed outside linkpatch since ", 0), 0u) << told;
  EXPECT_NE(told.find(": LINKDATA0.BIN, LINKDATA1.BIN, LINKDATA.idx (a game update?) \u2014 `linkpatch-tool reapply "
                      "--dir "),
            std::string::npos)
      << told;
  EXPECT_EQ(reapplied.out.substr(told.size()),
            "a.exe: no longer fits, not applied: its patch records no contents it was made for\n"
            "b.exe: no longer fits, not applied: its patch records no contents it was made for\n")
      << reapplied.err;
  EXPECT_EQ(Snapshot(), replaced);
  EXPECT_EQ(Tool({"installed"}).out, "no mods installed here\n");
}

// The commands of the installed mods in a folder that holds no game (a
// wrong --dir) say so, naming the folder, exit 2, and write nothing there.
TEST_F(ApplyTest, AFolderWithoutAGameIsNamedAsSuch) {
  const fs::path wrong = game() / "not-the-game";
  fs::create_directories(wrong);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"installed"}, {"status"}, {"restore"}, {"reapply"}, {"uninstall", "1"}, {"profile", "list"},
           {"profile", "save", "p"}, {"restore", "--continue"}}) {
    std::vector<std::string> command = args;
    command.insert(command.end(), {"--dir", "not-the-game"});
    const auto run = Tool(command);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_NE(run.err.find("not-the-game holds no game: LINKDATA0.BIN to LINKDATA4.BIN, LINKDATA.idx and "
                           "linkpatch-mods are all missing there"),
              std::string::npos)
        << run.err;
  }
  EXPECT_TRUE(fs::is_empty(wrong));
}

// A change refused because an earlier one of several steps did not finish
// names that change in its JSON document: what it is, what is left, and the
// two commands, as its message does.
TEST_F(ApplyTest, ARefusalForAnUnfinishedChangeNamesItInJson) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  ASSERT_EQ(Tool({"apply", Patch("a.exe", {Whole(installation, 1, 1, 1)})}).status, 0);
  ASSERT_EQ(Tool({"apply", "--overwrite", Patch("b.exe", {Whole(installation, 1, 1, 2)})}).status, 0);
  // An uninstall --with-later of a, cut (as by a kill) once its plan is recorded.
  struct Cut {};
  tool::Installation here(game().wstring());
  tool::Plan plan;
  for (int at = 1; at < 20 && !tool::ReadPlan(here, &plan); ++at) {
    int moment = 0;
    tool::UninstallOptions options;
    options.withLater = true;
    options.onMoment = [&] {
      if (++moment == at) throw Cut{};
    };
    try {
      tool::UninstallNamed(here, L"1", options);
    } catch (const Cut&) {
    }
  }
  ASSERT_TRUE(tool::ReadPlan(here, &plan));
  const auto refused = Tool({"restore", "--json"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  const nlohmann::json document = nlohmann::json::parse(refused.out);
  EXPECT_EQ(document["error"].get<std::string>().rfind("refused, nothing was changed: ", 0), 0u) << refused.out;
  const nlohmann::json& unfinished = document["unfinished"];
  EXPECT_EQ(unfinished["change"], "an uninstall --with-later of a.exe") << refused.out;
  EXPECT_FALSE(unfinished["left"].get<std::string>().empty()) << refused.out;
  EXPECT_EQ(unfinished["continue"].get<std::string>().rfind("linkpatch-tool uninstall --continue --dir ", 0), 0u)
      << refused.out;
  EXPECT_EQ(unfinished["abort"].get<std::string>().rfind("linkpatch-tool uninstall --abort --dir ", 0), 0u)
      << refused.out;
  EXPECT_NE(refused.err.find("did not finish"), std::string::npos) << refused.err;
}

// Every command that changes the installed mods reports in one JSON
// document with --json: the installation's folder (absolute, normalised, as
// given through a detour), the outcome and exit status, what it took out and
// applied; a refusal too, with its problem and the same status.
TEST_F(ApplyTest, ChangingCommandsReportInJson) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const std::string a = Patch("a.exe", {Whole(installation, 1, 1, 1)});
  const std::string b = Patch("b.exe", {Whole(installation, 0, 4, 2)});
  ASSERT_EQ(Tool({"apply", a}).status, 0);
  ASSERT_EQ(Tool({"apply", b}).status, 0);
  const std::string detour = "../" + game().filename().string();
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> keys;  // after the common ones, for a change
    std::string outcome;            // empty: not a change's document
  } cases[] = {
      {{"profile", "save", "both", "--json"}, 0, {"dir", "profile", "saved"}, ""},
      {{"profile", "list", "--dir", detour, "--json"}, 0, {"dir", "profiles"}, ""},
      {{"uninstall", "A.EXE", "--dir", detour, "--json"},
       0,
       {"removed", "appliedAgain", "notes", "stoppedIn", "toFinish"},
       "done"},
      {{"uninstall", "a.exe", "--json"}, 1, {"removed", "appliedAgain", "notes", "stoppedIn", "toFinish"}, "refused"},
      {{"profile", "use", "both", "--json"}, 0, {"profile", "removed", "applied", "rolledBack"}, "done"},
      {{"reapply", "--json"}, 1, {"mods"}, "refused"},
      {{"restore", "--continue", "--json"}, 1, {}, "refused"},
      {{"restore", "--json"}, 0, {"removed", "appliedAgain", "notes", "stoppedIn", "toFinish"}, "done"},
      {{"profile", "delete", "both", "--json"}, 0, {"dir", "profile", "deleted"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto run = Tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(run.out);
    std::vector<std::string> keys;
    for (const auto& item : document.items()) keys.push_back(item.key());
    std::vector<std::string> expected = c.keys;
    if (!c.outcome.empty()) {
      expected.insert(expected.begin(), {"dir", "outcome", "status", "problem", "unfinished", "changedOutside"});
      EXPECT_EQ(document["outcome"], c.outcome);
      EXPECT_EQ(document["status"], c.status);
      EXPECT_EQ(document["problem"].is_null(), c.status == 0) << document["problem"];
      EXPECT_TRUE(document["unfinished"].is_null());
      EXPECT_TRUE(document["changedOutside"].is_null());
    }
    EXPECT_EQ(keys, expected);
    const std::string dir = document["dir"];
    EXPECT_EQ(dir.find(".."), std::string::npos) << dir;
    EXPECT_EQ(dir.substr(dir.size() - game().filename().string().size()), game().filename().string()) << dir;
  }
}

}  // namespace
}  // namespace e2e
