// A mod maker's round trip through linkpatch-tool, run as processes: list and
// extract an installation, edit the files, build a patch from them (or diff
// two installations), check and apply it, with the patch's CRCs guarding its
// data.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "patch/payload.h"
#include "patch/patch_info.h"
#include "base/coding.h"
#include "archive/motion.h"
#include "tests/e2e/tool_fixture.h"
#include "tests/support/child_process.h"

namespace e2e {
namespace {

using gamegen::Bytes;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

// Record counts of the test installation: not the patcher's own, so every
// patch made from it must carry them stamped.
const uint32_t kCounts[5] = {6, 4, 4, 3, 3};

enum class Kind { Plain, Zlib, Raw, Mixed, Motion3, Motion4, ZlibMotion3, ZlibMotion4 };

// What each entry is: every way an entry is stored, a compressed entry 0
// (archive 4), and one damaged compressed entry (archive 3, entry 2).
const Kind kKinds[5][6] = {
    {Kind::Plain, Kind::Zlib, Kind::Motion3, Kind::ZlibMotion4, Kind::Raw, Kind::Mixed},
    {Kind::Plain, Kind::Mixed, Kind::Motion4, Kind::Plain},
    {Kind::Plain, Kind::Zlib, Kind::ZlibMotion3, Kind::Plain},
    {Kind::Plain, Kind::Plain, Kind::Zlib},
    {Kind::Zlib, Kind::Motion3, Kind::Raw},
};
constexpr uint32_t kDamagedArchive = 3, kDamagedPosition = 2;

bool IsMotion(Kind kind) { return kind >= Kind::Motion3; }
uint32_t MotionWithin(Kind kind) { return kind == Kind::Motion3 || kind == Kind::ZlibMotion3 ? 16 : 32; }

Bytes Noise(size_t n, uint32_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(seed >> 23);
  }
  return out;
}

// Writes a file, making its folders.
void Put(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  WriteBytes(path, bytes);
}

uint32_t Le32(const Bytes& b, size_t at) {
  if (b.size() < 4 || at > b.size() - 4) throw std::out_of_range("Le32 past the end");
  return DecodeFixed32(b.data() + at);
}

// An installation of kKinds with the plain contents of every entry.
struct ModGame {
  gamegen::Installation installation;
  std::vector<Bytes> contents[5];
};

ModGame MakeModGame(uint32_t seed) {
  ModGame made;
  gamegen::ChunkOptions small;
  small.chunkSize = 0x1000;
  gamegen::ChunkOptions raw = small;
  raw.level = 0;  // stored deflate blocks are longer than their input: every chunk raw
  for (uint32_t k = 0; k < 5; ++k) {
    for (uint32_t p = 0; p < kCounts[k]; ++p) {
      const uint32_t s = seed + k * 100 + p;
      const size_t size = 5000 + (s * 7919) % 20000;
      const Kind kind = kKinds[k][p];
      Bytes contents;
      if (kind == Kind::Mixed) {
        contents = gamegen::MakeContents(0x1000, s);  // compresses: a zlib chunk
        const Bytes noise = Noise(0x1000, s);         // does not: a raw chunk
        contents.insert(contents.end(), noise.begin(), noise.end());
        const Bytes more = gamegen::MakeContents(size % 0x1000 + 1, s + 1);
        contents.insert(contents.end(), more.begin(), more.end());
      } else if (IsMotion(kind)) {
        const uint32_t blocks = MotionWithin(kind) == 16 ? 3 : 4;
        contents = gamegen::MotionEntry(blocks, gamegen::MakeContents(MOTION_BLOCK_LENGTH, s), size % 3000, s);
      } else {
        contents = gamegen::MakeContents(size, s);
      }
      const bool compressed = kind == Kind::Zlib || kind == Kind::Raw || kind == Kind::Mixed ||
                              kind == Kind::ZlibMotion3 || kind == Kind::ZlibMotion4;
      made.installation.archives[k].push_back(compressed
                                                  ? gamegen::CompressedEntry(contents, kind == Kind::Raw ? raw : small)
                                                  : gamegen::PlainEntry(contents));
      made.contents[k].push_back(contents);
    }
  }
  return made;
}

class ModTest : public ToolTest {
 protected:
  // Writes the installation into the folder `dir` of the game folder
  // ("." for the game folder itself), the damaged entry's first zlib chunk
  // broken when asked.
  void WriteGame(const std::string& dir, const ModGame& made, bool damage) {
    std::string error;
    ASSERT_TRUE(gamegen::WriteInstallation(game() / dir, made.installation, &error)) << error;
    if (!damage) return;
    const std::vector<gamegen::Record> records = gamegen::LayOut(made.installation);
    size_t r = 0;
    for (uint32_t k = 0; k < kDamagedArchive; ++k) r += kCounts[k];
    const fs::path archive = game() / dir / GameFiles()[kDamagedArchive];
    Bytes bytes = ReadBytes(archive);
    const size_t at = static_cast<size_t>(records[r + kDamagedPosition].offset);
    ASSERT_NE(Le32(bytes, at + 12), 0x1000u) << "its first chunk must be a zlib one";
    bytes[at + 128 + 4] ^= 0xFF;
    bytes[at + 128 + 5] ^= 0xFF;
    WriteBytes(archive, bytes);
  }

  Bytes File(const std::string& name) const { return ReadBytes(game() / name); }
  bool Exists(const std::string& name) const { return fs::exists(game() / name); }

  static std::string Name(uint32_t k, uint32_t p, bool motion = false) {
    return "LINKDATA" + std::to_string(k) + "/" + std::to_string(p) + (motion ? ".motion.bin" : ".bin");
  }

  // Every extracted .bin under dir holds expected's contents (the damaged
  // entry none).
  void ExpectExtracted(const std::string& dir, const std::vector<Bytes> (&expected)[5], bool damaged) {
    for (uint32_t k = 0; k < 5; ++k)
      for (uint32_t p = 0; p < kCounts[k]; ++p) {
        SCOPED_TRACE(Name(k, p));
        if (damaged && k == kDamagedArchive && p == kDamagedPosition) {
          EXPECT_FALSE(Exists(dir + "/" + Name(k, p)));
          continue;
        }
        ASSERT_TRUE(Exists(dir + "/" + Name(k, p)));
        EXPECT_TRUE(File(dir + "/" + Name(k, p)) == expected[k][p]);
      }
  }

  // The game files of a folder of the game folder.
  std::vector<Bytes> GameOf(const std::string& dir) const {
    std::vector<Bytes> files;
    for (const std::string& name : GameFiles()) files.push_back(ReadBytes(game() / dir / name));
    return files;
  }

  // (archive, position, type) of every entry of a patch, from show --json.
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> PatchEntries(const std::string& patch) {
    auto shown = Tool({"show", "--json", patch});
    EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> entries;
    for (size_t at = 0; (at = shown.out.find("\"archive\": ", at)) != std::string::npos; ++at) {
      uint32_t archive = 0, position = 0, type = 0;
      unsigned stored = 0;
      EXPECT_EQ(std::sscanf(shown.out.c_str() + at, "\"archive\": %u, \"storedIndex\": %u, \"position\": %u, \"type\": %u",
                            &archive, &stored, &position, &type),
                4);
      entries.emplace_back(archive, position, type);
    }
    return entries;
  }
};

TEST_F(ModTest, ExtractWritesEveryEntrysPlainContents) {
  const ModGame made = MakeModGame(1);
  WriteGame("game", made, true);

  auto all = Tool({"extract", "game", "-o", "out", "--motion"});
  EXPECT_EQ(all.status, 1) << all.err;
  EXPECT_NE(all.err.find("linkpatch-tool: LINKDATA3-2: not extracted"), std::string::npos) << all.err;
  EXPECT_EQ(all.err.find("extracting"), std::string::npos) << "progress only on a terminal";
  ExpectExtracted("out", made.contents, true);
  for (uint32_t k = 0; k < 5; ++k)
    for (uint32_t p = 0; p < kCounts[k]; ++p) {
      SCOPED_TRACE(Name(k, p, true));
      const Kind kind = kKinds[k][p];
      ASSERT_EQ(Exists("out/" + Name(k, p, true)), IsMotion(kind));
      if (!IsMotion(kind)) continue;
      const Bytes& contents = made.contents[k][p];
      const auto block = contents.begin() + MotionWithin(kind);
      EXPECT_TRUE(File("out/" + Name(k, p, true)) == Bytes(block, block + MOTION_BLOCK_LENGTH));
    }

  // Named entries only: a compressed entry 0 and a plain one.
  auto some = Tool({"extract", "-o", "some", "game", "4:0", "1:3"});
  EXPECT_EQ(some.status, 0) << some.err;
  EXPECT_TRUE(File("some/" + Name(4, 0)) == made.contents[4][0]);
  EXPECT_TRUE(File("some/" + Name(1, 3)) == made.contents[1][3]);
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(game() / "some")) files += entry.is_regular_file();
  EXPECT_EQ(files, 3u) << "the two and the manifest";
  EXPECT_TRUE(Exists("some/linkpatch-extract.json"));
}

