// linkpatch-tool show, index and build with stamped record counts.
#include <gtest/gtest.h>

#include <algorithm>

#include "patch/payload.h"
#include "base/coding.h"
#include "archive/motion.h"
#include "tests/e2e/tool_fixture.h"

namespace e2e {
namespace {

using gamegen::Bytes;

// Runs the companion tool's show, index and build commands on a generated game and compares the
// printed text and exit status with figures worked out here. The tests make broken input by
// editing bytes of a valid patch, index or stub, and they write these edits through Put32, which
// needs four bytes of room at the given offset. CountsText joins record counts in the form that
// show and index print and that build takes after "A=" or "B=". Exit status tells a file shown
// with flagged problems (1) from input refused outright (2).
void Put32(Bytes* bytes, size_t at, uint32_t v) {
  EncodeFixed32(bytes->data() + at, v);
}

std::string CountsText(const uint32_t* counts) {
  std::string text;
  // The comma goes before each count but the first, so 1, 2, 3, 4, 5 gives "1,2,3,4,5" with none
  // at the end.
  for (int k = 0; k < 5; ++k) text += (k ? "," : "") + std::to_string(counts[k]);
  return text;
}

TEST_F(ToolTest, ShowListsTrailerAndEntries) {
  MakeGame(gamegen::SampleInstallation(CountsA()));
  // One entry of each kind that show words differently: a whole entry, a motion block, and an
  // entry without data, which is listed as skipped.
  BuildPatch(LAYOUT_FIRST, {{0, 3, PATCH_TYPE_ENTRY, Bytes(100, 1), ""},
                            {2, 2, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, 2), ""},
                            {1, 1, PATCH_TYPE_ENTRY, Bytes(), ""}});
  auto result = Tool({"show", "patch.exe"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Data blocks follow the stub in table order, so the first starts at the stub's length, the
  // second 100 bytes later, and the entry table after the motion block. The empty entry takes no
  // room and has data offset 0.
  const size_t stub = Stub().size();
  EXPECT_NE(result.out.find("trailer: version 1, layout variant 2 (first layout), entry table at " +
                            std::to_string(stub + 100 + MOTION_BLOCK_LENGTH) + ", 3 entries\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("expected record counts: first layout " + CountsText(CountsA()) + ", second layout " +
                            CountsText(CountsB()) + "\n"),
            std::string::npos);
  EXPECT_NE(
      result.out.find("#0 LINKDATA0.BIN index 3 -> entry 3, entry, data at " + std::to_string(stub) + ", 100 bytes\n"),
      std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("#1 LINKDATA2.BIN index 2 -> entry 2, motion, data at " + std::to_string(stub + 100) +
                            ", 33792 bytes\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("#2 LINKDATA1.BIN index 1 -> entry 1, entry, data at 0, 0 bytes, skipped\n"),
            std::string::npos);
  // An exclamation mark is how show flags a problem, so a skipped entry must not count as one.
  EXPECT_EQ(result.out.find('!'), std::string::npos);

  auto json = Tool({"show", "--json", "patch.exe"});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"layoutVariant\": 2, \"layout\": \"first\""), std::string::npos) << json.out;
  // "table" is the entry's place in the patch, 2 here, while "position" is its place in the
  // archive. In the first layout the position equals the stored index.
  EXPECT_NE(json.out.find("{\"table\": 2, \"archive\": 1, \"storedIndex\": 1, \"position\": 1, \"type\": 0, "
                          "\"typeName\": \"entry\", \"dataOffset\": 0, \"dataLength\": 0, \"skipped\": true, "
                          "\"problems\": []}"),
            std::string::npos)
      << json.out;
}

// Each entry breaks one rule; show flags it on that entry's line only.
TEST_F(ToolTest, ShowFlagsBrokenRules) {
  Bytes patch;
  std::string error;
  // The patch is built valid and broken afterwards, with every entry starting as ten bytes of
  // data. The last entry stays untouched and shows that flags do not spill over from its
  // neighbours.
  ASSERT_TRUE(tool::BuildPatch(Stub(), 1,
                               {{0, 0, PATCH_TYPE_ENTRY, Bytes(10, 1), ""},
                                {0, 1, PATCH_TYPE_ENTRY, Bytes(10, 1), ""},
                                {0, 2, PATCH_TYPE_ENTRY, Bytes(10, 1), ""},
                                {1, 0, PATCH_TYPE_ENTRY, Bytes(10, 1), ""},
                                {0, 4, PATCH_TYPE_ENTRY, Bytes(10, 1), ""},
                                {0, 5, PATCH_TYPE_ENTRY, Bytes(10, 1), ""}},
                               &patch, &error));
  // The file ends with a table of 32-byte entries and then a 24-byte trailer, so counting back
  // from the end finds the table. Within an entry the archive is at byte 0, the stored index at 4,
  // the type at 8 and the data offset at 12.
  const size_t table = patch.size() - 24 - 6 * 32;
  Put32(&patch, table + 0 * 32, 5);      // archive 5
  Put32(&patch, table + 1 * 32 + 8, 2);  // type 2
  Put32(&patch, table + 2 * 32 + 8, 1);  // motion, 10 bytes
  Put32(&patch, table + 3 * 32 + 4, 1);  // archive 1, stored 1 in the second layout: wraps
  // The block keeps its length of 10, so starting 5 bytes before the end it reaches 5 bytes too
  // far.
  Put32(&patch, table + 4 * 32 + 12, static_cast<uint32_t>(patch.size() - 5));  // data past the end
  WritePatch(patch);
  auto result = Tool({"show", "patch.exe"});
  EXPECT_EQ(result.status, 1);
  std::vector<std::string> lines;
  // Only complete lines that start with "#" are kept, which leaves out the trailer and count
  // lines, so lines[n] belongs to table entry n.
  for (size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
    if (result.out.compare(start, 1, "#") == 0) lines.push_back(result.out.substr(start, end - start));
  ASSERT_EQ(lines.size(), 6u) << result.out;
  const char* expected[] = {"! archive 5 does not exist",
                            "! type 2 is neither entry (0) nor motion (1)",
                            "! a motion block is 33792 bytes long",
                            "! stored index 1 is below the layout's shift",
                            "! data block reaches past the end of the file",
                            nullptr};
  for (size_t n = 0; n < 6; ++n) {
    if (expected[n] == nullptr) {
      EXPECT_EQ(lines[n].find('!'), std::string::npos) << lines[n];
    } else {
      EXPECT_NE(lines[n].find(expected[n]), std::string::npos) << lines[n];
      // The first and the last mark are at the same place only if the line holds exactly one, so a
      // second complaint about the same entry fails the test.
      EXPECT_EQ(lines[n].find('!'), lines[n].rfind('!')) << lines[n];
    }
  }
  // The second layout shifts this archive's indexes by 2, so a stored 1 gives entry -1. It must be
  // printed as a signed number, not as a huge unsigned one.
  EXPECT_NE(lines[3].find("index 1 -> entry -1"), std::string::npos) << lines[3];
  EXPECT_NE(result.out.find("layout variant 1 (second layout)"), std::string::npos);
}

TEST_F(ToolTest, ShowRefusesWhatIsNoPatch) {
  // A bare stub has no trailer, so it is refused as a whole: status 2, nothing on standard output
  // and the reason on standard error.
  WritePatch(Stub());
  auto stub = Tool({"show", "patch.exe"});
  EXPECT_EQ(stub.status, 2);
  EXPECT_EQ(stub.out, "");
  EXPECT_EQ(stub.err.rfind("linkpatch-tool: ", 0), 0u) << stub.err;
  EXPECT_NE(stub.err.find("PATCHDAT"), std::string::npos);

  Bytes patch;
  std::string error;
  ASSERT_TRUE(tool::BuildPatch(Stub(), 2, {}, &patch, &error));
  // The version is the first field of the 24-byte trailer. A patch with another version is still
  // recognised as a patch, so it is shown with a flag and status 1, not refused with 2.
  Put32(&patch, patch.size() - 24, 2);
  WritePatch(patch);
  auto version = Tool({"show", "patch.exe"});
  EXPECT_EQ(version.status, 1);
  EXPECT_NE(version.out.find("! format version 2 is not supported"), std::string::npos) << version.out;

  EXPECT_EQ(Tool({"show", "missing.exe"}).status, 2);
  EXPECT_EQ(Tool({"show"}).status, 2);
  auto help = Tool({"show", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: linkpatch-tool show", 0), 0u);
}

TEST_F(ToolTest, IndexListsSlicesAndRecordsOutsideThem) {
  gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  // One record before the first slice and a sixth slice of two records.
  Bytes index = testing_support::ReadBytes(game() / "LINKDATA.idx");
  // An index record is 32 bytes, so this is one whole record. Put in front, it moves every slice
  // up by one, and the ranges printed must follow.
  Bytes stray(32, 0);
  stray[0] = 0x10;
  index.insert(index.begin(), stray.begin(), stray.end());
  Bytes sixth(64, 0);
  sixth[32] = 0x20;
  index.insert(index.end(), sixth.begin(), sixth.end());
  testing_support::WriteBytes(game() / "LINKDATA.idx", index);
  // Taken after the index was edited, so the later comparison shows that the command itself writes
  // nothing.
  const auto before = Snapshot();

  auto result = Tool({"index"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Record 0 is the stray one, so LINKDATA0's slice starts at 1.
  uint32_t first = 1;
  std::string expected;
  for (uint32_t k = 0; k < 5; ++k) {
    uint32_t compressed = 0;
    for (const auto& e : installation.archives[k]) compressed += e.compressed ? 1 : 0;
    const uint32_t n = CountsA()[k];
    // Ranges include both ends: a slice of n records that starts at 1 ends at n.
    expected += "LINKDATA" + std::to_string(k) + ".BIN: records " + std::to_string(first) + ".." +
                std::to_string(first + n - 1) + " (" + std::to_string(n) + "), " + std::to_string(compressed) +
                " compressed, " + std::to_string(before[k].size()) + " bytes\n";
    first += n;
  }
  // After the loop, first is 1 plus the sum of the five counts, which covers the stray record and
  // the slices. The two appended records make up the rest.
  expected += "LINKDATA.idx: " + std::to_string(first + 2) + " records\n";
  expected += "no slice: records 0..0 (1), before LINKDATA0's slice\n";
  expected += "no slice: records " + std::to_string(first) + ".." + std::to_string(first + 1) +
              " (2), after LINKDATA4's slice\n";
  expected += CountsText(CountsA()) + "\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(Snapshot(), before);
  // Without a folder the command reads the current one, so naming it must change nothing.
  EXPECT_EQ(Tool({"index", "."}).out, expected);

  fs::remove(game() / "LINKDATA2.BIN");
  auto missing = Tool({"index"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("LINKDATA2.BIN: can't be opened"), std::string::npos) << missing.err;
}

// A patch stamped with an installation's counts (given, taken from a
// folder, or from the installation its entries are checked against)
// applies where the stub's own counts would be refused; the stub file
// itself stays as it was.
TEST_F(ToolTest, BuildStampsCountsIntoTheStubCopy) {
  struct Case {
    const char* layout;
    uint32_t variant;
    const char* stamp;  // --counts-from ., --counts, or --dir .
  } cases[] = {{"first", 2, "--counts-from"}, {"second", 1, "--counts-from"}, {"first", 2, "--counts"},
               {"second", 1, "--counts"},     {"first", 2, "--dir"},           {"second", 1, "--dir"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.stamp);
    const uint32_t* compiled = c.variant == 2 ? CountsA() : CountsB();
    uint32_t counts[5];
    // Each count differs from the stub's own, by 1 for the first archive up to 5 for the last.
    // Were they equal, the unstamped patch would be accepted too and the test would prove nothing.
    for (int k = 0; k < 5; ++k) counts[k] = compiled[k] + 1 + k;
    MakeGame(gamegen::SampleInstallation(counts));
    testing_support::WriteBytes(game() / "stub.exe", Stub());
    for (const char* name : {"stamped.exe", "plain.exe"}) fs::remove(game() / name);  // build never writes over a file
    // The data is as long as the entry's size in the generated game, so the patch differs from a
    // refused one only in its counts.
    const std::string data = Data("data.bin", Bytes(gamegen::SampleInstallation(counts).archives[0][0].size, 7));
    // The order matters further down: args[2] is the output name, and it is replaced for the
    // second build.
    std::vector<std::string> args = {"build", "-o", "stamped.exe", "--stub", "stub.exe", "--layout", c.layout};
    if (std::string(c.stamp) != "--counts") {
      args.insert(args.end(), {c.stamp, "."});
    } else {
      args.insert(args.end(), {"--counts", std::string(c.variant == 2 ? "A=" : "B=") + CountsText(counts)});
    }
    args.push_back("0:0:entry:" + data);
    auto built = Tool(args);
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(testing_support::ReadBytes(game() / "stub.exe"), Stub());

    auto shown = Tool({"show", "stamped.exe"});
    // Only the chosen layout's counts are replaced; the other layout keeps those compiled into the
    // stub.
    const std::string table = c.variant == 2
                                  ? "first layout " + CountsText(counts) + ", second layout " + CountsText(CountsB())
                                  : "first layout " + CountsText(CountsA()) + ", second layout " + CountsText(counts);
    EXPECT_NE(shown.out.find("expected record counts: " + table + "\n"), std::string::npos) << shown.out;

    args[2] = "plain.exe";
    // Drops the stamping option and its value, the two arguments before the last, and keeps the
    // entry. Every way of stamping must therefore add exactly two arguments, and the entry must
    // come last.
    args.erase(args.end() - 3, args.end() - 1);
    ASSERT_EQ(Tool(args).status, 0);
    // The game's first archive has one record more than this stub expects, so the run stops there
    // and leaves the game to the stamped patch.
    EXPECT_EQ(Run(game() / "plain.exe").out, "Invalid LINKDATA0.BIN\nPress Any Key...");
    EXPECT_EQ(Run(game() / "stamped.exe").out, "Processing patch LINKDATA0-0: Done\nSuccess!\nPress Any Key...");
  }
}

TEST_F(ToolTest, BuildRefusesAStubItCannotStamp) {
  Bytes noMarker = Stub();
  const std::string marker = "linkpatch:counts";
  auto at = std::search(noMarker.begin(), noMarker.end(), marker.begin(), marker.end());
  // Without the marker in the stub, the byte changed below would lie past the end.
  ASSERT_NE(at, noMarker.end());
  Bytes twoMarkers = Stub();
  // A second marker leaves it unclear which block to stamp, so build must refuse and not pick one.
  twoMarkers.insert(twoMarkers.end(), marker.begin(), marker.end());
  // Room after the second marker, so that it is not cut short by the end of the file.
  twoMarkers.resize(twoMarkers.size() + 40, 0);
  (*at) ^= 0x20;
  testing_support::WriteBytes(game() / "none.exe", noMarker);
  testing_support::WriteBytes(game() / "two.exe", twoMarkers);
  const std::string data = Data("data.bin", Bytes(10, 1));
  for (const char* stub : {"none.exe", "two.exe"}) {
    auto result = Tool({"build", "-o", "out.exe", "--stub", stub, "--counts", "A=1,2,3,4,5", "0:0:entry:" + data});
    EXPECT_EQ(result.status, 2) << stub;
    EXPECT_NE(result.err.find("can't be stamped"), std::string::npos) << result.err;
    // A refused build must leave no output file behind.
    EXPECT_FALSE(fs::exists(game() / "out.exe"));
  }
  // In turn: an unknown layout letter, four counts where five are needed, and a colon in place of
  // the equals sign.
  for (const char* bad : {"C=1,2,3,4,5", "A=1,2,3,4", "A:1,2,3,4,5"}) {
    auto result = Tool({"build", "-o", "out.exe", "--counts", bad, "0:0:entry:" + data});
    EXPECT_EQ(result.status, 2) << bad;
    EXPECT_FALSE(fs::exists(game() / "out.exe"));
  }
  // check and apply take the counts from the patch's own stub: none, none to use.
  Bytes patch;
  std::string error;
  // Building through the library needs no marker, which gives a patch with a sound trailer and
  // entry table whose stub has no counts to find.
  ASSERT_TRUE(tool::BuildPatch(noMarker, 2, {{0, 0, PATCH_TYPE_ENTRY, Bytes(10, 1), ""}}, &patch, &error));
  WritePatch(patch);
  // The game matches the stub's usual counts, so the refusal comes from the patch and not from the
  // game.
  MakeGame(gamegen::SampleInstallation(CountsA()));
  for (const char* command : {"check", "apply"}) {
    auto result = Tool({command, "patch.exe"});
    EXPECT_EQ(result.status, 2) << command;
    EXPECT_NE(result.err.find("expected-counts"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace e2e
