// linkpatch-tool --json: every document parses as JSON and holds the figures
// the text output shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "patch/patch_info.h"
#include "patch/payload.h"
#include "archive/motion.h"
#include "tests/e2e/generated_cases.h"
#include "tests/e2e/tool_fixture.h"

namespace e2e {
namespace {

using gamegen::Bytes;
using nlohmann::json;

// The one document on standard output; a parse failure fails the test.
json Document(const testing_support::ProcessResult& result) {
  json document;
  try {
    document = json::parse(result.out);
  } catch (const json::exception& e) {
    ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << result.out;
  }
  return document;
}

std::string Joined(const json& lines) {
  std::string text;
  for (const json& line : lines) text += line.get<std::string>() + "\n";
  return text;
}

TEST_F(ToolTest, ShowJsonListsEveryProblem) {
  MakeGame(gamegen::SampleInstallation(CountsA()));
  BuildPatch(LAYOUT_FIRST, {{0, 3, PATCH_TYPE_ENTRY, Bytes(100, 1), ""}, {1, 1, PATCH_TYPE_ENTRY, Bytes(), ""}});
  auto clean = Tool({"show", "patch.exe", "--json"});
  EXPECT_EQ(clean.status, 0);
  json shown = Document(clean);
  EXPECT_EQ(shown["problems"], json::array());
  EXPECT_EQ(shown["flagged"], false);
  EXPECT_EQ(shown["trailer"]["entryCount"], 2);
  EXPECT_EQ(shown["expectedCounts"]["first"], json(std::vector<uint32_t>(CountsA(), CountsA() + 5)));
  ASSERT_EQ(shown["entries"].size(), 2u);
  EXPECT_EQ(shown["entries"][0]["dataLength"], 100);
  EXPECT_EQ(shown["entries"][1]["skipped"], true);

  // A patcher without its expected-counts block: flagged in "problems" too.
  Bytes stub = Stub();
  const std::string marker = "linkpatch:counts";
  auto at = std::search(stub.begin(), stub.end(), marker.begin(), marker.end());
  ASSERT_NE(at, stub.end());
  *at ^= 0x20;
  Bytes patch;
  std::string error;
  ASSERT_TRUE(tool::BuildPatch(stub, LAYOUT_FIRST, {{0, 0, PATCH_TYPE_ENTRY, Bytes(10, 1), ""}}, &patch, &error));
  patch[patch.size() - 24 - 32 + 8] = 2;  // the entry's type
  WritePatch(patch, "broken.exe");
  auto broken = Tool({"show", "--json", "broken.exe"});
  EXPECT_EQ(broken.status, 1);
  shown = Document(broken);
  EXPECT_EQ(shown["flagged"], true);
  EXPECT_TRUE(shown["expectedCounts"].is_null());
  ASSERT_EQ(shown["problems"].size(), 1u) << shown.dump();
  EXPECT_NE(shown["problems"][0].get<std::string>().find("expected-counts block"), std::string::npos);
  EXPECT_EQ(shown["entries"][0]["problems"], json::array({"type 2 is neither entry (0) nor motion (1)"}));
}

// Input a --json command refuses: the same message as on standard error, as
// a document, and the same exit status.
TEST_F(ToolTest, JsonOfARefusalIsAnErrorDocument) {
  MakeGame(gamegen::SampleInstallation(CountsA()));
  BuildPatch(LAYOUT_FIRST, {{0, 0, PATCH_TYPE_ENTRY, Bytes(10, 1), ""}});
  const Bytes whole = testing_support::ReadBytes(game() / "patch.exe");
  WritePatch(Bytes(whole.begin(), whole.end() - 10), "cut.exe");
  WritePatch(Stub(), "stub.exe");
  fs::create_directory(game() / "folder.exe");
  const struct {
    std::vector<std::string> args;
    const char* message;  // a part of it
  } cases[] = {
      {{"show", "--json", "cut.exe"}, "not a patch"},
      {{"show", "--json", "stub.exe"}, "not a patch"},
      {{"show", "--json", "missing.exe"}, "can't be opened"},
      {{"show", "--json", "folder.exe"}, "folder.exe"},
      {{"check", "--json", "missing.exe"}, "can't be opened"},
      {{"apply", "--json", "missing.exe"}, "can't be opened"},
      {{"conflicts", "--json", "patch.exe", "cut.exe"}, "cut.exe"},
      {{"index", "--json", "missing"}, "missing"},
      {{"list", "--json", "missing"}, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    auto result = Tool(c.args);
    EXPECT_EQ(result.status, 2) << result.err;
    const json document = Document(result);
    ASSERT_TRUE(document.is_object()) << result.out;
    EXPECT_EQ(document.size(), 1u) << result.out;
    const std::string message = document.value("error", "");
    EXPECT_NE(message.find(c.message), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "linkpatch-tool: " + message + "\n");
  }
  // Without --json, none; bad usage is no input to refuse.
  auto text = Tool({"show", "cut.exe"});
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(Tool({"show", "--json"}).out, "");
}

TEST_F(ToolTest, IndexJsonHoldsTheTextsFigures) {
  MakeGame(gamegen::SampleInstallation(CountsA()));
  Bytes index = testing_support::ReadBytes(game() / "LINKDATA.idx");
  index.resize(index.size() + 64, 0);  // two records after the last slice
  index[index.size() - 64] = 0x20;
  testing_support::WriteBytes(game() / "LINKDATA.idx", index);
  auto text = Tool({"index"});
  ASSERT_EQ(text.status, 0) << text.err;
  auto result = Tool({"index", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const json document = Document(result);
  ASSERT_EQ(document["archives"].size(), 5u);
  std::string expected;
  for (const json& a : document["archives"])
    expected += a["file"].get<std::string>() + ": records " + a["firstRecord"].dump() + ".." + a["lastRecord"].dump() +
                " (" + a["records"].dump() + "), " + a["compressed"].dump() + " compressed, " + a["length"].dump() +
                " bytes\n";
  expected += "LINKDATA.idx: " + document["index"]["records"].dump() + " records\n";
  ASSERT_EQ(document["outsideSlices"].size(), 1u);
  const json& outside = document["outsideSlices"][0];
  expected += "no slice: records " + outside["firstRecord"].dump() + ".." + outside["lastRecord"].dump() + " (" +
              outside["records"].dump() + "), " + outside["where"].get<std::string>() + "\n";
  std::string counts;
  for (const json& n : document["counts"]) counts += (counts.empty() ? "" : ",") + n.dump();
  EXPECT_EQ(text.out, expected + counts + "\n");
  EXPECT_EQ(document["index"]["everyOneInASlice"], false);
}

// check --json and apply --json on generated cases: the run's lines, the
// entries and the figures of the text forms.
TEST_F(ToolTest, CheckAndApplyJsonHoldTheRunsLinesAndFigures) {
  std::set<std::string> ends;
  for (uint32_t seed = 2000; seed < 2024; ++seed) {
    SCOPED_TRACE("case " + std::to_string(seed));
    GeneratedCase generated = CaseGenerator(Stub(), seed).Make(seed % SCENARIO_COUNT);
    WriteGeneratedGame(game(), generated);
    WritePatch(generated.patch);

    auto text = Tool({"check", "patch.exe"});
    auto result = Tool({"check", "--json", "patch.exe"});
    EXPECT_EQ(result.status, text.status);
    EXPECT_EQ(result.err, "");
    const json checked = Document(result);
    EXPECT_EQ(Joined(checked["lines"]), text.out);
    EXPECT_EQ(checked["status"], text.status);
    ends.insert(checked["end"].get<std::string>());
    const json& s = checked["summary"];
    const json& c = checked["changes"];
    const std::string summary = "would apply " + s["applied"].dump() + ", refuse " + s["refused"].dump() + ", skip " +
                                s["skipped"].dump() + " entries; would expand " + s["expanded"].dump() +
                                "; archives would grow by " + c["archiveGrowth"].dump() + " bytes; " +
                                c["bytesWritten"].dump() + " bytes written, " + c["bytesOverwritten"].dump() +
                                " of them over existing bytes\n";
    // The run's "Can't open NAME" is followed on standard error by NAME and
    // the system's reason.
    std::string reason;
    if (text.out.rfind("Can't open ", 0) == 0) {
      const std::string name = text.out.substr(11, text.out.find('\n') - 11);
      EXPECT_EQ(text.err.rfind("linkpatch-tool: " + name + ": ", 0), 0u) << text.err;
      reason = text.err.substr(0, text.err.find('\n') + 1);
    }
    EXPECT_EQ(text.err, reason + summary);
    size_t done = 0;
    for (const json& entry : checked["entries"]) done += entry["ending"] == "done" ? 1 : 0;
    EXPECT_EQ(s["applied"], done);

    const auto before = Snapshot();
    auto applied = Tool({"apply", "--json", "patch.exe", "--undo", "u.undo"});
    const json document = Document(applied);
    if (document.contains("error")) {
      // A dry run that fails stops apply before the run, with an error.
      EXPECT_EQ(checked["end"], "failed") << applied.err;
      EXPECT_EQ(applied.status, 2);
      EXPECT_EQ("linkpatch-tool: " + document["error"].get<std::string>() + "\n", applied.err);
      EXPECT_EQ(Snapshot(), before);
      continue;
    }
    EXPECT_EQ(document["status"], applied.status);
    EXPECT_EQ(Joined(document["lines"]), text.out);
    EXPECT_EQ(document["entries"], checked["entries"]);
    // The run the dry run foresaw, in the same keys.
    EXPECT_EQ(document["summary"], s);
    EXPECT_EQ(document["warnings"], checked["warnings"]);
    EXPECT_EQ(document["undoFile"].is_null(), !fs::exists(game() / "u.undo"));
    if (fs::exists(game() / "u.undo")) {
      // The undo file is written before the run from what it can change; a
      // run whose every change was refused (an expansion that failed) left
      // nothing to undo.
      const bool changed = Snapshot() != before;
      auto undone = Tool({"undo", "u.undo"});
      EXPECT_EQ(undone.status, changed ? 0 : 1) << undone.err;
      if (!changed) {
        EXPECT_NE(undone.err.find("nothing to undo"), std::string::npos) << undone.err;
      }
      fs::remove(game() / "u.undo");
    }
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_GE(ends.size(), 3u) << "the cases reach several ends of the run";
}

// The keys of an object, in the order of the document.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto item = object.begin(); item != object.end(); ++item) keys.push_back(item.key());
  return keys;
}

// check --json and apply --json: the same keys for the same things, and the
// warnings about the patch's targets that standard error gives, in a game
// as stock, with the patch applied, and with another patch's entry where
// one of its targets is.
TEST_F(ToolTest, CheckAndApplyJsonShareTheirKeysAndCarryTheWarnings) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  ASSERT_EQ(Tool({"extract", "-o", "out", "1:1", "2:3"}).status, 0);
  for (const char* name : {"out/LINKDATA1/1.bin", "out/LINKDATA2/3.bin"}) {
    Bytes bytes = testing_support::ReadBytes(game() / name);
    bytes.at(5) ^= 1;  // before any motion block: whole-entry patches
    testing_support::WriteBytes(game() / name, bytes);
  }
  auto built = Tool({"build", "-o", "mod.exe", "--from", "out"});
  ASSERT_EQ(built.status, 0) << built.err;
  const gamegen::Entry& target = installation.archives[2][3];
  BuildPatch(LAYOUT_FIRST, {{2, 3, PATCH_TYPE_ENTRY, Bytes(target.compressed ? target.size : target.stored.size(), 7), ""}},
             "other.exe");

  const std::vector<std::string> shared = {"patch", "status", "end", "lines", "entries", "summary", "warnings"};
  const struct {
    const char* game;
    std::vector<std::vector<std::string>> before;  // what makes that game
    std::vector<std::string> warnings;
    bool installedAlready;  // apply writes nothing: the ledger has it installed
    bool overwrites;        // apply overwrites an installed mod (--overwrite)
  } stages[] = {
      {"stock", {}, {}, false, false},
      {"with the patch applied",
       {{"apply", "mod.exe", "--undo", "mod.undo"}},
       {"entry #0 (LINKDATA1-1): already applied", "entry #1 (LINKDATA2-3): already applied"},
       true,
       false},
      {"with another patch's entry 2-3",
       {{"undo", "mod.undo"}, {"apply", "other.exe", "--undo", "other.undo"}},
       {"entry #1 (LINKDATA2-3): made for other contents"},
       false,
       true},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.game);
    for (const auto& args : stage.before) ASSERT_EQ(Tool(args).status, 0) << args[0];
    const auto before = Snapshot();
    std::vector<std::string> checkArgs = {"check", "--json", "mod.exe"};
    std::vector<std::string> applyArgs = {"apply", "--json", "mod.exe", "--undo", "stage.undo"};
    if (stage.overwrites) {
      checkArgs.push_back("--overwrite");
      applyArgs.push_back("--overwrite");
    }
    auto check = Tool(checkArgs);
    auto apply = Tool(applyArgs);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(apply.status, 0) << apply.err;
    const auto checked = nlohmann::ordered_json::parse(check.out);
    const auto applied = nlohmann::ordered_json::parse(apply.out);
    std::vector<std::string> keys = shared;
    keys.insert(keys.end(),
                {"changes", "files", "installedAlready", "overwrites", "refusedForConflicts", "changedOutside"});
    EXPECT_EQ(Keys(checked), keys);
    // What apply meets in the ledger, check says alike.
    for (const char* key : {"installedAlready", "overwrites", "refusedForConflicts", "changedOutside"})
      EXPECT_EQ(checked[key], applied[key]) << key;
    keys = shared;
    keys.insert(keys.end(), {"undoFile", "stoppedEarlier", "installedAlready", "overwrites", "refusedForConflicts",
                             "changedOutside"});
    EXPECT_EQ(Keys(applied), keys);
    EXPECT_EQ(Keys(checked["summary"]), (std::vector<std::string>{"applied", "refused", "skipped", "expanded"}));
    EXPECT_EQ(applied["installedAlready"].is_string(), stage.installedAlready) << applied["installedAlready"];
    EXPECT_EQ(applied["overwrites"].empty(), !stage.overwrites) << applied["overwrites"];
    EXPECT_EQ(applied["refusedForConflicts"], false);
    // A patch installed already is not run again: nothing applied.
    if (!stage.installedAlready) {
      EXPECT_EQ(checked["summary"], applied["summary"]);
    }
    EXPECT_EQ(checked["summary"]["applied"], 2);
    EXPECT_EQ(checked["warnings"], nlohmann::ordered_json(stage.warnings));
    EXPECT_EQ(applied["warnings"], nlohmann::ordered_json(stage.warnings));
    for (const std::string& warning : stage.warnings) {
      EXPECT_NE(check.err.find("linkpatch-tool: warning: " + warning + "\n"), std::string::npos) << check.err;
      EXPECT_NE(apply.err.find("linkpatch-tool: warning: " + warning + "\n"), std::string::npos) << apply.err;
    }
    if (!applied["undoFile"].is_null()) {
      EXPECT_EQ(Tool({"undo", "stage.undo"}).status, 0);
    }
    fs::remove(game() / "stage.undo");
    EXPECT_EQ(Snapshot(), before);
  }
}

// build --json and diff --json describe the patch they wrote as show reads
// it back: its length, layout and every entry, with where its data came from.
TEST_F(ToolTest, BuildAndDiffJsonDescribeThePatchAsShowReadsIt) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  ASSERT_EQ(Tool({"extract", "-o", "out", "0:2", "--motion"}).status, 0);
  Bytes motion = testing_support::ReadBytes(game() / "out/LINKDATA0/2.motion.bin");
  motion.at(40) ^= 1;
  testing_support::WriteBytes(game() / "out/LINKDATA0/2.motion.bin", motion);
  const gamegen::Entry& plain = installation.archives[1][0];
  Data("d1.bin", Bytes(plain.compressed ? plain.size : plain.stored.size(), 4));
  Data("d2.bin", Bytes(MOTION_BLOCK_LENGTH, 5));
  // MODIFIED: the game with entry 1-0 replaced.
  fs::create_directory(game() / "modified");
  for (const std::string& name : GameFiles()) fs::copy_file(game() / name, game() / "modified" / name);
  BuildPatch(LAYOUT_FIRST, {{1, 0, PATCH_TYPE_ENTRY, Bytes(plain.compressed ? plain.size : plain.stored.size(), 4), ""}},
             "to-modified.exe");
  ASSERT_EQ(Tool({"apply", "to-modified.exe", "--dir", "modified", "--undo", "m.undo"}).status, 0);

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> from;  // each entry's
  } cases[] = {
      {{"build", "--json", "-o", "typed.exe", "--counts-from", ".", "1:0:entry:d1.bin", "2:2:motion:d2.bin"},
       {"d1.bin", "d2.bin"}},
      {{"build", "--json", "-o", "from.exe", "--from", "out"}, {"LINKDATA0/2.motion.bin"}},
      {{"diff", "--json", ".", "modified", "-o", "diff.exe"}, {"LINKDATA1-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[4]);
    auto result = Tool(c.args);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto document = nlohmann::ordered_json::parse(result.out);
    EXPECT_EQ(Keys(document), (std::vector<std::string>{"patch", "length", "stub", "layoutVariant", "layout", "entries"}));
    const std::string patch = document["patch"].get<std::string>();
    EXPECT_EQ(document["length"], fs::file_size(game() / patch));
    const auto shown = nlohmann::ordered_json::parse(Tool({"show", "--json", patch}).out);
    EXPECT_EQ(document["layoutVariant"], shown["trailer"]["layoutVariant"]);
    EXPECT_EQ(document["layout"], shown["trailer"]["layout"]);
    ASSERT_EQ(document["entries"].size(), shown["entries"].size());
    ASSERT_EQ(document["entries"].size(), c.from.size());
    for (size_t n = 0; n < c.from.size(); ++n) {
      const auto& entry = document["entries"][n];
      const auto& read = shown["entries"][n];
      EXPECT_EQ(entry["table"], n);
      for (const char* key : {"archive", "position", "storedIndex", "dataLength"}) EXPECT_EQ(entry[key], read[key]) << key;
      EXPECT_EQ(entry["type"], read["typeName"]);
      std::string from = entry["from"].get<std::string>();
      std::replace(from.begin(), from.end(), '\\', '/');  // a Windows tool's path
      EXPECT_EQ(from.substr(from.size() - std::min(from.size(), c.from[n].size())), c.from[n]) << from;
    }
  }
}

// extract --json lists every file it wrote as the manifest records it.
TEST_F(ToolTest, ExtractJsonListsEveryFileWritten) {
  MakeGame(gamegen::SampleInstallation(CountsA()));
  auto result = Tool({"extract", "--json", "-o", "out", "1:1", "2:2", "--motion"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto document = nlohmann::ordered_json::parse(result.out);
  EXPECT_EQ(Keys(document), (std::vector<std::string>{"out", "manifest", "entries", "files", "notExtracted"}));
  EXPECT_EQ(document["out"], "out");
  std::string manifest = document["manifest"].get<std::string>();
  std::replace(manifest.begin(), manifest.end(), '\\', '/');  // a Windows tool's path
  EXPECT_EQ(manifest, "out/linkpatch-extract.json");
  EXPECT_TRUE(fs::is_regular_file(game() / manifest));
  EXPECT_EQ(document["entries"], 2);
  EXPECT_EQ(document["notExtracted"], nlohmann::ordered_json::array());
  std::vector<std::string> names;
  for (const auto& file : document["files"]) {
    const std::string name = file["file"].get<std::string>();
    names.push_back(name);
    const Bytes bytes = testing_support::ReadBytes(game() / "out" / name);
    EXPECT_EQ(file["size"], bytes.size()) << name;
    EXPECT_EQ(file["crc"], Crc32(bytes.data(), bytes.size())) << name;
    EXPECT_EQ(file["kind"], name.find(".motion.") != std::string::npos ? "motion" : "entry") << name;
  }
  // 1-1 holds no motion block, 2-2 one.
  EXPECT_EQ(names, (std::vector<std::string>{"LINKDATA1/1.bin", "LINKDATA2/2.bin", "LINKDATA2/2.motion.bin"}));
}

TEST_F(ToolTest, ConflictsJsonHoldsEveryPair) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  BuildPatch(LAYOUT_FIRST, {{2, 2, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, 1), ""}}, "a.exe");
  BuildPatch(LAYOUT_FIRST,
             {{0, 1, PATCH_TYPE_ENTRY, Bytes(installation.archives[0][1].stored.size(), 2), ""},
              {2, 2, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, 2), ""}},
             "b.exe");
  for (bool withDir : {false, true}) {
    SCOPED_TRACE(withDir ? "by bytes" : "by entry");
    std::vector<std::string> args = {"conflicts", "a.exe", "b.exe"};
    if (withDir) args.insert(args.end(), {"--dir", "."});
    auto text = Tool(args);
    args.push_back("--json");
    auto result = Tool(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(text.status, 1);
    const json document = Document(result);
    EXPECT_EQ(document["by"], withDir ? "bytes" : "entry");
    ASSERT_EQ(document["count"], 1);
    const json& pair = document["conflicts"][0];
    std::string line = "conflict: a.exe #" + pair["first"]["table"].dump() + " (LINKDATA2-2 motion) and b.exe #" +
                       pair["second"]["table"].dump() + " (LINKDATA2-2 motion)";
    EXPECT_EQ(pair["second"]["table"], 1);
    if (withDir) {
      line += ": bytes " + pair["bytes"]["first"].dump() + ".." + pair["bytes"]["last"].dump() + " of " +
              pair["bytes"]["in"].get<std::string>();
      EXPECT_EQ(pair["bytes"]["last"].get<uint64_t>() - pair["bytes"]["first"].get<uint64_t>() + 1,
                MOTION_BLOCK_LENGTH);
    } else {
      EXPECT_FALSE(pair.contains("bytes"));
    }
    EXPECT_EQ(text.out, line + "\n");
  }
  auto none = Tool({"conflicts", "a.exe", "--json"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(Document(none)["conflicts"], json::array());
}

// The bytes of the JSON string that follows "key": in a document, read as a
// script reads them: \udc80..\udcff is the byte 0x80..0xff (Python's
// "surrogateescape"). nlohmann refuses a lone surrogate, hence by hand.
std::string StringBytes(const std::string& document, const std::string& key) {
  const std::string start = "\"" + key + "\": \"";
  size_t i = document.find(start);
  if (i == std::string::npos) {
    ADD_FAILURE() << "no string " << key << " in " << document;
    return std::string();
  }
  std::string bytes;
  for (i += start.size(); i < document.size() && document[i] != '"'; ++i) {
    if (document[i] != '\\') {
      bytes += document[i];
      continue;
    }
    const char c = document[++i];
    if (c != 'u') {
      bytes += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      continue;
    }
    const unsigned code = static_cast<unsigned>(std::stoul(document.substr(i + 1, 4), nullptr, 16));
    i += 4;
    if (code >= 0xdc80 && code <= 0xdcff) {
      bytes += static_cast<char>(code - 0xdc00);
    } else if (code < 0x80) {
      bytes += static_cast<char>(code);
    } else {
      ADD_FAILURE() << "an escape the tool does not write: " << code;
    }
  }
  return bytes;
}

// The document with its surrogate escapes made plain characters: one that
// nlohmann parses.
json Parsed(const std::string& document) {
  return json::parse(std::regex_replace(document, std::regex(R"(\\udc([89a-f][0-9a-f]))"), "\\u00$1"));
}

// Text that is not UTF-8 (a file name may hold any bytes) makes a document
// that holds its bytes.
TEST_F(ToolTest, JsonOfANameThatIsNotUtf8) {
  if (!testing_support::TargetPrograms().launcher.empty()) GTEST_SKIP() << "POSIX file names";
  BuildPatch(LAYOUT_FIRST, {{0, 0, PATCH_TYPE_ENTRY, Bytes(10, 1), ""}}, "mod-\xff.exe");
  auto result = Tool({"show", "--json", "mod-\xff.exe"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\"file\": \"mod-\\udcff.exe\""), std::string::npos) << result.out;
  EXPECT_EQ(StringBytes(result.out, "file"), "mod-\xff.exe");
  EXPECT_NO_THROW(Parsed(result.out)) << result.out;
}

// A patch given with "." and ".." is named without them, as the file it is;
// where a ".." follows a link the path stays as given (made absolute): left
// without it, it would name another file.
TEST_F(ToolTest, APatchIsNamedByItsPathWithoutDots) {
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const gamegen::Entry& target = installation.archives[1][1];
  BuildPatch(LAYOUT_FIRST, {{1, 1, PATCH_TYPE_ENTRY, Bytes(target.compressed ? target.size : target.stored.size(), 3), ""}},
             "mod.exe");
  fs::create_directories(game() / "sub");
  auto checked = Tool({"check", "--json", "./sub/../mod.exe"});
  // As the system under test spells paths: "/" or "\\" between the names.
  std::string shown = Parsed(checked.out)["patch"];
  std::replace(shown.begin(), shown.end(), '\\', '/');
  const std::string tail = "/" + game().filename().string() + "/mod.exe";
  EXPECT_EQ(shown.size() >= tail.size() ? shown.substr(shown.size() - tail.size()) : shown, tail) << checked.out;
  EXPECT_EQ(shown.find("/./"), std::string::npos) << checked.out;
  EXPECT_EQ(shown.find("/../"), std::string::npos) << checked.out;
  if (!testing_support::TargetPrograms().launcher.empty()) return;  // links: POSIX
  const fs::path elsewhere = game() / "elsewhere";
  fs::create_directories(elsewhere / "inner");
  fs::copy_file(game() / "mod.exe", elsewhere / "mod.exe");
  fs::create_symlink(elsewhere / "inner", game() / "link");
  auto linked = Tool({"check", "--json", "link/../mod.exe"});
  EXPECT_EQ(Parsed(linked.out)["patch"], (fs::absolute(game()) / "link/../mod.exe").string()) << linked.out;
}

// apply --json names the undo file it wrote, in a folder and after a patch
// whose names are no UTF-8: the name a script reads back is that file, and
// undo takes the patch out with it.
TEST_F(ToolTest, ApplyJsonUndoFileThatIsNotUtf8IsTheFile) {
  if (!testing_support::TargetPrograms().launcher.empty()) GTEST_SKIP() << "POSIX file names";
  const gamegen::Installation installation = gamegen::SampleInstallation(CountsA());
  MakeGame(installation);
  const auto original = Snapshot();
  const gamegen::Entry& target = installation.archives[1][1];
  const std::string patch = "mod-\xff\xfe\xc3.exe";
  BuildPatch(LAYOUT_FIRST, {{1, 1, PATCH_TYPE_ENTRY, Bytes(target.compressed ? target.size : target.stored.size(), 3), ""}},
             patch);
  auto applied = Tool({"apply", "--json", patch});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const json document = Parsed(applied.out);
  EXPECT_EQ(document["summary"]["applied"], 1);
  EXPECT_EQ(fs::path(StringBytes(applied.out, "patch")).filename(), patch);
  const fs::path undo = StringBytes(applied.out, "undoFile");
  EXPECT_EQ(undo.filename().string().rfind("mod-\xff\xfe\xc3-", 0), 0u) << applied.out;
  ASSERT_TRUE(fs::is_regular_file(undo)) << applied.out;
  EXPECT_TRUE(fs::equivalent(undo.parent_path(), game() / "linkpatch-mods"));
  EXPECT_NE(Snapshot(), original);
  auto undone = Tool({"undo", undo.string()});
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(Snapshot(), original);
}

// extract --json and build --json name folders and patches that are no
// UTF-8 by their bytes, as the other documents do.
TEST_F(ToolTest, ExtractAndBuildJsonOfNamesThatAreNotUtf8) {
  if (!testing_support::TargetPrograms().launcher.empty()) GTEST_SKIP() << "POSIX file names";
  MakeGame(gamegen::SampleInstallation(CountsA()));
  const std::string out = "out-\xff\xc3";
  auto extracted = Tool({"extract", "--json", "-o", out, "1:1"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_NE(extracted.out.find("\"out\": \"out-\\udcff\\udcc3\""), std::string::npos) << extracted.out;
  EXPECT_EQ(StringBytes(extracted.out, "out"), out);
  EXPECT_TRUE(fs::is_regular_file(game() / StringBytes(extracted.out, "manifest")));
  Bytes bytes = testing_support::ReadBytes(game() / out / "LINKDATA1" / "1.bin");
  bytes.at(3) ^= 1;
  testing_support::WriteBytes(game() / out / "LINKDATA1" / "1.bin", bytes);
  const std::string patch = "mod-\xfe.exe";
  auto built = Tool({"build", "--json", "-o", patch, "--from", out});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(StringBytes(built.out, "patch"), patch);
  EXPECT_EQ(StringBytes(built.out, "from"), out + "/LINKDATA1/1.bin");
  EXPECT_EQ(Parsed(built.out)["length"], fs::file_size(game() / patch));
}

}  // namespace
}  // namespace e2e