TEST_F(ModTest, ExtractShowsProgressOnATerminal) {
  if (!CanRunOnATerminal()) GTEST_SKIP() << "needs script(1) and a native target";
  WriteGame("game", MakeModGame(8), false);
  auto result = ToolOnATerminal("extract game -o out 0:1 2:2 4:0");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("\rextracting: 1/3 entries"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\rextracting: 3/3 entries"), std::string::npos) << result.out;
}

// Ctrl-C (SIGINT) at any moment of extract: it stopped with no file under
// its name and no temporary left, or it had put every file in place already,
// each whole; never a part of them.
TEST_F(ModTest, ExtractStoppedByCtrlCPutsNoFileInPlace) {
  if (!testing_support::TargetPrograms().launcher.empty()) GTEST_SKIP() << "a POSIX signal to the native tool";
  const uint32_t counts[5] = {60, 60, 60, 60, 60};
  std::string error;
  ASSERT_TRUE(gamegen::WriteInstallation(game() / "game", gamegen::SampleInstallation(counts), &error)) << error;
  ASSERT_EQ(Tool({"extract", "game", "-o", "whole"}).status, 0);
  std::map<fs::path, Bytes> whole;
  for (const auto& item : fs::recursive_directory_iterator(game() / "whole"))
    if (item.is_regular_file()) whole[item.path().lexically_relative(game() / "whole")] = ReadBytes(item.path());
  ASSERT_EQ(whole.size(), 301u) << "300 entries and the manifest";

  int stopped = 0;
  for (int delay : {0, 10, 30, 60, 100, 150, 250, 400}) {
    SCOPED_TRACE("SIGINT after " + std::to_string(delay) + " ms");
    const std::string out = "out-" + std::to_string(delay);
    testing_support::ChildProcess child(
        testing_support::TargetCommand(testing_support::TargetPrograms().tool, {"extract", "game", "-o", out}),
        game());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(child.pid(), SIGINT);
    const int status = child.Wait();
    std::map<fs::path, Bytes> found;
    if (fs::exists(game() / out))
      for (const auto& item : fs::recursive_directory_iterator(game() / out))
        if (!item.is_directory()) found[item.path().lexically_relative(game() / out)] = ReadBytes(item.path());
    if (status == 130) {
      ++stopped;
      EXPECT_TRUE(found.empty()) << found.size() << " files, the first " << found.begin()->first;
    } else {
      EXPECT_EQ(status, 0) << child.err();
      EXPECT_TRUE(found == whole) << found.size() << " files";
    }
  }
  EXPECT_GT(stopped, 0) << "no run was stopped";
}

TEST_F(ModTest, ListShowsEveryEntryAsTheRunFindsIt) {
  const ModGame made = MakeModGame(2);
  WriteGame("game", made, true);
  const std::vector<gamegen::Record> records = gamegen::LayOut(made.installation);
  auto json = Tool({"list", "game", "--json"});
  EXPECT_EQ(json.status, 1) << "an entry is damaged";
  EXPECT_EQ(json.out.rfind("{\"archives\": [", 0), 0u) << json.out;
  const nlohmann::json document = nlohmann::json::parse(json.out);
  ASSERT_EQ(document["archives"].size(), 5u);
  for (uint32_t k = 0; k < 5; ++k) {
    EXPECT_EQ(document["archives"][k]["name"], "LINKDATA" + std::to_string(k) + ".BIN");
    ASSERT_EQ(document["archives"][k]["entries"].size(), kCounts[k]);
    for (uint32_t p = 0; p < kCounts[k]; ++p) {
      const nlohmann::json& entry = document["archives"][k]["entries"][p];
      EXPECT_EQ(entry["position"], p);
      EXPECT_EQ(entry["offset"], records[std::accumulate(kCounts, kCounts + k, 0u) + p].offset);
      EXPECT_EQ(entry["motion"].is_null(), !IsMotion(kKinds[k][p]));
    }
  }
  EXPECT_NE(json.out.find("{\"name\": \"LINKDATA4.BIN\", \"entries\": ["), std::string::npos);
  // Archive 0: entry 2 a plain motion entry, entry 3 a compressed one.
  const gamegen::Record& plainMotion = records[2];
  const gamegen::Record& zlibMotion = records[3];
  EXPECT_NE(json.out.find("{\"position\": 2, \"storedIndex\": {\"first\": 2, \"second\": 2}, \"offset\": " +
                          std::to_string(plainMotion.offset) + ", \"size\": " + std::to_string(plainMotion.size) +
                          ", \"storedSize\": " + std::to_string(plainMotion.storedSize) +
                          ", \"compressed\": false, \"damaged\": false, \"motion\": {\"blockCount\": 3, "
                          "\"blockOffset\": " + std::to_string(plainMotion.offset + 16) + ", \"blockPosition\": 16}}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"position\": 3, \"storedIndex\": {\"first\": 3, \"second\": 3}, \"offset\": " +
                          std::to_string(zlibMotion.offset) + ", \"size\": " + std::to_string(zlibMotion.size) +
                          ", \"storedSize\": " + std::to_string(zlibMotion.storedSize) +
                          ", \"compressed\": true, \"damaged\": false, \"motion\": {\"blockCount\": 4, "
                          "\"blockOffset\": null, \"blockPosition\": 32}}"),
            std::string::npos);
  // Archive 1 is shifted by 2 in the second layout; archive 3's entry 2 is damaged.
  EXPECT_NE(json.out.find("{\"position\": 1, \"storedIndex\": {\"first\": 1, \"second\": 3}"), std::string::npos);
  EXPECT_NE(json.out.find("\"compressed\": true, \"damaged\": true, \"motion\": null}"), std::string::npos);

  auto text = Tool({"list", "game"});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("LINKDATA0.BIN: 6 entries"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("motion: 4 blocks, block at 32 of its plain contents"), std::string::npos);
  EXPECT_NE(text.out.find("damaged: does not read"), std::string::npos);
}

// Each refusal writes nothing: no file in OUT changes, and none is added.
TEST_F(ModTest, ExtractRefusesWhatItCantDoCleanly) {
  WriteGame("game", MakeModGame(3), false);
  Put(game() / "busy" / "LINKDATA0" / "1.bin", Bytes{1, 2, 3});
  WriteBytes(game() / "plainfile", Bytes{4});
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"OUT holds a file it would write", {"extract", "game", "-o", "busy"}},
      {"OUT holds the named entry", {"extract", "game", "-o", "busy", "0:0", "0:1"}},
      {"OUT is a file", {"extract", "game", "-o", "plainfile"}},
      {"an entry past the archive's last", {"extract", "game", "-o", "busy", "1:4"}},
      {"archive 5", {"extract", "game", "-o", "busy", "5:0"}},
      {"no OUT", {"extract", "game"}},
      {"no installation", {"extract", "nowhere", "-o", "busy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Tool(c.args);
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_EQ(result.err.rfind("linkpatch-tool: ", 0), 0u) << result.err;
    EXPECT_EQ(File("busy/LINKDATA0/1.bin"), (Bytes{1, 2, 3}));
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(game() / "busy")) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(File("plainfile"), Bytes{4});
  }
}

