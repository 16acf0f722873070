// Text from patches, undo files and file names reaches the terminal escaped:
// no control byte of a hostile patch gets through show, apply, installed,
// undo, backup or an error message, and none of it forges a line.
#include <gtest/gtest.h>

#include "patch/payload.h"
#include "tests/e2e/tool_fixture.h"
#include "patch/patch_info.h"

namespace e2e {
namespace {

using gamegen::Bytes;

// What a terminal could act on, at the first place it is in out: anything
// but line ends and printable ASCII (the texts of these tests hold no other
// characters, so what an escape left is ASCII too). npos when there is none.
size_t FirstUnsafeByte(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(out[i]);
    if (b != '\n' && (b < 0x20 || b >= 0x7f)) return i;
  }
  return std::string::npos;
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
  }
  return lines;
}

// Both streams of a run hold nothing a terminal acts on, and no line that
// starts as one of show's entry lines after the one entry's.
void ExpectSafe(const testing_support::ProcessResult& result, const std::string& what) {
  SCOPED_TRACE(what);
  for (const std::string* stream : {&result.out, &result.err}) {
    const size_t bad = FirstUnsafeByte(*stream);
    EXPECT_EQ(bad, std::string::npos) << "byte " << bad << " of:\n" << *stream;
    for (const std::string& line : Lines(*stream)) EXPECT_NE(line.rfind("#1 ", 0), 0u) << *stream;
  }
}

// ESC sequences that clear the screen, an OSC that retitles the terminal
// (ended by BEL), CR, DEL, a tab, C1 controls as UTF-8 and as raw bytes, and
// newlines that would forge an entry line and a problem line.
tool::PatchInfo HostileInfo() {
  tool::PatchInfo info;
  info.name = "Hair\x1b[2J\x1b[H colours";
  info.version = "1.0\n#1 LINKDATA0.BIN index 0 -> entry 0, entry, data at 0, 0 bytes";
  info.author = "\x1b]0;owned\x07Rin\rX\x7f\t\xff";  // then DEL, a tab and a byte that is no UTF-8
  info.description = "line one\n\xc2\x9b" "2Jline two\x9b\x85\n  ! damaged patch: entry #0";
  return info;
}

// A file name that does the same (POSIX file names may hold these bytes).
const std::string kHostileName = "mod\x1b]0;t\x07\r\n#1 \xc2\x9b";