// Edited files become a patch that check accepts and that apply, and the
// patch executable itself, turn into exactly those contents.
TEST_F(ModTest, BuildFromEditedFilesMakesExactlyThoseContents) {
  const ModGame made = MakeModGame(4);
  WriteGame(".", made, true);
  ASSERT_EQ(Tool({"extract", "-o", "out", "--motion"}).status, 1);

  std::vector<Bytes> expected[5];
  for (uint32_t k = 0; k < 5; ++k) expected[k] = made.contents[k];
  auto edit = [&](uint32_t k, uint32_t p, size_t at, bool motionFile) {
    const std::string name = "out/" + Name(k, p, motionFile);
    Bytes bytes = File(name);
    bytes.at(at) ^= 0x5A;
    WriteBytes(game() / name, bytes);
    expected[k][p].at(motionFile ? at + MotionWithin(kKinds[k][p]) : at) ^= 0x5A;
  };
  edit(0, 1, 7, false);       // compressed: the whole entry
  edit(0, 2, 16 + 100, false);  // plain motion entry, inside its block: the block
  edit(0, 3, 5, true);        // compressed motion entry's block file
  edit(1, 2, 20, false);      // plain motion entry between header and block: the whole entry
  edit(1, 2, 32 + 1000, false);
  edit(2, 3, 0, false);       // plain: the whole entry
  edit(4, 2, 4095, false);    // raw chunks: the whole entry
  edit(1, 1, 0x1000, false);  // zlib and raw chunks: the whole entry

  auto build = Tool({"build", "-o", "mod.exe", "--from", "out", "--against", ".", "--name", "Brighter hair", "--version",
                     "1.0", "--author", "Rin", "--description", "hair texture"});
  ASSERT_EQ(build.status, 0) << build.err;
  const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> entries = {
      {0, 1, PATCH_TYPE_ENTRY}, {0, 2, PATCH_TYPE_MOTION}, {0, 3, PATCH_TYPE_MOTION}, {1, 1, PATCH_TYPE_ENTRY},
      {1, 2, PATCH_TYPE_ENTRY}, {2, 3, PATCH_TYPE_ENTRY},  {4, 2, PATCH_TYPE_ENTRY}};
  EXPECT_EQ(PatchEntries("mod.exe"), entries);
  auto shown = Tool({"show", "mod.exe"});
  for (const char* text : {"\nname: Brighter hair\n", "\nversion: 1.0\n", "\nauthor: Rin\n",
                           "\ndescription: hair texture\n", ", made for contents of "})
    EXPECT_NE(shown.out.find(text), std::string::npos) << text << "\n" << shown.out;
  // PE32 for the 32-bit Windows build, PE32+ for the 64-bit one.
  EXPECT_NE(shown.out.find(testing_support::TargetPrograms().windows ? "patcher: PE32" : "patcher: ELF"),
            std::string::npos)
      << shown.out;
  if (testing_support::TargetPrograms().windows) {
    EXPECT_NE(shown.out.find(" (Windows program)\n"), std::string::npos) << shown.out;
  }

  const std::string lines = std::string(entries.size(), '.');
  auto check = Tool({"check", "mod.exe"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.err.find("warning"), std::string::npos) << check.err;
  fs::create_directory(game() / "copy");
  for (const std::string& name : GameFiles()) fs::copy_file(game() / name, game() / "copy" / name);

  // The patch executable applies it, its information block unread.
  auto run = Run(game() / "mod.exe");
  EXPECT_EQ(run.out, check.out + "Press Any Key...");
  auto apply = Tool({"apply", "mod.exe", "--dir", "copy", "--undo", "copy.undo"});
  EXPECT_EQ(apply.status, 0) << apply.err;
  EXPECT_EQ(apply.out, check.out);
  EXPECT_EQ(GameOf("copy"), Snapshot());

  // copy.undo lies beside the archives now: the files as they stand.
  ASSERT_EQ(Tool({"extract", "-o", "again", "--against-current"}).status, 1);
  ExpectExtracted("again", expected, true);

  // Once applied, every entry is reported as such, and the run's lines stay.
  auto again = Tool({"check", "mod.exe"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, check.out);
  for (size_t n = 0; n < entries.size(); ++n)
    EXPECT_NE(again.err.find("linkpatch-tool: warning: entry #" + std::to_string(n) + " ("), std::string::npos);
  size_t applied = 0;
  for (size_t at = 0; (at = again.err.find("): already applied\n", at)) != std::string::npos; ++at) ++applied;
  EXPECT_EQ(applied, entries.size()) << again.err;

  // An installation whose target holds other contents than the patch was
  // made for: said of that entry alone.
  ASSERT_EQ(Tool({"undo", "copy.undo", "--dir", "copy"}).status, 0);
  const std::vector<gamegen::Record> records = gamegen::LayOut(made.installation);
  Bytes archive2 = ReadBytes(game() / "copy" / "LINKDATA2.BIN");
  archive2.at(static_cast<size_t>(records[kCounts[0] + kCounts[1] + 3].offset) + 9) ^= 1;  // entry 2-3, plain
  WriteBytes(game() / "copy" / "LINKDATA2.BIN", archive2);
  auto other = Tool({"check", "mod.exe", "copy"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, check.out);
  EXPECT_EQ(other.err.rfind("linkpatch-tool: warning: entry #5 (LINKDATA2-3): made for other contents\n", 0), 0u)
      << other.err;
  EXPECT_EQ(other.err.find("warning", 20), std::string::npos) << other.err;
}

// Each refusal names the file and writes no patch.
TEST_F(ModTest, BuildFromRefusesFilesNoPatchCanMake) {
  const ModGame made = MakeModGame(5);
  WriteGame(".", made, false);
  auto edited = [&](uint32_t k, uint32_t p) {
    Bytes bytes = made.contents[k][p];
    bytes[bytes.size() / 2] ^= 1;
    return bytes;
  };
  Bytes longer = made.contents[0][1];
  longer.push_back(0);
  Bytes otherBlock = edited(0, 2);
  otherBlock.resize(16 + MOTION_BLOCK_LENGTH);
  otherBlock.erase(otherBlock.begin(), otherBlock.begin() + 16);
  otherBlock[0] ^= 0xFF;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<std::string> said;  // in the message
  } cases[] = {
      {"another size", {{Name(0, 1), longer}}, {"1.bin", std::to_string(longer.size()), std::to_string(longer.size() - 1)}},
      {"a motion block of another size", {{Name(0, 2, true), Bytes(100, 1)}}, {"2.motion.bin", "100 bytes", "33792"}},
      {"a motion block for an entry without one", {{Name(0, 1, true), Bytes(MOTION_BLOCK_LENGTH, 1)}},
       {"1.motion.bin", "holds no motion block"}},
      {"an entry past the archive's last", {{Name(1, 4), Bytes(10, 1)}}, {"4.bin", "names no entry"}},
      {"archive 5", {{"LINKDATA5/0.bin", Bytes(10, 1)}}, {"0.bin", "names no entry"}},
      {"a name extract doesn't write", {{"LINKDATA0/notes.txt", Bytes(10, 1)}}, {"notes.txt", "names no entry"}},
      {"a folder in an archive's folder", {{"LINKDATA0/old/1.bin", edited(0, 1)}}, {"1.bin", "names no entry"}},
      {"an archive's folder by another case", {{"linkdata0/1.bin", edited(0, 1)}}, {"1.bin", "names no entry"}},
      {"a position with a leading zero", {{"LINKDATA0/01.bin", made.contents[0][1]}}, {"01.bin", "names no entry"}},
      {"a compressed entry 0", {{Name(4, 0), edited(4, 0)}}, {"0.bin", "LINKDATA4-0", "entry 0"}},
      {"nothing changed", {{Name(0, 1), made.contents[0][1]}}, {"nothing changed"}},
      {"two files that change one entry differently",
       {{Name(0, 2), edited(0, 2)}, {Name(0, 2, true), otherBlock}},
       {"2.bin", "2.motion.bin", "LINKDATA0-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game() / "out");
    fs::create_directory(game() / "out");
    for (const auto& [name, bytes] : c.files) Put(game() / "out" / fs::u8path(name), bytes);
    auto result = Tool({"build", "-o", "mod.exe", "--from", "out", "--against", "."});
    EXPECT_EQ(result.status, 2) << result.out;
    EXPECT_EQ(result.err.rfind("linkpatch-tool: ", 0), 0u) << result.err;
    for (const std::string& text : c.said) EXPECT_NE(result.err.find(text), std::string::npos) << text << ": " << result.err;
    EXPECT_FALSE(Exists("mod.exe"));
  }

  // A good patch is not written over a file that is there, unless forced;
  // a game file never.
  fs::remove_all(game() / "out");
  Put(game() / "out" / fs::u8path(Name(0, 1)), edited(0, 1));
  WriteBytes(game() / "mod.exe", Bytes{9});
  auto result = Tool({"build", "-o", "mod.exe", "--from", "out", "--against", "."});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("exists; nothing was written (choose another name, or --force to replace it)"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(File("mod.exe"), Bytes{9});
  const auto before = Snapshot();
  for (const char* output : {"LINKDATA2.BIN", "LINKDATA.idx"}) {
    auto refused = Tool({"build", "-o", output, "--force", "--from", "out", "--against", "."});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("that is the name of a game file; nothing was written"), std::string::npos)
        << refused.err;
  }
  EXPECT_EQ(Snapshot(), before);
  auto forced = Tool({"build", "-o", "mod.exe", "--force", "--from", "out", "--against", "."});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(PatchEntries("mod.exe"), (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{0, 1, PATCH_TYPE_ENTRY}}));
  // Rebuilt to the same name: the same bytes.
  const Bytes first = File("mod.exe");
  EXPECT_EQ(Tool({"build", "-o", "mod.exe", "-f", "--from", "out", "--dir", "."}).status, 0);
  EXPECT_EQ(File("mod.exe"), first);
}

// build --from takes what extract writes and leaves out what no edit is:
// hidden files and folders, editor backups, everything outside the archive
// folders; each named on standard error (a folder once, not what it holds),
// escaped. None of them is read: each would be refused if it were.
TEST_F(ModTest, BuildFromLeavesOutWhatIsNoEdit) {
  const ModGame made = MakeModGame(6);
  WriteGame(".", made, false);
  Bytes edited = made.contents[0][1];
  edited[3] ^= 1;
  const Bytes wrong(7, 1);  // of no entry's size
  const bool names = testing_support::TargetPrograms().launcher.empty();  // control bytes in a name: POSIX
  std::vector<std::string> files = {"README.txt",          "0.bin",
                                    "notes/LINKDATA0/1.bin", Name(0, 4) + "~",
                                    "LINKDATA0/.4.bin.swp", "LINKDATA1/3.bin.swp",
                                    "LINKDATA1/3.bin.bak",  ".git/objects/ab/cdef",
                                    ".git/HEAD",            "LINKDATA2/.hidden/1.bin",
                                    "LINKDATA2/.1.bin",     "LINKDATA3~/1.bin"};
  if (names) files.push_back("LINKDATA4/.\x1b[2J1.bin");
  for (const std::string& name : files) Put(game() / "out" / fs::u8path(name), wrong);
  Put(game() / "out" / fs::u8path(Name(0, 1)), edited);

  auto built = Tool({"build", "-o", "mod.exe", "--from", "out", "--against", "."});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(PatchEntries("mod.exe"), (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{0, 1, PATCH_TYPE_ENTRY}}));
  std::string err = built.err;
  std::replace(err.begin(), err.end(), '\\', '/');  // a Windows tool's paths
  std::string expected =
      "linkpatch-tool: out/.git: ignored: a hidden folder\n"
      "linkpatch-tool: out/0.bin: ignored: outside the folders LINKDATA0 .. LINKDATA4\n"
      "linkpatch-tool: out/LINKDATA0/.4.bin.swp: ignored: a hidden file\n"
      "linkpatch-tool: out/LINKDATA0/4.bin~: ignored: an editor's backup\n"
      "linkpatch-tool: out/LINKDATA1/3.bin.bak: ignored: an editor's backup\n"
      "linkpatch-tool: out/LINKDATA1/3.bin.swp: ignored: an editor's backup\n"
      "linkpatch-tool: out/LINKDATA2/.1.bin: ignored: a hidden file\n"
      "linkpatch-tool: out/LINKDATA2/.hidden: ignored: a hidden folder\n"
      "linkpatch-tool: out/LINKDATA3~: ignored: an editor's backup\n";
  if (names) expected += "linkpatch-tool: out/LINKDATA4/./x1b[2J1.bin: ignored: a hidden file\n";
  expected +=
      "linkpatch-tool: out/README.txt: ignored: outside the folders LINKDATA0 .. LINKDATA4\n"
      "linkpatch-tool: out/notes: ignored: outside the folders LINKDATA0 .. LINKDATA4\n";
  EXPECT_EQ(err, expected);
  if (names) {
    EXPECT_EQ(built.err.find('\x1b'), std::string::npos);
    EXPECT_NE(built.err.find("out/LINKDATA4/.\\x1b[2J1.bin: ignored"), std::string::npos) << built.err;
  }
}

// Entries given by hand with an installation (--against or --dir) are
// checked against it as the patch run will find them: refused by name
// before anything is written where the run could only refuse them. Without
// one, nothing is known to check them against.
TEST_F(ModTest, TypedEntriesAreCheckedAgainstTheInstallation) {
  const ModGame made = MakeModGame(8);
  WriteGame(".", made, true);
  const std::string right = Data("right.bin", Bytes(made.contents[0][0].size(), 1));
  const std::string plain01 = Data("plain01.bin", Bytes(made.contents[0][1].size(), 2));  // compressed: its plain size
  const std::string stored01 = Data("stored01.bin", Bytes(made.installation.archives[0][1].stored.size(), 2));
  const std::string shorter = Data("short.bin", Bytes(made.contents[0][0].size() - 1, 3));
  const std::string block = Data("block.bin", Bytes(MOTION_BLOCK_LENGTH, 4));
  const std::string entry40 = Data("entry40.bin", Bytes(made.contents[4][0].size(), 5));
  const std::string damaged = Data("damaged.bin", Bytes(made.contents[kDamagedArchive][kDamagedPosition].size(), 6));
  const std::string empty = Data("empty.bin", Bytes());
  const std::string size00 = std::to_string(made.contents[0][0].size()), size01 = std::to_string(made.contents[0][1].size());
  const struct {
    const char* name;
    std::vector<std::string> entries;
    std::string said;
  } cases[] = {
      {"a position past the end", {"0:6:entry:" + right},
       "right.bin: LINKDATA0-6: no such entry: LINKDATA0.BIN holds 6 entries in .; nothing was written"},
      {"far past the end, after a good entry", {"0:0:entry:" + right, "1:99:motion:" + block},
       "block.bin: LINKDATA1-99: no such entry: LINKDATA1.BIN holds 4 entries"},
      {"an empty entry past the end", {"2:4:entry:" + empty}, "empty.bin: LINKDATA2-4: no such entry"},
      {"one byte short", {"0:0:entry:" + shorter},
       "short.bin: " + std::to_string(made.contents[0][0].size() - 1) + " bytes, but LINKDATA0-0 holds " + size00 +
           " bytes (a patch keeps an entry's size)"},
      {"a compressed entry's stored size", {"0:1:0:" + stored01}, "stored01.bin: " +
           std::to_string(made.installation.archives[0][1].stored.size()) + " bytes, but LINKDATA0-1 holds " + size01},
      {"a motion block for an entry without one", {"0:0:motion:" + block},
       "block.bin: LINKDATA0-0: the entry holds no motion block"},
      {"a compressed entry 0", {"4:0:entry:" + entry40}, "entry40.bin: LINKDATA4-0: stored compressed, and entry 0"},
      {"a damaged entry", {"3:2:entry:" + damaged}, "damaged.bin: LINKDATA3-2: the entry does not read (damaged)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* option : {"--dir", "--against"}) {
      std::vector<std::string> args = {"build", "-o", "mod.exe", option, "."};
      args.insert(args.end(), c.entries.begin(), c.entries.end());
      auto result = Tool(args);
      EXPECT_EQ(result.status, 2) << result.out;
      EXPECT_NE(result.err.find("linkpatch-tool: " + c.said), std::string::npos) << result.err;
      EXPECT_FALSE(Exists("mod.exe"));
    }
    // Nothing to check against: built as given.
    std::vector<std::string> args = {"build", "-o", "mod.exe"};
    args.insert(args.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(Tool(args).status, 0);
    fs::remove(game() / "mod.exe");
  }

  // Entries the run takes: the plain size of a compressed entry, a motion
  // block of a motion entry (plain and compressed), an empty entry.
  auto built = Tool({"build", "-o", "mod.exe", "--dir", ".", "--counts-from", ".", "0:0:entry:" + right,
                     "0:1:entry:" + plain01, "0:2:motion:" + block, "0:3:motion:" + block, "0:5:entry:" + empty});
  ASSERT_EQ(built.status, 0) << built.err;
  auto check = Tool({"check", "mod.exe"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("Unmatch"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("Success!"), std::string::npos) << check.out;

  auto both = Tool({"build", "-o", "mod.exe", "--dir", ".", "--against", ".", "0:0:entry:" + right});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("give one"), std::string::npos) << both.err;
}

// Every file and folder under root, relative, with its bytes (a folder's
// empty; a link as its target's text), links not followed.
std::map<std::string, Bytes> Tree(const fs::path& root) {
  std::map<std::string, Bytes> tree;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      const std::string target = fs::read_symlink(it->path()).string();
      tree[name] = Bytes(target.begin(), target.end());
    } else {
      tree[name] = it->is_regular_file() ? ReadBytes(it->path()) : Bytes();
    }
  }
  return tree;
}

// No link below the folder build --from or extract is given is followed,
// wherever it points: a file read through one is refused by name, and so is
// one where extract would write; a linked folder build --from leaves out and
// says so. The folders the links point at are never read (no secret in any
// output) nor written (byte for byte as they were).
TEST_F(ModTest, NoLinkBelowTheGivenFolderIsFollowed) {
  if (testing_support::TargetPrograms().windows)
    GTEST_SKIP() << "Wine shows a host's symbolic links as the files they point at";
  const ModGame made = MakeModGame(9);
  WriteGame("game", made, false);
  Bytes edited01 = made.contents[0][1];
  edited01[7] ^= 1;
  Bytes edited13 = made.contents[1][3];
  edited13[3] ^= 1;
  // The secret has the size of entry 0-1, so that it would make a patch.
  Bytes secret = made.contents[0][1];
  const std::string marker = "SECRET-not-for-any-patch";
  std::copy(marker.begin(), marker.end(), secret.begin() + 100);
  Put(game() / "private" / "secret.bin", secret);
  Put(game() / "private" / "LINKDATA1" / "3.bin", edited13);

  const struct {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> files;       // under out
    std::vector<std::pair<std::string, std::string>> links;  // under out: name, target
    int status;
    std::vector<std::string> said;  // on standard error
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> entries;  // of the patch, when written
  } builds[] = {
      {"a file link out of OUT",
       {{Name(1, 3), edited13}},
       {{Name(0, 1), (game() / "private" / "secret.bin").string()}},
       2,
       {"out/LINKDATA0/1.bin: a symbolic link", "nothing was written"},
       {}},
      {"a file link inside OUT, to a file build --from reads itself",
       {{Name(0, 1), edited01}},
       {{Name(0, 3), "1.bin"}},
       2,
       {"out/LINKDATA0/3.bin: a symbolic link"},
       {}},
      {"a dangling link", {{Name(0, 1), edited01}}, {{Name(0, 2), "nowhere.bin"}}, 2, {"out/LINKDATA0/2.bin"}, {}},
      {"a linked folder, left out",
       {{Name(0, 1), edited01}},
       {{"LINKDATA1", (game() / "private" / "LINKDATA1").string()}},
       0,
       {"linkpatch-tool: out/LINKDATA1: skipped: a symbolic link to a folder"},
       {{0, 1, PATCH_TYPE_ENTRY}}},
  };
  for (const auto& c : builds) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game() / "out");
    fs::remove(game() / "mod.exe");
    fs::create_directories(game() / "out" / "LINKDATA0");
    for (const auto& [name, bytes] : c.files) Put(game() / "out" / name, bytes);
    for (const auto& [name, target] : c.links) fs::create_symlink(target, game() / "out" / name);
    auto result = Tool({"build", "-o", "mod.exe", "--from", "out", "--against", "game"});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    for (const std::string& text : c.said) EXPECT_NE(result.err.find(text), std::string::npos) << text << ": " << result.err;
    EXPECT_EQ(result.out.find(marker) + result.err.find(marker), 2 * std::string::npos);
    ASSERT_EQ(Exists("mod.exe"), !c.entries.empty());
    if (c.entries.empty()) continue;
    EXPECT_EQ(PatchEntries("mod.exe"), c.entries);
    const Bytes patch = File("mod.exe");
    EXPECT_EQ(std::search(patch.begin(), patch.end(), marker.begin(), marker.end()), patch.end());
  }

  // extract, with links where its folders and files go: each refused by
  // name before anything is written, the folder they point at untouched.
  const struct {
    const char* name;
    std::string link;    // under out
    std::string target;  // relative to the test's folder
    std::string said;
  } extracts[] = {
      {"OUT/LINKDATA0 a link to the game's folder", "LINKDATA0", "game", "out/LINKDATA0: a symbolic link"},
      {"OUT/LINKDATA0 a link to a folder of its own", "LINKDATA0", "private", "out/LINKDATA0: a symbolic link"},
      {"a file link to a game file", "LINKDATA0/1.bin", "game/LINKDATA0.BIN", "out/LINKDATA0/1.bin: a symbolic link"},
      {"a dangling file link into the game's folder", "LINKDATA2/0.bin", "game/0.bin",
       "out/LINKDATA2/0.bin: a symbolic link"},
  };
  for (const auto& c : extracts) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game() / "out");
    fs::create_directories((game() / "out" / c.link).parent_path());
    fs::create_symlink(game() / c.target, game() / "out" / c.link);
    const std::map<std::string, Bytes> gameBefore = Tree(game() / "game"), privateBefore = Tree(game() / "private"),
                                       outBefore = Tree(game() / "out");
    auto result = Tool({"extract", "game", "-o", "out", "--motion"});
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_EQ(result.err.rfind("linkpatch-tool: " + c.said, 0), 0u) << result.err;
    EXPECT_NE(result.err.find("nothing was written"), std::string::npos) << result.err;
    EXPECT_EQ(Tree(game() / "game"), gameBefore);
    EXPECT_EQ(Tree(game() / "private"), privateBefore);
    EXPECT_EQ(Tree(game() / "out"), outBefore);
  }
  // The named entries only: a link beside them is no file extract writes.
  fs::remove_all(game() / "out");
  fs::create_directories(game() / "out");
  fs::create_symlink(game() / "game", game() / "out" / "LINKDATA3");
  auto beside = Tool({"extract", "game", "-o", "out", "0:1"});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(File("out/" + Name(0, 1)), made.contents[0][1]);
}

// An installation at a path longer than the 260 characters a Windows call
// takes without the extended form reads and builds as any other.
TEST_F(ModTest, AnInstallationAtALongPathIsReadAndBuiltFrom) {
  std::string dir = "game";
  for (char c : std::string("abcdef")) dir += "/" + std::string(60, c);
  const ModGame made = MakeModGame(11);
  WriteGame(dir, made, false);
  ASSERT_GT(dir.size(), 300u);
  auto extract = Tool({"extract", dir, "-o", "out", "0:1", "2:3"});
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(File("out/" + Name(0, 1)), made.contents[0][1]);
  Bytes edited = made.contents[2][3];
  edited[1] ^= 1;
  WriteBytes(game() / "out" / "LINKDATA2" / "3.bin", edited);
  auto build = Tool({"build", "-o", "mod.exe", "--from", "out", "--against", dir});
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(PatchEntries("mod.exe"), (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{2, 3, PATCH_TYPE_ENTRY}}));
}

// A file that does not open is named with the system's reason, whoever
// opens it: the patch readers, the entry reader, the index's open, and the
// run's own "Can't open", which the tool follows with the reason.
TEST_F(ModTest, AFileThatDoesNotOpenIsNamedWithTheSystemsReason) {
  const ModGame original = MakeModGame(10);
  ModGame modified = original;
  modified.contents[2][1][5] ^= 1;
  modified.installation.archives[2][1] = gamegen::PlainEntry(modified.contents[2][1]);
  WriteGame("game", original, false);
  WriteGame("modified", modified, false);
  ASSERT_EQ(Tool({"diff", "game", "modified", "-o", "mod.exe"}).status, 0);
  WriteGame("noindex", original, false);
  fs::remove(game() / "noindex" / "LINKDATA.idx");
  WriteGame("noarchive", original, false);
  fs::remove(game() / "noarchive" / "LINKDATA2.BIN");
  // The system's words for a missing file: Windows says "The system cannot
  // find the file specified.", Wine "File not found." (or "Path not").
  const std::string missing = "\x01";  // where the reason must follow
  auto says = [](const std::string& err, const std::string& text) {
    const size_t cut = text.find('\x01');
    if (cut == std::string::npos) return err.find(text) != std::string::npos;
    const size_t at = err.rfind(text.substr(0, cut));  // the innermost
    if (at == std::string::npos) return false;
    const std::string reason = err.substr(at + cut, err.find('\n', at) - at - cut);
    if (!testing_support::TargetPrograms().windows) return reason == "No such file or directory";
    return reason.rfind("The system cannot find the", 0) == 0 || reason == "File not found." ||
           reason == "Path not found.";
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> said;  // on standard error
    std::string out;
  } cases[] = {
      {"show, a patch that is not there", {"show", "nothere.exe"}, {"nothere.exe: can't be opened: " + missing}, ""},
      {"check, a patch that is not there", {"check", "nothere.exe"}, {"nothere.exe: can't be opened: " + missing}, ""},
      {"extract, no installation", {"extract", "nowhere", "-o", "out"},
       {"LINKDATA0.BIN: can't be opened: " + missing}, ""},
      {"extract, no index", {"extract", "noindex", "-o", "out"},
       {"LINKDATA0.BIN: can't be opened with its slice of LINKDATA.idx: ", "LINKDATA.idx: " + missing}, ""},
      {"apply, an archive missing", {"apply", "mod.exe", "--dir", "noarchive"},
       {"linkpatch-tool: LINKDATA2.BIN: " + missing}, "Can't open LINKDATA2.BIN\n"},
      {"check, an archive missing", {"check", "mod.exe", "noarchive"},
       {"linkpatch-tool: LINKDATA2.BIN: " + missing}, "Can't open LINKDATA2.BIN\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Tool(c.args);
    EXPECT_NE(result.status, 0);
    for (const std::string& text : c.said) EXPECT_TRUE(says(result.err, text)) << text << ": " << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_FALSE(fs::exists(game() / "out"));
  }
  // The patch executable's own line stays as it always was, alone.
  fs::copy_file(game() / "mod.exe", game() / "noarchive" / "mod.exe");
  testing_support::ProcessOptions options;
  options.cwd = game() / "noarchive";
  options.input = "\n";
  auto run = testing_support::RunProcess(testing_support::TargetCommand(game() / "noarchive" / "mod.exe", {}), options);
  EXPECT_EQ(testing_support::Normalized(run.out), "Can't open LINKDATA2.BIN\nPress Any Key...");
}

// Whether the tool under test is a 32-bit program (ELF class 1, or a PE32
// optional header).
bool ToolIs32Bit() {
  const Bytes head = ReadBytes(testing_support::TargetPrograms().tool);
  if (head.size() > 4 && head[0] == 0x7F && head[1] == 'E') return head[4] == 1;
  if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
  const uint32_t pe = Le32(head, 0x3C);
  return pe + 26 <= head.size() && head[pe + 24] == 0x0B && head[pe + 25] == 0x01;
}

// A file of 4 GiB or more is refused by the whole-file reader of a 32-bit
// tool, never read as its length cut to 32 bits (here: 1 byte).
TEST_F(ModTest, AFileTooLargeForMemoryIsRefusedWhole) {
  if (!ToolIs32Bit()) GTEST_SKIP() << "a 64-bit tool would read the 4 GiB";
  const gamegen::Installation installation = gamegen::SampleInstallation(PatcherCounts().a);
  MakeGame(installation);
  WriteBytes(game() / "big.bin", Bytes{1});
  fs::resize_file(game() / "big.bin", (uint64_t(1) << 32) + 1);
  auto result = Tool({"build", "-o", "mod.exe", "0:0:entry:big.bin"});
  fs::remove(game() / "big.bin");
  EXPECT_EQ(result.status, 2) << result.out;
  EXPECT_NE(result.err.find("big.bin: too large to read whole (4294967297 bytes)"), std::string::npos) << result.err;
  EXPECT_FALSE(Exists("mod.exe"));
}

// An installation with the second layout's built-in counts gets a patch for
// the second layout: stored indexes shifted, and check accepts it.
TEST_F(ModTest, BuildFromFindsTheLayoutByTheCounts) {
  // The counts built into the tool's own patcher, which build --from matches.
  const gamegen::Installation installation = gamegen::SampleInstallation(PatcherCounts().b);
  MakeGame(installation);
  ASSERT_EQ(Tool({"extract", "-o", "out", "1:0"}).status, 0);
  Bytes bytes = File("out/" + Name(1, 0));
  bytes[0] ^= 1;
  WriteBytes(game() / "out" / "LINKDATA1" / "0.bin", bytes);
  auto build = Tool({"build", "-o", "mod.exe", "--from", "out", "--against", "."});
  ASSERT_EQ(build.status, 0) << build.err;
  auto shown = Tool({"show", "mod.exe"});
  EXPECT_NE(shown.out.find("layout variant 1 (second layout)"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("#0 LINKDATA1.BIN index 2 -> entry 0, entry"), std::string::npos) << shown.out;
  auto check = Tool({"check", "mod.exe"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, "Processing patch LINKDATA1-0: Done\nSuccess!\n");
  // --layout chooses; DIR's counts are stamped into that layout's table.
  auto first = Tool({"build", "-o", "mod-first.exe", "--from", "out", "--against", ".", "--layout", "first"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(Tool({"show", "mod-first.exe"}).out.find("layout variant 2 (first layout)"), std::string::npos);
  EXPECT_EQ(Tool({"check", "mod-first.exe"}).status, 0);
}

TEST_F(ModTest, DiffTurnsTheOriginalIntoTheModified) {
  const ModGame original = MakeModGame(6);
  ModGame modified = original;
  auto change = [&](uint32_t k, uint32_t p, size_t at, bool storePlain) {
    Bytes& contents = modified.contents[k][p];
    contents.at(at) ^= 0xA5;
    gamegen::Entry& entry = modified.installation.archives[k][p];
    gamegen::ChunkOptions small;
    small.chunkSize = 0x1000;
    // The modified installation may store it otherwise: only the contents count.
    entry = entry.compressed && !storePlain ? gamegen::CompressedEntry(contents, small) : gamegen::PlainEntry(contents);
  };
  change(0, 1, 3, true);              // compressed, now stored plain
  change(0, 3, 32 + 5, false);        // compressed motion entry, in the block
  change(2, 0, 0, false);             // plain entry 0
  change(3, 2, 100, false);           // compressed
  change(4, 1, 16 + MOTION_BLOCK_LENGTH, false);  // plain motion entry, after the block
  WriteGame("original", original, false);
  WriteGame("modified", modified, false);

  auto diff = Tool({"diff", "original", "modified", "-o", "mod.exe", "--name", "From two folders"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> entries = {{0, 1, PATCH_TYPE_ENTRY},
                                                                         {0, 3, PATCH_TYPE_MOTION},
                                                                         {2, 0, PATCH_TYPE_ENTRY},
                                                                         {3, 2, PATCH_TYPE_ENTRY},
                                                                         {4, 1, PATCH_TYPE_ENTRY}};
  EXPECT_EQ(PatchEntries("mod.exe"), entries);
  EXPECT_EQ(Tool({"check", "mod.exe", "original"}).status, 0);
  auto apply = Tool({"apply", "mod.exe", "--dir", "original"});
  EXPECT_EQ(apply.status, 0) << apply.out << apply.err;
  ASSERT_EQ(Tool({"extract", "original", "-o", "after", "--against-current"}).status, 0);
  ExpectExtracted("after", modified.contents, false);

  // Refused, with nothing written.
  ModGame longer = original;
  longer.contents[1][3].push_back(7);
  longer.installation.archives[1][3] = gamegen::PlainEntry(longer.contents[1][3]);
  WriteGame("longer", longer, false);
  ModGame fewer = original;
  fewer.installation.archives[2].pop_back();
  WriteGame("fewer", fewer, false);
  WriteGame("damaged", original, true);
  const struct {
    const char* name;
    std::string with;
    std::vector<std::string> said;
  } cases[] = {
      {"an entry of another size", "longer", {"LINKDATA1-3", std::to_string(longer.contents[1][3].size())}},
      {"other record counts", "fewer", {"LINKDATA2.BIN", "3"}},
      {"an entry that does not read", "damaged", {"LINKDATA3-2", "does not read"}},
      {"no difference", "modified", {"nothing differs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // original holds mod.exe now, as modified does: taken as it stands.
    auto result = Tool({"diff", c.with == "modified" ? "original" : "modified", c.with, "-o", "refused.exe",
                        "--against-current"});
    EXPECT_EQ(result.status, 2) << result.out;
    for (const std::string& text : c.said) EXPECT_NE(result.err.find(text), std::string::npos) << text << ": " << result.err;
    EXPECT_FALSE(Exists("refused.exe"));
  }
}

// diff reads only the entries whose records or stored bytes differ: a
// damaged entry alike in both folders (here moved, its offset changed by the
// entry before it) is no difference; one that must be read is refused by
// name, from either side.
TEST_F(ModTest, DiffReadsOnlyEntriesThatDiffer) {
  const ModGame original = MakeModGame(9);
  auto changed = [&](std::vector<std::pair<uint32_t, uint32_t>> entries) {
    ModGame modified = original;
    for (const auto& [k, p] : entries) {
      modified.contents[k][p].at(7) ^= 0x5A;
      gamegen::ChunkOptions small;
      small.chunkSize = 0x1000;
      // A plain entry stored compressed now: the entries after it move.
      modified.installation.archives[k][p] = gamegen::CompressedEntry(modified.contents[k][p], small);
    }
    return modified;
  };
  const ModGame elsewhere = changed({{0, 1}, {kDamagedArchive, 1}, {4, 1}});
  ASSERT_EQ(kKinds[kDamagedArchive][1], Kind::Plain);
  WriteGame("damaged", original, true);
  WriteGame("damaged-elsewhere", elsewhere, true);
  WriteGame("damaged-changed", changed({{kDamagedArchive, kDamagedPosition}}), false);
  WriteGame("clean", original, false);
  ASSERT_NE(gamegen::LayOut(original.installation)[6 + 4 + 4 + 2].offset,
            gamegen::LayOut(elsewhere.installation)[6 + 4 + 4 + 2].offset);

  const struct {
    const char* name;
    std::string original, modified;
    int status;
    std::vector<std::string> said;  // on standard error
  } cases[] = {
      {"damaged alike in both", "damaged", "damaged-elsewhere", 0, {}},
      {"damaged in the original, changed", "damaged", "damaged-changed", 2,
       {"LINKDATA3-2 does not read in damaged (damaged)"}},
      {"changed, damaged in the modified", "clean", "damaged", 2,
       {"LINKDATA3-2 does not read in damaged (damaged)"}},
      {"damaged alike and nothing else differs", "damaged", "damaged", 2, {"nothing differs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(game() / "mod.exe");
    auto result = Tool({"diff", c.original, c.modified, "-o", "mod.exe"});
    EXPECT_EQ(result.status, c.status) << result.err;
    for (const std::string& text : c.said) EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
    EXPECT_EQ(Exists("mod.exe"), c.status == 0);
  }

  ASSERT_EQ(Tool({"diff", "damaged", "damaged-elsewhere", "-o", "mod.exe"}).status, 0);
  const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> entries = {
      {0, 1, PATCH_TYPE_ENTRY}, {kDamagedArchive, 1, PATCH_TYPE_ENTRY}, {4, 1, PATCH_TYPE_ENTRY}};
  EXPECT_EQ(PatchEntries("mod.exe"), entries);
  auto apply = Tool({"apply", "mod.exe", "--dir", "damaged"});
  EXPECT_EQ(apply.status, 0) << apply.out << apply.err;
  EXPECT_EQ(Tool({"extract", "damaged", "-o", "after", "--against-current"}).status, 1)
      << "the damaged entry stays damaged";
  ExpectExtracted("after", elsewhere.contents, true);
}

// A patch whose table, data or information fails its CRC-32 is refused by
// check and apply before anything is written; the patcher itself still
// takes what it is given, as it always did.
TEST_F(ModTest, DamagedPatchIsRefusedBeforeAnythingIsWritten) {
  const ModGame original = MakeModGame(7);
  ModGame modified = original;
  for (uint32_t p : {1u, 3u}) {
    modified.contents[1][p][10] ^= 1;
    modified.installation.archives[1][p] = gamegen::PlainEntry(modified.contents[1][p]);
  }
  WriteGame(".", original, false);
  WriteGame("modified", modified, false);
  ASSERT_EQ(Tool({"diff", ".", "modified", "-o", "mod.exe"}).status, 0);
  const Bytes patch = File("mod.exe");
  const size_t s = patch.size();
  const uint32_t table = Le32(patch, s - 16);
  const uint32_t dataOffset1 = Le32(patch, table + 32 + 12);
  const std::vector<Bytes> before = Snapshot();
  const struct {
    const char* name;
    size_t at;
    const char* said;
  } cases[] = {
      {"a byte of entry #1's data", dataOffset1 + 5, "damaged patch: entry #1\n"},
      {"the first byte of entry #0's data", Le32(patch, table + 12), "damaged patch: entry #0\n"},
      {"a byte of the table's reserved bytes", table + 32 + 25, "damaged patch: entry table\n"},
      {"a byte of the information block", table + 2 * 32 + 10, "damaged patch: information block\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = patch;
    damaged.at(c.at) ^= 0x10;
    WritePatch(damaged, "damaged.exe");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "damaged.exe"}, std::vector<std::string>{"apply", "damaged.exe"}}) {
      auto result = Tool(args);
      EXPECT_EQ(result.status, 2) << args[0];
      EXPECT_EQ(result.out, "") << args[0];
      EXPECT_EQ(result.err, std::string("linkpatch-tool: ") + c.said) << args[0];
    }
    EXPECT_EQ(Snapshot(), before);
    for (const auto& entry : fs::directory_iterator(game()))
      EXPECT_NE(entry.path().extension(), ".undo") << "no undo file";
    auto show = Tool({"show", "damaged.exe"});
    EXPECT_EQ(show.status, 1);
    EXPECT_NE(show.out.find("! damaged patch: "), std::string::npos) << show.out;
  }
  auto check = Tool({"check", "mod.exe"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err.find("warning"), std::string::npos) << check.err;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The extract manifest's text with its own CRC-32 made to match again, as
// a hand that knows the format would leave it.
std::string Resealed(std::string text) {
  const std::string key = "\"manifest_crc32\": ";
  const size_t at = text.rfind(key);
  if (at == std::string::npos) return text;
  const uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(text.data()), at);
  return text.substr(0, at) + key + std::to_string(crc) + "\n}\n";
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::out_of_range("no '" + from + "' in the manifest");
  return text.replace(at, from.size(), to);
}

class ManifestTest : public ModTest {
 protected:
  static constexpr const char* kManifest = "linkpatch-extract.json";

  // Flips one byte of an extracted file; expected follows in the entry's
  // plain contents.
  void Edit(const std::string& out, uint32_t k, uint32_t p, size_t at, bool motionFile, std::vector<Bytes> (&expected)[5]) {
    const std::string name = out + "/" + Name(k, p, motionFile);
    Bytes bytes = File(name);
    bytes.at(at) ^= 0x5A;
    WriteBytes(game() / name, bytes);
    expected[k][p].at(motionFile ? at + MotionWithin(kKinds[k][p]) : at) ^= 0x5A;
  }

  // A copy of the game files of the game folder in dir.
  void CopyGame(const std::string& dir) {
    fs::create_directory(game() / dir);
    for (const std::string& name : GameFiles()) fs::copy_file(game() / name, game() / dir / name);
  }

  // The names of the undo files in dir, in name order, joined by ", ".
  std::string UndoFiles(const std::string& dir) const {
    // Beside the archives, and the installed mods' own in the mods folder.
    std::vector<std::string> names;
    for (const fs::path& folder : {game() / dir, game() / dir / "linkpatch-mods"}) {
      if (!fs::is_directory(folder)) continue;
      for (const auto& item : fs::directory_iterator(folder))
        if (item.path().extension() == ".undo") names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
  }

  std::string ManifestText(const std::string& out) const {
    const Bytes bytes = File(out + "/" + kManifest);
    return std::string(bytes.begin(), bytes.end());
  }
};

// The loop a mod maker goes round: extract, edit, build, try the patch in
// their own game, edit more, build again there. The second patch holds
// every edit made, also those the game folder holds already, and none of
// the untouched twin files (a .motion.bin beside an edited .bin, and the
// other way round): on a stock game it makes exactly the edited contents.
TEST_F(ManifestTest, TheSecondBuildOfTheLoopHoldsEveryEdit) {
  const ModGame made = MakeModGame(11);
  WriteGame(".", made, false);
  CopyGame("mygame");
  auto extracted = Tool({"extract", "--dir", ".", "-o", "v1", "1:1", "0:2", "2:2", "--motion"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  const nlohmann::json manifest = nlohmann::json::parse(ManifestText("v1"));
  EXPECT_EQ(manifest["files"].size(), 5u) << "1:1, and 0:2 and 2:2 with their motion blocks";
  EXPECT_EQ(manifest["files"][2]["kind"], "motion");
  EXPECT_EQ(manifest["files"][2]["size"], MOTION_BLOCK_LENGTH);

  std::vector<Bytes> expected[5];
  for (uint32_t k = 0; k < 5; ++k) expected[k] = made.contents[k];
  Edit("v1", 1, 1, 100, false, expected);  // compressed: the run expands it, the index changes
  Edit("v1", 2, 2, 5, false, expected);    // compressed motion entry, before its block: 2.motion.bin untouched
  Edit("v1", 0, 2, 7, true, expected);     // the block alone: 2.bin untouched
  // Without --against: the installation extracted from is the current directory.
  auto v1 = Tool({"build", "-o", "v1.exe", "--from", "v1"});
  ASSERT_EQ(v1.status, 0) << v1.err;
  EXPECT_EQ(PatchEntries("v1.exe"), (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{
                                        {0, 2, PATCH_TYPE_MOTION}, {1, 1, PATCH_TYPE_ENTRY}, {2, 2, PATCH_TYPE_ENTRY}}));
  ASSERT_EQ(Tool({"apply", "v1.exe", "--dir", "mygame"}).status, 0);
  ASSERT_GT(GameOf("mygame")[1].size(), Snapshot()[1].size()) << "1:1 expanded: LINKDATA1.BIN longer";

  fs::copy(game() / "v1", game() / "v2", fs::copy_options::recursive);
  Edit("v2", 2, 2, 9, false, expected);
  const std::vector<std::vector<std::string>> builds = {
      {"build", "-o", "v2.exe", "--from", "v2"},
      {"build", "-o", "v2-against.exe", "--from", "v2", "--against", "mygame"},
      {"build", "-o", "v2-dir.exe", "--from", "v2", "--dir", "mygame"},
  };
  for (size_t i = 0; i < builds.size(); ++i) {
    const std::vector<std::string>& args = builds[i];
    SCOPED_TRACE(args[2]);
    auto built = Tool(args);
    ASSERT_EQ(built.status, 0) << built.err;
    // mygame holds v1: read in its stock contents, and said so.
    EXPECT_EQ(built.err, i == 0 ? "" : "linkpatch-tool: mygame has mods installed (" + UndoFiles("mygame") +
                                           "): working against its stock contents, as their undo files hold them "
                                           "(--against-current: as it stands)\n");
    EXPECT_EQ(PatchEntries(args[2]).size(), 3u);
    const std::string stock = "stock" + std::to_string(i);
    CopyGame(stock);
    auto check = Tool({"check", args[2], stock});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.err.find("warning"), std::string::npos) << "made for stock contents: " << check.err;
    ASSERT_EQ(Tool({"apply", args[2], "--dir", stock}).status, 0);
    ASSERT_EQ(Tool({"extract", "--dir", stock, "-o", "out" + std::to_string(i), "--against-current"}).status, 0);
    ExpectExtracted("out" + std::to_string(i), expected, false);
  }
  // Both files of 2:2 edited, differently: refused as without a manifest.
  Edit("v2", 2, 2, 300, true, expected);
  auto both = Tool({"build", "-o", "both.exe", "--from", "v2", "--against", "mygame"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("both change LINKDATA2-2, differently"), std::string::npos) << both.err;
  EXPECT_FALSE(Exists("both.exe"));

  // Every file of v2 taken back as it was extracted: no edit at all.
  fs::remove_all(game() / "v2");
  ASSERT_EQ(Tool({"extract", "--dir", ".", "-o", "v2", "1:1", "0:2", "2:2", "--motion"}).status, 0);
  auto none = Tool({"build", "-o", "none.exe", "--from", "v2", "--against", "mygame"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("nothing changed"), std::string::npos) << none.err;
  EXPECT_FALSE(Exists("none.exe"));
}

// Another installation than the one extracted from is refused, saying how it
// differs; so is a folder without one when --against is left out. A
// manifest's installation in a folder patched since (its undo file beside
// the archives records it) is the same one.
TEST_F(ManifestTest, AnotherInstallationIsRefusedSayingSo) {
  const ModGame made = MakeModGame(12);
  WriteGame(".", made, false);
  WriteGame("other", MakeModGame(13), false);
  ASSERT_EQ(Tool({"extract", "-o", "out", "0:1", "0:3", "--motion"}).status, 0);
  Bytes edited = File("out/" + Name(0, 3, true));
  edited[10] ^= 1;
  WriteBytes(game() / "out" / Name(0, 3, true), edited);

  auto other = Tool({"build", "-o", "mod.exe", "--from", "out", "--against", "other"});
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("linkpatch-tool: other is not the installation out was extracted from (out"),
            std::string::npos)
      << other.err;
  EXPECT_NE(other.err.find("nothing was written"), std::string::npos) << other.err;
  EXPECT_FALSE(Exists("mod.exe"));

  fs::create_directory(game() / "empty");
  fs::copy(game() / "out", game() / "empty" / "out", fs::copy_options::recursive);
  testing_support::ProcessOptions inEmpty;
  inEmpty.cwd = game() / "empty";
  auto nowhere = testing_support::RunProcess(
      testing_support::TargetCommand(testing_support::TargetPrograms().tool, {"build", "-o", "mod.exe", "--from", "out"}),
      inEmpty);
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_NE(nowhere.err.find("the current directory holds no installation to build for"), std::string::npos)
      << nowhere.err;
  EXPECT_NE(nowhere.err.find("--against DIR"), std::string::npos) << nowhere.err;
  EXPECT_FALSE(fs::exists(game() / "empty" / "mod.exe"));

  // Patched since extract with an expansion: the index and an archive's
  // length differ, the undo file beside them records the installation as
  // extracted.
  CopyGame("modded");
  ASSERT_EQ(Tool({"build", "-o", "expand.exe", "--counts-from", ".", "1:1:entry:" + Data("e.bin", Bytes(made.contents[1][1].size(), 7))}).status, 0);
  ASSERT_EQ(Tool({"apply", "expand.exe", "--dir", "modded"}).status, 0);
  auto modded = Tool({"build", "-o", "mod.exe", "--from", "out", "--dir", "modded"});
  EXPECT_EQ(modded.status, 0) << modded.err;
  EXPECT_EQ(PatchEntries("mod.exe"), (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{0, 3, PATCH_TYPE_MOTION}}));
}

// The manifest is outside input: one damaged, changed by hand or made to
// harm is refused, naming it, with nothing written.
TEST_F(ManifestTest, ADamagedOrChangedManifestIsRefusedByName) {
  const ModGame made = MakeModGame(14);
  WriteGame(".", made, false);
  ASSERT_EQ(Tool({"extract", "-o", "out", "0:1", "0:2", "--motion"}).status, 0);
  const std::string good = ManifestText("out");
  Bytes edited = File("out/" + Name(0, 1));
  edited[3] ^= 1;
  WriteBytes(game() / "out" / Name(0, 1), edited);
  ASSERT_EQ(Tool({"build", "-o", "good.exe", "--from", "out"}).status, 0) << "the manifest as written is taken";

  std::string crcChanged = good;
  {
    // Its last digit, so that it stays a CRC-32.
    const size_t at = crcChanged.find("}", crcChanged.find("\"crc32\": ", crcChanged.find("\"files\""))) - 1;
    crcChanged[at] = crcChanged[at] == '1' ? '2' : '1';
  }
  const std::string firstFile = "{\"archive\": 0, \"position\": 1, \"kind\": \"entry\"";
  const struct {
    const char* name;
    std::string text;
    const char* said;
  } cases[] = {
      {"a file's CRC-32 changed", crcChanged, "its CRC-32 does not match its text"},
      {"an entry past its archive's end", Resealed(Replaced(good, "\"position\": 1,", "\"position\": 99,")),
       "is past the 6 entries of LINKDATA0.BIN"},
      {"archive 7", Resealed(Replaced(good, "\"archive\": 0, \"position\": 1", "\"archive\": 7, \"position\": 1")),
       "an archive number out of range"},
      {"a size past 32 bits", Resealed(Replaced(good, "\"size\": ", "\"size\": 99999999999")), "a file's size out of range"},
      {"a number past 64 bits", Resealed(Replaced(good, "\"length\": ", "\"length\": 99999999999999999999999")),
       "out of range"},
      {"a motion block of another size", Resealed(Replaced(good, "\"size\": 33792", "\"size\": 33791")),
       "a motion block of 33791 bytes"},
      {"a file listed twice", Resealed(Replaced(good, "\"position\": 2, \"kind\": \"entry\"", "\"position\": 1, \"kind\": \"entry\"")),
       "is listed twice"},
      {"a motion block without its entry",
       Resealed(Replaced(good, "\"position\": 2, \"kind\": \"entry\"", "\"position\": 3, \"kind\": \"entry\"")),
       "listed without the entry"},
      {"a path in place of a kind", Resealed(Replaced(good, "\"kind\": \"entry\"", "\"kind\": \"../../LINKDATA0.BIN\"")),
       "a text other than a short word"},
      {"a key out of place", Resealed(Replaced(good, firstFile, "{\"position\": 1, \"archive\": 0, \"kind\": \"entry\"")),
       "expected the key \"archive\""},
      {"truncated", good.substr(0, good.size() / 2), "at byte"},
      {"cut before its end", good.substr(0, good.size() - 3), "expected '}'"},
      {"more after its end", good + "{}", "more after the manifest's end"},
      {"not JSON", "LINKDATA0/1.bin 12345\n", "at byte 0: expected '{'"},
      {"empty", "", "at byte 0: expected '{'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(game() / "out" / kManifest, Bytes(c.text.begin(), c.text.end()));
    auto result = Tool({"build", "-o", "mod.exe", "--from", "out"});
    EXPECT_EQ(result.status, 2) << result.out;
    std::string err = result.err;
    std::replace(err.begin(), err.end(), '\\', '/');  // a Windows tool's paths
    EXPECT_EQ(err.rfind("linkpatch-tool: extract manifest out/linkpatch-extract.json: damaged or no manifest of "
                        "extract: ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << c.said << ": " << err;
    EXPECT_NE(err.find("nothing was written"), std::string::npos) << err;
    EXPECT_FALSE(Exists("mod.exe"));
  }

  // Huge: refused by its length, not read.
  WriteBytes(game() / "out" / kManifest, Bytes{'{'});
  fs::resize_file(game() / "out" / kManifest, (uint64_t{64} << 20) + 1);
  auto huge = Tool({"build", "-o", "mod.exe", "--from", "out"});
  EXPECT_EQ(huge.status, 2);
  EXPECT_NE(huge.err.find("longer than any manifest extract writes"), std::string::npos) << huge.err;
  EXPECT_FALSE(Exists("mod.exe"));

  // A folder where the manifest goes.
  fs::remove(game() / "out" / kManifest);
  fs::create_directory(game() / "out" / kManifest);
  auto folder = Tool({"build", "-o", "mod.exe", "--from", "out"});
  EXPECT_EQ(folder.status, 2);
  EXPECT_NE(folder.err.find("linkpatch-tool: extract manifest out"), std::string::npos) << folder.err;
  EXPECT_FALSE(Exists("mod.exe"));

  // A link in its place, to a manifest that reads well: not followed.
  fs::remove(game() / "out" / kManifest);
  if (testing_support::TargetPrograms().launcher.empty()) {
    WriteBytes(game() / "elsewhere.json", Bytes(good.begin(), good.end()));
    fs::create_symlink(game() / "elsewhere.json", game() / "out" / kManifest);
    auto linked = Tool({"build", "-o", "mod.exe", "--from", "out"});
    EXPECT_EQ(linked.status, 2);
    EXPECT_NE(linked.err.find("linkpatch-extract.json: a symbolic link"), std::string::npos) << linked.err;
    EXPECT_FALSE(Exists("mod.exe"));
    fs::remove(game() / "out" / kManifest);
  }

  // Extract into a folder that holds a manifest writes nothing.
  WriteBytes(game() / "out" / kManifest, Bytes(good.begin(), good.end()));
  auto again = Tool({"extract", "-o", "out", "1:0"});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("linkpatch-extract.json exists already"), std::string::npos) << again.err;
  EXPECT_FALSE(Exists("out/LINKDATA1"));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// An installation with mods installed (their undo files beside its
// archives) is read by build, diff and extract in its stock contents.
class StockTest : public ManifestTest {
 protected:
  // A mod of made's installation, in the game folder: 1:1 (compressed: the
  // run expands it) and 3:0 replaced whole, 0:2's motion block rewritten.
  std::string MakeMod(const ModGame& made, const std::string& name, uint8_t fill) {
    const std::string whole = Data(name + "-1-1.bin", Bytes(made.contents[1][1].size(), fill));
    const std::string block = Data(name + "-0-2.bin", Bytes(MOTION_BLOCK_LENGTH, static_cast<uint8_t>(fill + 1)));
    const std::string plain = Data(name + "-3-0.bin", Bytes(made.contents[3][0].size(), static_cast<uint8_t>(fill + 2)));
    auto built = Tool({"build", "-o", name, "--counts-from", ".", "1:1:entry:" + whole, "0:2:motion:" + block,
                       "3:0:entry:" + plain});
    EXPECT_EQ(built.status, 0) << built.err;
    return name;
  }

  // The line that says dir has mods installed, for its undo files named
  // in the order given.
  static std::string ModsLine(const std::string& dir, const std::string& undoFiles) {
    return "linkpatch-tool: " + dir + " has mods installed (" + undoFiles +
           "): working against its stock contents, as their undo files hold them (--against-current: as it "
           "stands)\n";
  }

  // What check says of patch in dir on standard error (its warnings).
  std::string CheckSays(const std::string& patch, const std::string& dir) {
    auto check = Tool({"check", patch, dir});
    EXPECT_NE(check.status, 2) << check.err;
    return check.err;
  }
  // Whether patch gets a "made for other contents" warning from check in dir.
  bool MadeForOtherContents(const std::string& patch, const std::string& dir) {
    return CheckSays(patch, dir).find("made for other contents") != std::string::npos;
  }

  // Applies patch to a new stock copy of the game folder and returns its
  // entries' plain contents, as extracted from it.
  void ExpectOnStock(const std::string& patch, const std::string& copy, const std::vector<Bytes> (&expected)[5]) {
    CopyGame(copy);
    EXPECT_FALSE(MadeForOtherContents(patch, copy)) << patch << " is made for the stock contents";
    ASSERT_EQ(Tool({"apply", patch, "--dir", copy}).status, 0);
    auto extracted = Tool({"extract", "--dir", copy, "-o", copy + "-out", "--against-current"});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.err, "");
    ExpectExtracted(copy + "-out", expected, false);
  }
};

// build against a game with a mod installed works against the game as it
// shipped: the files under OUT are compared with the stock entries, the
// patch is made for their contents, the line on standard error names the
// undo file, and nothing on disk changes. --against-current compares with
// the folder as it stands, on purpose.
TEST_F(StockTest, BuildAgainstAModdedGameWorksAgainstStockAndSaysSo) {
  const ModGame made = MakeModGame(21);
  WriteGame(".", made, false);
  CopyGame("mygame");
  ASSERT_EQ(Tool({"apply", MakeMod(made, "mod.exe", 3), "--dir", "mygame"}).status, 0);
  const std::vector<Bytes> modded = GameOf("mygame");
  const std::string line = ModsLine("mygame", UndoFiles("mygame"));

  // Files without a manifest: stock contents, edited in 1:1 and in 0:2's
  // block; 3:0 as shipped (the mod changed it, so the folder as it stands
  // holds other bytes there).
  std::vector<Bytes> expected[5];
  for (uint32_t k = 0; k < 5; ++k) expected[k] = made.contents[k];
  expected[1][1].at(50) ^= 0x5A;
  expected[0][2].at(MotionWithin(kKinds[0][2]) + 9) ^= 0x5A;
  for (const auto& [k, p] : {std::make_pair(1u, 1u), {0u, 2u}, {3u, 0u}}) Put(game() / "files" / Name(k, p), expected[k][p]);

  auto built = Tool({"build", "-o", "v.exe", "--from", "files", "--against", "mygame"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.err, line);
  EXPECT_EQ(PatchEntries("v.exe"), (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{
                                       {0, 2, PATCH_TYPE_MOTION}, {1, 1, PATCH_TYPE_ENTRY}}));
  EXPECT_EQ(GameOf("mygame"), modded) << "nothing on disk changed";
  ExpectOnStock("v.exe", "stock", expected);

  // As it stands: 3:0 is a change too, and the patch is made for the mod's
  // contents, not the stock ones.
  auto current = Tool({"build", "-o", "current.exe", "--from", "files", "--against", "mygame", "--against-current"});
  ASSERT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(current.err, "");
  EXPECT_EQ(PatchEntries("current.exe").size(), 3u);
  EXPECT_TRUE(MadeForOtherContents("current.exe", "."));
  EXPECT_FALSE(MadeForOtherContents("current.exe", "mygame"));

  // Typed entries are checked against the stock contents, and it is said.
  const std::string data = Data("e.bin", Bytes(made.contents[2][3].size(), 1));
  auto typed = Tool({"build", "-o", "typed.exe", "--dir", "mygame", "2:3:entry:" + data});
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(typed.err, line);
  auto nowhere = Tool({"build", "-o", "nowhere.exe", "--against-current", "2:3:entry:" + data});
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_NE(nowhere.err.find("--against-current takes the installation given with --dir DIR"), std::string::npos)
      << nowhere.err;
  EXPECT_FALSE(Exists("nowhere.exe"));
  EXPECT_EQ(GameOf("mygame"), modded);
}

// The loop of a mod maker who tries v1 in their own game: extract, edit,
// build v1, apply it there, copy the files, edit once more, build v2 in that
// game. With the manifest or without it, v2 holds every edit and none of the
// untouched twin files: on a stock game it makes exactly the edited contents,
// and it is made for the stock ones.
TEST_F(StockTest, TheSecondBuildOnAGameWithTheFirstAppliedHoldsEveryEdit) {
  const ModGame made = MakeModGame(22);
  WriteGame(".", made, false);
  CopyGame("mygame");
  ASSERT_EQ(Tool({"extract", "--dir", ".", "-o", "v1", "1:2", "2:2", "0:3", "--motion"}).status, 0);
  std::vector<Bytes> expected[5];
  for (uint32_t k = 0; k < 5; ++k) expected[k] = made.contents[k];
  Edit("v1", 1, 2, 5, false, expected);   // before the block: a whole-entry patch, 1.motion.bin untouched
  Edit("v1", 2, 2, 40, false, expected);  // compressed, in the block: a motion patch
  Edit("v1", 0, 3, 7, true, expected);    // the block alone: 3.bin untouched
  ASSERT_EQ(Tool({"build", "-o", "v1.exe", "--from", "v1", "--against", "."}).status, 0);
  ASSERT_EQ(Tool({"apply", "v1.exe", "--dir", "mygame"}).status, 0);

  fs::copy(game() / "v1", game() / "v2", fs::copy_options::recursive);
  Edit("v2", 1, 2, 200, false, expected);
  fs::copy(game() / "v2", game() / "v2-bare", fs::copy_options::recursive);
  fs::remove(game() / "v2-bare" / kManifest);
  for (const std::string from : {"v2", "v2-bare"}) {
    SCOPED_TRACE(from);
    const std::string patch = from + ".exe";
    auto built = Tool({"build", "-o", patch, "--from", from, "--against", "mygame"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, ModsLine("mygame", UndoFiles("mygame")));
    EXPECT_EQ(PatchEntries(patch).size(), 3u) << "one per edited entry, no twin";
    ExpectOnStock(patch, "stock-" + from, expected);
  }
}

// diff makes its patch for ORIGINAL's stock contents (MODIFIED is taken as
// it stands); extract writes the stock contents, and its manifest records
// the stock installation: the same as an extract of the game as shipped.
TEST_F(StockTest, DiffAndExtractWorkAgainstStock) {
  const ModGame made = MakeModGame(23);
  WriteGame(".", made, false);
  CopyGame("mygame");
  ASSERT_EQ(Tool({"apply", MakeMod(made, "mod.exe", 5), "--dir", "mygame"}).status, 0);
  const std::string line = ModsLine("mygame", UndoFiles("mygame"));

  ASSERT_EQ(Tool({"extract", "--dir", ".", "-o", "shipped", "--motion"}).status, 0);
  auto stock = Tool({"extract", "--dir", "mygame", "-o", "stock", "--motion"});
  ASSERT_EQ(stock.status, 0) << stock.err;
  EXPECT_EQ(stock.err, line);
  ExpectExtracted("stock", made.contents, false);
  EXPECT_EQ(ManifestText("stock"), ManifestText("shipped")) << "the stock installation and contents";
  auto current = Tool({"extract", "--dir", "mygame", "-o", "current", "1:1", "--against-current"});
  ASSERT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(current.err, "");
  EXPECT_TRUE(File("current/" + Name(1, 1)) == Bytes(made.contents[1][1].size(), 5)) << "the mod's contents";
  EXPECT_NE(ManifestText("current").substr(0, 200), ManifestText("shipped").substr(0, 200))
      << "the installation as it stands: 1:1 expanded";

  ModGame modified = made;
  modified.contents[4][1].at(30) ^= 0x33;
  modified.installation.archives[4][1] = gamegen::PlainEntry(modified.contents[4][1]);
  WriteGame("modified", modified, false);
  auto diff = Tool({"diff", "mygame", "modified", "-o", "d.exe"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.err, line);
  EXPECT_EQ(PatchEntries("d.exe"), (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{4, 1, PATCH_TYPE_MOTION}}));
  ExpectOnStock("d.exe", "stock-diff", modified.contents);

  // As it stands, the mod's entries differ from MODIFIED's too.
  auto asItStands = Tool({"diff", "mygame", "modified", "-o", "d-current.exe", "--against-current"});
  ASSERT_EQ(asItStands.status, 0) << asItStands.err;
  EXPECT_EQ(asItStands.err, "");
  EXPECT_EQ(PatchEntries("d-current.exe").size(), 4u);
  EXPECT_FALSE(MadeForOtherContents("d-current.exe", "mygame"));
  EXPECT_NE(CheckSays("d-current.exe", ".").find("already applied"), std::string::npos)
      << "the game as shipped holds MODIFIED's contents where the mod wrote";
}

// Journals whose patch is out of the files already (undone, their undo
// files left beside the archives) are passed over; those in the files are
// undone in memory newest first, and where their times do not tell the
// order (the same second, a clock set back), in the order each can be.
TEST_F(StockTest, OnlyThePatchesInTheFilesAreTakenOutInTheOrderTheyCanBe) {
  const ModGame made = MakeModGame(24);
  WriteGame(".", made, false);
  CopyGame("mygame");
  // b writes into the copy of 1:1 that a appended: a must come out last.
  ASSERT_EQ(Tool({"apply", MakeMod(made, "a.exe", 7), "--dir", "mygame", "--undo", "mygame/a.undo"}).status, 0);
  const std::string data = Data("b-1-1.bin", Bytes(made.contents[1][1].size(), 9));
  ASSERT_EQ(Tool({"build", "-o", "b.exe", "--counts-from", ".", "1:1:entry:" + data}).status, 0);
  // It overwrites bytes of a, an installed mod: on purpose.
  ASSERT_EQ(Tool({"apply", "b.exe", "--dir", "mygame", "--undo", "mygame/b.undo", "--overwrite"}).status, 0);
  // a made later than b by its clock: the newest first is the wrong order.
  Bytes a = File("mygame/a.undo");
  const Bytes b = File("mygame/b.undo");
  const size_t time = 8 + 4 + 4 + Le32(a, 12);
  ASSERT_EQ(Le32(a, 12), Le32(b, 12)) << "names of one length";
  EncodeFixed64(a.data() + time, DecodeFixed64(b.data() + time) + 60);
  EncodeFixed32(a.data() + a.size() - 4, Crc32(a.data(), a.size() - 4));
  WriteBytes(game() / "mygame" / "a.undo", a);

  auto both = Tool({"extract", "--dir", "mygame", "-o", "both"});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.err, ModsLine("mygame", "b.undo, a.undo")) << "in the order undone";
  ExpectExtracted("both", made.contents, false);

  auto undone = Tool({"undo", "mygame/b.undo", "--dir", "mygame"});
  ASSERT_EQ(undone.status, 0) << undone.err;
  auto one = Tool({"extract", "--dir", "mygame", "-o", "one"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, ModsLine("mygame", "a.undo")) << "b.undo's patch is out";
  ExpectExtracted("one", made.contents, false);

  ASSERT_EQ(Tool({"undo", "mygame/a.undo", "--dir", "mygame"}).status, 0);
  auto none = Tool({"extract", "--dir", "mygame", "-o", "none"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err, "") << "stock as it stands";
  ExpectExtracted("none", made.contents, false);
  // undo and installed say as much of both: b.undo's bytes in a's copy,
  // cut away with it, are no error.
  auto installed = Tool({"installed", "mygame"});
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.out.find("can't be checked"), std::string::npos) << installed.out;
  EXPECT_EQ(installed.out.rfind("no mods installed here", 0), 0u) << installed.out;
  for (const char* name : {"a.undo", "b.undo"}) {
    SCOPED_TRACE(name);
    auto again = Tool({"undo", std::string("mygame/") + name, "--dir", "mygame"});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.err.find("there is nothing to undo"), std::string::npos) << again.err;
  }
  EXPECT_EQ(GameOf("mygame"), Snapshot());
}

// An undo file that can't be undone onto the installation (damaged, not one
// of this tool's, made for other bytes than the files hold) refuses build,
// diff and extract with the reason, pointing to --against-current, and
// nothing is written; --against-current takes the folder as it stands.
TEST_F(StockTest, AJournalThatCantBeUndoneIsRefusedWithTheReason) {
  const ModGame made = MakeModGame(25);
  WriteGame(".", made, false);
  WriteGame("modified", made, false);
  CopyGame("mygame");
  ASSERT_EQ(Tool({"apply", MakeMod(made, "mod.exe", 11), "--dir", "mygame", "--undo", "mygame/mod.undo"}).status, 0);
  const Bytes journal = File("mygame/mod.undo");
  const Bytes archive = File("mygame/LINKDATA0.BIN");
  Put(game() / "files" / Name(2, 3), made.contents[2][3]);
  Bytes changed = journal;
  changed.at(changed.size() / 2) ^= 0x10;
  Bytes edited = archive;
  // A byte of 0:2's block, which the mod wrote, changed since by hand.
  const size_t block = static_cast<size_t>(gamegen::LayOut(made.installation)[2].offset) + MotionWithin(kKinds[0][2]);
  edited.at(block + 100) ^= 0x01;
  const std::string text = "LINKDATA0/1.bin 12345\n";
  const struct {
    const char* name;
    Bytes journal, archive;
    const char* said;
  } cases[] = {
      {"a changed byte", changed, archive, "mod.undo: the undo file is damaged (its checksum does not match)"},
      {"cut short", Bytes(journal.begin(), journal.begin() + static_cast<ptrdiff_t>(journal.size() / 2)), archive,
       "mod.undo: "},
      {"no undo file", Bytes(text.begin(), text.end()), archive, "mod.undo: not an undo file of linkpatch-tool"},
      {"a game byte changed since", journal, edited,
       "mod.undo can't be undone onto them: LINKDATA0.BIN bytes "},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"build", "-o", "out.exe", "--from", "files", "--against", "mygame"},
      {"diff", "mygame", "modified", "-o", "out.exe"},
      {"extract", "--dir", "mygame", "-o", "out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(game() / "mygame" / "mod.undo", c.journal);
    WriteBytes(game() / "mygame" / "LINKDATA0.BIN", c.archive);
    const std::vector<Bytes> before = GameOf("mygame");
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args[0]);
      auto refused = Tool(args);
      EXPECT_EQ(refused.status, 2) << refused.out;
      EXPECT_EQ(refused.err.rfind("linkpatch-tool: can't work against the stock contents of mygame: ", 0), 0u)
          << refused.err;
      EXPECT_NE(refused.err.find(c.said), std::string::npos) << c.said << ": " << refused.err;
      EXPECT_NE(refused.err.find("; --against-current takes mygame as it stands, mods and all; nothing was written"),
                std::string::npos)
          << refused.err;
      EXPECT_FALSE(Exists("out.exe"));
      EXPECT_FALSE(Exists("out"));
    }
    auto current = Tool({"extract", "--dir", "mygame", "-o", "out", "2:3", "--against-current"});
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_TRUE(File("out/" + Name(2, 3)) == made.contents[2][3]);
    fs::remove_all(game() / "out");
    EXPECT_EQ(GameOf("mygame"), before) << "nothing on disk changed";
  }

  // A link named like an undo file is not followed, wherever it points.
  if (!testing_support::TargetPrograms().launcher.empty()) return;
  WriteBytes(game() / "mygame" / "mod.undo", journal);
  WriteBytes(game() / "mygame" / "LINKDATA0.BIN", archive);
  WriteBytes(game() / "elsewhere.undo", journal);
  fs::create_symlink(game() / "elsewhere.undo", game() / "mygame" / "linked.undo");
  auto linked = Tool({"extract", "--dir", "mygame", "-o", "out"});
  EXPECT_EQ(linked.status, 2);
  EXPECT_NE(linked.err.find("linked.undo: a symbolic link or no regular file (not followed, not read)"),
            std::string::npos)
      << linked.err;
  EXPECT_FALSE(Exists("out"));
}

}  // namespace
}  // namespace e2e