TEST_F(ToolTest, HostileTextsAreShownEscaped) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const auto original = Snapshot();
  // Whether file names may hold control bytes: POSIX, not the Windows build.
  const bool names = testing_support::TargetPrograms().launcher.empty();
  const std::string first = names ? kHostileName + "-1.exe" : "first.exe";
  const std::string second = names ? kHostileName + "-2.exe" : "second.exe";
  for (const std::string& name : {first, second}) {
    Bytes patch;
    std::string error;
    // A compressed entry: the first apply expands it, the second writes into
    // its copy.
    const gamegen::Entry& target = installation.archives[1][1];
    ASSERT_TRUE(target.compressed);
    ASSERT_TRUE(tool::BuildPatch(Stub(), LAYOUT_FIRST,
                                 {{1, 1, PATCH_TYPE_ENTRY, Bytes(target.size, name == first ? 1 : 2), ""}},
                                 &patch, &error))
        << error;
    ASSERT_TRUE(tool::AddPatchInfo(&patch, HostileInfo(), &error)) << error;
    WritePatch(patch, name);
  }

  auto shown = Tool({"show", first});
  EXPECT_EQ(shown.status, 0) << shown.err;
  ExpectSafe(shown, "show");
  const std::string expected =
      "name: Hair\\x1b[2J\\x1b[H colours\n"
      "version: 1.0\\x0a#1 LINKDATA0.BIN index 0 -> entry 0, entry, data at 0, 0 bytes\n"
      "author: \\x1b]0;owned\\x07Rin\\x0dX\\x7f\\x09\\xff\n"
      "description: line one\n"
      "             \\xc2\\x9b2Jline two\\x9b\\x85\n"
      "               ! damaged patch: entry #0\n";
  EXPECT_NE(shown.out.find(expected), std::string::npos) << shown.out;
  for (const std::string& line : Lines(shown.out)) EXPECT_NE(line.rfind("  ! ", 0), 0u) << shown.out;
  if (names) {
    EXPECT_EQ(shown.out.rfind("mod\\x1b]0;t\\x07\\x0d\\x0a#1 \\xc2\\x9b-1.exe: ", 0), 0u) << shown.out;
  }

  // Two applies of the same entry (the second over the first, allowed with
  // --overwrite), then undo of the first: refused, naming the second mod.
  const std::string firstUndo = names ? kHostileName + "-1.undo" : "first.undo";
  const std::string secondUndo = names ? kHostileName + "-2.undo" : "second.undo";
  auto applied = Tool({"apply", first, "--undo", firstUndo});
  EXPECT_EQ(applied.status, 0) << applied.err;
  ExpectSafe(applied, "apply");
  auto backup = Tool({"backup", second, "-o", secondUndo});
  EXPECT_EQ(backup.status, 0) << backup.err;
  ExpectSafe(backup, "backup");
  fs::remove(game() / secondUndo);
  applied = Tool({"apply", second, "--undo", secondUndo});
  EXPECT_EQ(applied.status, 1) << applied.err;
  ExpectSafe(applied, "second apply refused");
  EXPECT_NE(applied.err.find("  #1 Hair\\x1b[2J\\x1b[H colours 1.0\\x0a#1 LINKDATA0.BIN"), std::string::npos)
      << applied.err;
  applied = Tool({"apply", second, "--undo", secondUndo, "--overwrite"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  ExpectSafe(applied, "second apply");
  auto checked = Tool({"check", second});
  ExpectSafe(checked, "check");
  auto listed = Tool({"installed"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  ExpectSafe(listed, "installed");
  EXPECT_EQ(Lines(listed.out).size(), 2u) << listed.out;
  auto refused = Tool({"undo", firstUndo});
  EXPECT_EQ(refused.status, 1) << refused.err;
  ExpectSafe(refused, "refused undo");
  EXPECT_NE(refused.err.find("#2 Hair\\x1b[2J\\x1b[H colours 1.0\\x0a#1 LINKDATA0.BIN index 0 -> entry 0, entry, data at "
                             "0, 0 bytes, installed after it"),
            std::string::npos)
      << refused.err;
  if (names) {
    EXPECT_NE(listed.out.find("journal mod\\x1b]0;t\\x07\\x0d\\x0a#1 \\xc2\\x9b-2.undo  "), std::string::npos)
        << listed.out;
  }
  for (const std::string& undo : {secondUndo, firstUndo}) {
    auto undone = Tool({"undo", undo});
    EXPECT_EQ(undone.status, 0) << undone.err;
    ExpectSafe(undone, "undo");
    if (names) {
      EXPECT_EQ(undone.out.rfind("restored the installation as it was before mod\\x1b]0;t\\x07", 0), 0u)
          << undone.out;
    }
  }
  EXPECT_EQ(Snapshot(), original);

  // Error messages quote names and arguments: escaped as well.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show", "gone\x1b[2J.exe"}, {"apply", "gone\x1b[2J.exe"},
        {"undo", "gone\x1b[2J.undo"}, {"bad\x1b[2Jcommand"}, {"show", "--json\x1b[2J", "x"}}) {
    auto failed = Tool(args);
    EXPECT_EQ(failed.status, 2) << failed.err;
    ExpectSafe(failed, args[0]);
    EXPECT_NE(failed.err.find("\\x1b[2J"), std::string::npos) << failed.err;
  }
}

}  // namespace
}  // namespace e2e
