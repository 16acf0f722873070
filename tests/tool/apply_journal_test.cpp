// apply and undo in-process: the installation held against another patcher
// at every moment of an apply, undo files of other installations refused,
// undo in either order, undo after a stop and after a full disk.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>

#include "archive/game_files.h"
#include "patch/payload.h"
#include "base/coding.h"
#include "archive/motion.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "tests/support/test_support.h"
#include "cli/run_report.h"
#include "journal/apply.h"
#include "cli/command_line.h"
#include "dryrun/dry_run.h"
#include "testdata/gamegen.h"
#include "patch/patch_builder.h"
#include "patch/patch_info.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"
#include "tests/tool/undo_steps.h"
#include "journal/undo_format.h"
#include "journal/undo_plan.h"

namespace {

// The record counts of the installations here, whatever counts the tree was
// built with: every run and apply of these tests expects them.
const ExpectedCounts kCounts = {{16, 12, 10, 8, 6}, {18, 14, 11, 8, 7}};

using gamegen::Bytes;
namespace fs = std::filesystem;


class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_before = fs::current_path();
    Enter(m_dir.path());
  }
  void TearDown() override {
    platform::SetFileSystem(nullptr);
    fs::current_path(m_before);
  }
  void Enter(const fs::path& dir) {
    m_game = dir;
    fs::current_path(dir);
  }

  // The installation in the current directory, through the file system in
  // force now (a test installs a counting or refusing one); made anew at
  // each call.
  tool::Installation& InForce() {
    m_inForce.reset(new tool::Installation(std::wstring(), platform::CurrentFileSystem()));
    return *m_inForce;
  }

  std::vector<Bytes> Snapshot() const {
    std::vector<Bytes> files;
    for (const wchar_t* name : g_gameFileNames) files.push_back(testing_support::ReadBytes(m_game / name));
    return files;
  }
  void Restore(const std::vector<Bytes>& files) {
    for (size_t f = 0; f < files.size(); ++f) testing_support::WriteBytes(m_game / g_gameFileNames[f], files[f]);
  }
  void MakeGame(const gamegen::Installation& installation) {
    std::string error;
    ASSERT_TRUE(gamegen::WriteInstallation(m_game, installation, &error)) << error;
  }

  tool::BuildEntry Whole(uint32_t k, uint32_t p, uint8_t fill) const {
    const gamegen::Entry& e = m_installation.archives[k][p];
    return tool::BuildEntry{k, p, PATCH_TYPE_ENTRY, Bytes(e.compressed ? e.size : e.stored.size(), fill), ""};
  }
  static tool::BuildEntry Motion(uint32_t k, uint32_t p, uint8_t fill) {
    return tool::BuildEntry{k, p, PATCH_TYPE_MOTION, Bytes(MOTION_BLOCK_LENGTH, fill), ""};
  }
  std::wstring Patch(const std::string& name, const std::vector<tool::BuildEntry>& entries) {
    Bytes patch;
    std::string error;
    EXPECT_TRUE(tool::BuildPatch(Bytes(4096, 0x90), LAYOUT_FIRST, entries, &patch, &error)) << error;
    testing_support::WriteBytes(m_dir / name, patch);
    return (m_dir / name).wstring();
  }

  tool::ApplyResult Apply(const std::wstring& patch, const std::string& undoName,
                          std::function<void()> onMoment = nullptr, std::function<bool()> shouldStop = nullptr) {
    tool::ApplyOptions options;
    options.counts = kCounts;
    options.undoFile = (m_game / undoName).wstring();
    options.output = &m_output;
    options.onMoment = std::move(onMoment);
    options.shouldStop = std::move(shouldStop);
    return tool::ApplyPatch(InForce(), patch, options);
  }

  bool Undo(const std::string& undoName, bool force, std::string* problem) {
    std::vector<tool::NamedUndo> others;
    for (tool::NamedUndo& other : tool::UndoFilesHere(InForce()))
      if (fs::path(other.path).filename() != undoName) others.push_back(std::move(other));
    return testing_support::RestoreUndo(tool::ReadUndoFile((m_game / undoName).wstring()), force, problem, others);
  }

  // The patch run of the patch executable, natively (no held files).
  std::string RunPatcher(const std::wstring& patch) {
    StringRunOutput out;
    RunOptions options;
    options.counts = kCounts;
    options.output = &out;
    platform::FileSystem* before = platform::SetFileSystem(nullptr);
    RunPatch(patch, options);
    platform::SetFileSystem(before);
    return out.Text();
  }

  // An apply with the default undo name, signal raised when it first asks
  // whether to stop (while it chooses the name): whether it stopped there
  // with nothing changed.
  bool StopWhileNaming(const std::wstring& mod, int signal) {
    const auto original = Snapshot();
    platform::CatchInterrupts();
    tool::ApplyOptions options;
    options.counts = kCounts;
    options.output = &m_output;
    int asked = 0;
    options.shouldStop = [&asked, signal] {
      if (++asked == 1) ::raise(signal);
      return platform::InterruptRequested();
    };
    const tool::ApplyResult result = tool::ApplyPatch(InForce(), mod, options);
    bool undoFiles = false;
    for (const auto& item : fs::directory_iterator(m_game))
      if (item.path().filename().string().find(".undo") != std::string::npos) undoFiles = true;
    return tool::ExitStatusOf(result) == 130 && result.stoppedBeforeChange && result.undoFile.empty() && asked == 1 &&
           !undoFiles && Snapshot() == original && m_output.Text().empty();
  }

  testing_support::TempDir m_dir;
  fs::path m_game;
  fs::path m_before;
  gamegen::Installation m_installation = gamegen::SampleInstallation(kCounts.a);
  StringRunOutput m_output;
  std::unique_ptr<tool::Installation> m_inForce;
};

// A game file's name, or -1 for any other path.
int GameFileOf(const std::wstring& path) {
  const std::string name = fs::path(path).filename().string();
  for (int f = 0; f < 6; ++f)
    if (name == GameFileName(f)) return f;
  return -1;
}

// The native file system, counting the opens of each game file.
class CountingFileSystem final : public platform::FileSystem {
 public:
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags,
                                             std::string* reason) override {
    const int f = GameFileOf(path);
    if (f >= 0) ++opens[f];
    return platform::NativeFileSystem().Open(path, flags, reason);
  }
  int opens[6] = {};
};

// The native file system whose index reads fail for want of memory.
class NoMemoryFileSystem final : public platform::FileSystem {
 public:
  struct Handle final : platform::ForwardingHandle {
    using ForwardingHandle::ForwardingHandle;
    bool ReadAt(uint64_t, void*, size_t, size_t*, std::string*) override { throw std::bad_alloc(); }
  };
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags,
                                             std::string* reason) override {
    std::unique_ptr<platform::FileHandle> handle = platform::NativeFileSystem().Open(path, flags, reason);
    if (!handle || GameFileOf(path) != 5) return handle;
    return std::unique_ptr<platform::FileHandle>(new Handle(std::move(handle)));
  }
};

// The patch's CRCs and the warnings about its targets are read once the
// installation is held, through the held files: a patcher run just before
// the hold is what they see (every entry already applied), and no game file
// is opened but by the hold.
TEST_F(JournalTest, ChecksAndWarningsReadThroughTheHold) {
  MakeGame(m_installation);
  Bytes patch;
  std::string error;
  ASSERT_TRUE(tool::BuildPatch(Bytes(4096, 0x90), LAYOUT_FIRST, {Whole(1, 1, 1), Motion(3, 3, 2), Whole(0, 4, 3)},
                               &patch, &error))
      << error;
  ASSERT_TRUE(tool::AddPatchInfo(&patch, tool::PatchInfo{}, &error)) << error;
  testing_support::WriteBytes(m_dir / "mod.exe", patch);
  const std::wstring mod = (m_dir / "mod.exe").wstring();

  CountingFileSystem counting;
  platform::ScopedFileSystem counted(counting);
  tool::ApplyOptions options;
  options.counts = kCounts;
  options.undoFile = (m_game / "mod.undo").wstring();
  options.output = &m_output;
  bool first = true;
  options.onMoment = [&] {
    if (first) {
      EXPECT_NE(RunPatcher(mod).find("Success!"), std::string::npos);
    }
    first = false;
  };
  std::vector<std::string> warnings;
  options.warn = [&warnings](const std::string& warning) { warnings.push_back(warning); };
  const tool::ApplyResult result = tool::ApplyPatch(InForce(), mod, options);
  EXPECT_EQ(tool::ExitStatusOf(result), 0) << m_output.Text();
  ASSERT_EQ(warnings.size(), 3u);
  for (const std::string& warning : warnings) EXPECT_NE(warning.find("already applied"), std::string::npos) << warning;
  for (int f = 0; f < 6; ++f) EXPECT_EQ(counting.opens[f], 1) << GameFileName(f);

  // A damaged patch is refused in the hold, before anything is written.
  const auto before = Snapshot();
  patch[4096 + 5] ^= 1;  // in the first data block
  testing_support::WriteBytes(m_dir / "bad.exe", patch);
  options.onMoment = nullptr;
  options.undoFile = (m_game / "bad.undo").wstring();
  try {
    tool::ApplyPatch(InForce(), (m_dir / "bad.exe").wstring(), options);
    ADD_FAILURE() << "a damaged patch applied";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("damaged patch"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(m_game / "bad.undo"));
  EXPECT_TRUE(Snapshot() == before);
}

// An interrupt (SIGINT, SIGTERM) that comes while the default undo file's
// name is chosen stops the apply there: exit 130, no undo file, nothing
// changed. Each signal in a process of its own, which keeps the flag.
TEST_F(JournalTest, AnInterruptWhileTheUndoNameIsChosenChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MakeGame(m_installation);
  const std::wstring mod = Patch("mod.exe", {Whole(1, 1, 1), Motion(3, 3, 2)});
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(std::exit(StopWhileNaming(mod, signal) ? 0 : 1), ::testing::ExitedWithCode(0), "");
  }
}

// Out of memory while the original bytes are read: the apply says what it
// was doing and that nothing was changed.
TEST_F(JournalTest, OutOfMemoryWhilePlanningChangesNothing) {
  MakeGame(m_installation);
  const auto original = Snapshot();
  const std::wstring mod = Patch("mod.exe", {Whole(1, 1, 1), Motion(3, 3, 2)});
  NoMemoryFileSystem noMemory;
  platform::ScopedFileSystem failing(noMemory);
  try {
    Apply(mod, "mod.undo");
    ADD_FAILURE() << "the apply ran";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "nothing was changed: out of memory while saving the original bytes");
  }
  EXPECT_FALSE(fs::exists(m_game / "mod.undo"));
  EXPECT_TRUE(Snapshot() == original);
  // Where no command catches it, the tool still says what it was doing.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tool::RunTool(tool::Commands(), {L"index"}), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "linkpatch-tool: out of memory while running 'index': nothing was changed\n");
}

// Another patcher started at each moment of an apply (before the hold,
// before each change, after the release) is refused while the installation
// is held, or runs wholly before or after; undo afterwards restores exactly
// the other patcher's result.
TEST_F(JournalTest, APatcherAtEveryMomentIsRefusedOrRunsWhole) {
  MakeGame(m_installation);
  const auto original = Snapshot();
  const std::wstring mod = Patch("mod.exe", {Whole(1, 1, 1), Motion(3, 3, 2), Whole(0, 4, 3), Motion(2, 2, 4)});
  const std::wstring other = Patch("other.exe", {Whole(0, 8, 5), Motion(2, 6, 6)});
  // The other patch alone, for comparison.
  ASSERT_NE(RunPatcher(other).find("Success!"), std::string::npos);
  const auto otherOnly = Snapshot();
  Restore(original);

  int moments = 0;
  Apply(mod, "count.undo", [&moments] { ++moments; });
  ASSERT_GT(moments, 6);
  for (int at = 0; at < moments; ++at) {
    SCOPED_TRACE("the other patcher at moment " + std::to_string(at) + " of " + std::to_string(moments));
    Restore(original);
    for (const auto& item : fs::directory_iterator(m_game))
      if (item.path().extension() == ".undo") fs::remove(item.path());
    int moment = 0;
    std::string seen;
    const tool::ApplyResult result = Apply(mod, "mod.undo", [&] {
      if (moment++ == at) seen = RunPatcher(other);
    });
    EXPECT_EQ(tool::ExitStatusOf(result), 0) << m_output.Text();
    const bool ran = seen.find("Success!") != std::string::npos;
    if (at == 0 || at == moments - 1) {
      EXPECT_TRUE(ran) << seen;
    } else {
      EXPECT_EQ(seen, "Can't open LINKDATA0.BIN\n");
    }
    std::string problem;
    ASSERT_EQ(Undo("mod.undo", false, &problem), true) << problem;
    EXPECT_TRUE(Snapshot() == (ran ? otherOnly : original));
  }
}

// An undo file of another installation is refused, forced or not, and
// nothing changes.
TEST_F(JournalTest, AForeignUndoFileIsRefused) {
  MakeGame(m_installation);
  ASSERT_EQ(tool::ExitStatusOf(Apply(Patch("mod.exe", {Whole(1, 1, 1), Whole(0, 4, 2)}), "mod.undo")), 0);
  const struct {
    const char* what;
    std::function<gamegen::Installation()> make;
    const char* says;
  } cases[] = {
      {"one more record", [] {
         uint32_t counts[5];
         for (int k = 0; k < 5; ++k) counts[k] = kCounts.a[k] + (k == 4);
         return gamegen::SampleInstallation(counts);
       }, "LINKDATA.idx is"},
      {"other entries, the same counts", [this] {
         gamegen::Installation other = m_installation;
         for (auto& archive : other.archives)
           for (auto& entry : archive)
             if (!entry.compressed) entry = gamegen::PlainEntry(gamegen::MakeContents(entry.stored.size() / 2 + 40, 7));
         return other;
       }, "another installation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeGame(c.make());
    const auto before = Snapshot();
    for (bool force : {false, true}) {
      std::string problem;
      EXPECT_EQ(Undo("mod.undo", force, &problem), false);
      EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

// Two patches that touch different entries: undone oldest first, then the
// other, the installation is byte for byte as before both; newest first too.
// One that writes into the other's copy is named when it stands in the way.
TEST_F(JournalTest, UndoInEitherOrderWhereNothingOverlaps) {
  MakeGame(m_installation);
  const auto original = Snapshot();
  const std::wstring a = Patch("a.exe", {Whole(1, 1, 1), Motion(3, 3, 1), Whole(0, 4, 1)});
  const std::wstring b = Patch("b.exe", {Whole(1, 5, 2), Whole(2, 4, 2), Motion(3, 7, 2)});
  for (bool oldestFirst : {true, false}) {
    SCOPED_TRACE(oldestFirst ? "oldest first" : "newest first");
    Restore(original);
    for (const auto& item : fs::directory_iterator(m_game))
      if (item.path().extension() == ".undo") fs::remove(item.path());
    ASSERT_EQ(tool::ExitStatusOf(Apply(a, "a.undo")), 0);
    ASSERT_EQ(tool::ExitStatusOf(Apply(b, "b.undo")), 0);
    std::string problem;
    ASSERT_EQ(Undo(oldestFirst ? "a.undo" : "b.undo", false, &problem), true) << problem;
    ASSERT_EQ(Undo(oldestFirst ? "b.undo" : "a.undo", false, &problem), true) << problem;
    EXPECT_TRUE(Snapshot() == original);
  }
  // c writes into the copy a appended: a can't come out while c is in.
  Restore(original);
  ASSERT_EQ(tool::ExitStatusOf(Apply(a, "a2.undo")), 0);
  ASSERT_EQ(tool::ExitStatusOf(Apply(Patch("c.exe", {Whole(1, 1, 3)}), "c.undo")), 0);
  std::string problem;
  EXPECT_EQ(Undo("a2.undo", false, &problem), false);
  EXPECT_NE(problem.find("c.undo"), std::string::npos) << problem;
  ASSERT_EQ(Undo("c.undo", false, &problem), true) << problem;
  ASSERT_EQ(Undo("a2.undo", false, &problem), true) << problem;
  EXPECT_TRUE(Snapshot() == original);
  // Undone already: says so.
  EXPECT_EQ(Undo("a2.undo", false, &problem), false);
  EXPECT_NE(problem.find("undone already"), std::string::npos) << problem;
}

// A range as a crash can leave it (pages of a write on disk in any mix):
// plain undo refuses and says to force; forced, it restores. Bytes that no
// run writes there are refused either way, naming the byte.
TEST_F(JournalTest, ForceRestoresOnlyWhatTheApplyCanHaveLeft) {
  MakeGame(m_installation);
  const auto original = Snapshot();
  const gamegen::Entry& target = m_installation.archives[0][4];
  ASSERT_FALSE(target.compressed);
  ASSERT_EQ(tool::ExitStatusOf(Apply(Patch("mod.exe", {Whole(0, 4, 0x5A), Whole(1, 1, 1)}), "mod.undo")), 0);
  const auto applied = Snapshot();
  const uint64_t offset = gamegen::LayOut(m_installation)[4].offset;

  // The written bytes with a hole of original ones in the middle: no prefix.
  auto mixed = applied;
  const size_t hole = target.stored.size() / 2;
  std::copy(target.stored.begin() + hole, target.stored.begin() + hole + 100, mixed[0].begin() + offset + hole);
  Restore(mixed);
  std::string problem;
  EXPECT_EQ(Undo("mod.undo", false, &problem), false);
  EXPECT_NE(problem.find("undo --force"), std::string::npos) << problem;
  EXPECT_TRUE(Snapshot() == mixed);
  ASSERT_EQ(Undo("mod.undo", true, &problem), true) << problem;
  EXPECT_TRUE(Snapshot() == original);

  // A byte neither original nor written.
  auto foreign = applied;
  uint8_t junk = static_cast<uint8_t>(target.stored[10] ^ 0xFF);
  if (junk == 0x5A) junk = static_cast<uint8_t>(junk ^ 0x01);
  foreign[0][offset + 10] = junk;
  Restore(foreign);
  for (bool force : {false, true}) {
    EXPECT_EQ(Undo("mod.undo", force, &problem), false);
    EXPECT_NE(problem.find("LINKDATA0.BIN"), std::string::npos) << problem;
    if (force) {
      EXPECT_NE(problem.find("byte " + std::to_string(offset + 10)), std::string::npos) << problem;
    }
    EXPECT_TRUE(Snapshot() == foreign);
  }
}

// Undo files edited after the apply, their checksum stamped again so that
// the decoder's and the journal's own checks are what each case reaches:
// each is refused (by the decoder, or by the check of the whole journal
// against the files before anything is written), forced or not, the check
// that `installed` makes survives it, and no game file changes.
TEST_F(JournalTest, AnEditedUndoFileIsRefusedWithNothingChanged) {
  MakeGame(m_installation);
  ASSERT_TRUE(m_installation.archives[1][1].compressed);
  ASSERT_FALSE(m_installation.archives[0][4].compressed);
  ASSERT_EQ(tool::ExitStatusOf(Apply(Patch("mod.exe", {Whole(1, 1, 1), Whole(0, 4, 2)}), "mod.undo")), 0);
  const ByteVector file = testing_support::ReadBytes(m_game / "mod.undo");
  tool::UndoData applied;
  std::string error;
  ASSERT_TRUE(tool::DecodeUndo(file, &applied, &error)) << error;
  ASSERT_EQ(applied.expansions.size(), 1u);
  ASSERT_EQ(applied.archives[0].ranges.size(), 1u);
  ASSERT_TRUE(applied.archives[3].ranges.empty());
  const auto before = Snapshot();

  // Where the fields are: the archives start after the header and the
  // write data.
  const size_t header = 8 + 4 + 4 + applied.patchName.size() + 8 + 8 + applied.writeData.size();
  const auto put32 = [](ByteVector* b, size_t at, uint32_t v) { EncodeFixed32(b->data() + at, v); };
  const auto put64 = [](ByteVector* b, size_t at, uint64_t v) { EncodeFixed64(b->data() + at, v); };
  const size_t range0 = header + 28;  // archive 0's first range: offset, length, bytes, writes
  const size_t writes0 = range0 + 16 + applied.archives[0].ranges[0].original.size();
  const struct {
    const char* what;
    std::function<void(tool::UndoData*)> edit;           // or
    std::function<void(ByteVector*)> editBytes;
  } cases[] = {
      {"an untouched archive's original length set to 4096", [](tool::UndoData* u) {
         u->archives[3].originalLength = u->archives[3].longestLength = 4096;
       }, nullptr},
      {"an untouched archive's original length alone set to 4096",
       [](tool::UndoData* u) { u->archives[3].originalLength = 4096; }, nullptr},
      {"an extended archive's lengths both lowered by 2048", [](tool::UndoData* u) {
         u->archives[1].originalLength -= 2048;
         u->archives[1].longestLength -= 2048;
       }, nullptr},
      {"a write whose offset lies past its range's end", [](tool::UndoData* u) {
         tool::UndoRange& range = u->archives[0].ranges[0];
         range.writes[0].offset = range.offset + range.original.size() + 4096;
       }, nullptr},
      {"a write of 2^64-1 bytes", nullptr,
       [&](ByteVector* b) { put64(b, writes0 + 4 + 8, UINT64_MAX); }},
      {"a write whose bytes lie past the write data", nullptr,
       [&](ByteVector* b) { put64(b, writes0 + 4 + 16, applied.writeData.size() - 10); }},
      {"a range length past the original end", nullptr,
       [&](ByteVector* b) { put64(b, range0 + 8, UINT64_MAX - 7); }},
      {"a range count of 2^32-1", nullptr, [&](ByteVector* b) { put32(b, header + 24, UINT32_MAX); }},
      {"a write count of 2^32-1", nullptr, [&](ByteVector* b) { put32(b, writes0, UINT32_MAX); }},
      {"an index length past the end", nullptr,
       [&](ByteVector* b) { put64(b, b->size() - 4 - applied.index.size() - 8, UINT64_MAX); }},
      {"an expansion count of 2^32-1", nullptr,
       [&](ByteVector* b) { put32(b, b->size() - 4 - applied.index.size() - 8 - 12 - 4, UINT32_MAX); }},
      {"a range moved onto bytes the apply doesn't write", [](tool::UndoData* u) {
         u->archives[0].ranges[0].offset = 0;
         u->archives[0].ranges[0].writes[0].offset = 0;
       }, nullptr},
      {"a restored record pointing past its archive's end", [](tool::UndoData* u) {
         const uint64_t r = uint64_t{u->archives[1].firstRecord} + u->expansions[0].entry;
         IndexRecord record = DecodeIndexRecord(&u->index[r * 32]);
         record.offset = u->archives[1].longestLength + (1u << 20);
         EncodeIndexRecord(record, &u->index[r * 32]);
       }, nullptr},
      {"a record the apply didn't rewrite, other in the copy of the index", [](tool::UndoData* u) {
         const uint64_t r = u->archives[2].firstRecord + 1;
         IndexRecord record = DecodeIndexRecord(&u->index[r * 32]);
         record.storedSize += 1;
         EncodeIndexRecord(record, &u->index[r * 32]);
       }, nullptr},
      {"an expansion of a plain record", [](tool::UndoData* u) {
         const uint64_t r = uint64_t{u->archives[1].firstRecord} + u->expansions[0].entry;
         IndexRecord record = DecodeIndexRecord(&u->index[r * 32]);
         record.compressed = 0;
         EncodeIndexRecord(record, &u->index[r * 32]);
       }, nullptr},
      {"records outside the slices", [](tool::UndoData* u) { u->archives[4].recordCount += 1; }, nullptr},
      {"overlapping slices", [](tool::UndoData* u) { u->archives[2].firstRecord -= 1; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteVector crafted;
    if (c.edit) {
      tool::UndoData undo = applied;
      c.edit(&undo);
      crafted = tool::EncodeUndo(undo);
    } else {
      crafted = file;
      c.editBytes(&crafted);
      EncodeFixed32(crafted.data() + crafted.size() - 4, Crc32(crafted.data(), crafted.size() - 4));
    }
    testing_support::WriteBytes(m_game / "crafted.undo", crafted);
    tool::UndoData undo;
    if (!tool::DecodeUndo(crafted, &undo, &error)) {
      EXPECT_EQ(error.find("checksum"), std::string::npos) << error;  // the decoder's own checks refused it
      EXPECT_THROW(tool::ReadUndoFile((m_game / "crafted.undo").wstring()), Failure);
      std::vector<tool::DamagedUndo> damaged;
      tool::UndoFilesHere(InForce(), &damaged);
      ASSERT_EQ(damaged.size(), 1u);
      EXPECT_EQ(fs::path(damaged[0].path).filename(), "crafted.undo");
    } else {
      std::string problem;
      EXPECT_EQ(testing_support::RestoreUndo(undo, false, &problem, {}, true), false);
      for (bool force : {false, true}) {
        // Alone: mod.undo beside it would otherwise be taken for a later patch.
        EXPECT_EQ(testing_support::RestoreUndo(tool::ReadUndoFile((m_game / "crafted.undo").wstring()), force, &problem),
                  false)
            << (force ? "forced" : "plain");
        EXPECT_FALSE(problem.empty());
      }
    }
    EXPECT_TRUE(Snapshot() == before);
  }
  fs::remove(m_game / "crafted.undo");
  std::string problem;
  ASSERT_EQ(Undo("mod.undo", false, &problem), true) << problem;
}

// A patch whose entries write the same two blocks over one entry again and
// again: the undo file keeps the entry's original bytes and each block once
// (not once per entry), and undo restores it whole or stopped part way.
TEST_F(JournalTest, RepeatedBlocksAreKeptOnce) {
  MakeGame(m_installation);
  const auto original = Snapshot();
  std::vector<tool::BuildEntry> entries;
  for (int n = 0; n < 60; ++n) entries.push_back(Whole(0, 4, n % 2 == 0 ? 0x5A : 0xA5));
  entries.push_back(Whole(1, 1, 1));
  const std::wstring mod = Patch("mod.exe", entries);
  const uint64_t block = m_installation.archives[0][4].stored.size();
  for (int stop : {0, 7, 30}) {
    SCOPED_TRACE("stopped after entry " + std::to_string(stop));
    Restore(original);
    fs::remove(m_game / "mod.undo");
    int done = 0;
    const tool::ApplyResult result =
        Apply(mod, "mod.undo", nullptr, [&] { return stop != 0 && ++done == stop; });
    EXPECT_EQ(tool::ExitStatusOf(result), stop == 0 ? 0 : 130);
    const uint64_t size = fs::file_size(m_game / "mod.undo");
    EXPECT_LT(size, 3 * block + original[5].size() + 61 * 24 + 1024);
    std::string problem;
    ASSERT_EQ(Undo("mod.undo", false, &problem), true) << problem;
    EXPECT_TRUE(Snapshot() == original);
  }
}

// Stopped after each entry (Ctrl-C): exit 130, and plain undo restores.
TEST_F(JournalTest, AStoppedApplyIsUndone) {
  MakeGame(m_installation);
  const auto original = Snapshot();
  const std::wstring mod = Patch("mod.exe", {Whole(1, 1, 1), Motion(3, 3, 2), Whole(0, 4, 3), Whole(2, 5, 4)});
  for (int after = 1; after < 4; ++after) {
    SCOPED_TRACE("stopped after entry " + std::to_string(after));
    Restore(original);
    fs::remove(m_game / "mod.undo");
    int entries = 0;
    const tool::ApplyResult result = Apply(mod, "mod.undo", nullptr, [&] { return ++entries == after; });
    EXPECT_EQ(tool::ExitStatusOf(result), 130);
    EXPECT_TRUE(result.run.stopped);
    EXPECT_EQ(m_output.Text().find("Success!"), std::string::npos);
    m_output = StringRunOutput();
    std::string problem;
    ASSERT_EQ(Undo("mod.undo", false, &problem), true) << problem;
    EXPECT_TRUE(Snapshot() == original);
  }
}

// A real full disk: the game on a small tmpfs with the undo file beside it;
// the run's appends fail with ENOSPC and plain undo restores everything.
// Needs the right to mount (root); skipped otherwise.
TEST_F(JournalTest, UndoAfterAFullDisk) {
  const fs::path mount = m_dir / "small";
  fs::create_directory(mount);
  uint64_t gameBytes = 0;
  for (const auto& [name, bytes] : gamegen::InstallationFileBytes(m_installation)) gameBytes += bytes.size();
  const uint64_t size = (gameBytes + 160 * 1024 + 4095) / 4096 * 4096;
  const std::string command =
      "mount -t tmpfs -o size=" + std::to_string(size) + " linkpatch-test " + mount.string() + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "can't mount a tmpfs here";
  struct Unmount {
    fs::path at;
    ~Unmount() {
      fs::current_path("/");
      (void)std::system(("umount " + at.string()).c_str());
    }
  } unmount{mount};
  Enter(mount);
  MakeGame(m_installation);
  const auto original = Snapshot();
  std::vector<tool::BuildEntry> entries;
  for (uint32_t k = 0; k < 5; ++k)
    for (uint32_t p = 1; p < m_installation.archives[k].size(); p += 4) entries.push_back(Whole(k, p, uint8_t(k + p)));
  const tool::ApplyResult result = Apply(Patch("big.exe", entries), "big.undo");
  EXPECT_EQ(tool::ExitStatusOf(result), 2);
  EXPECT_NE(m_output.Text().find("No space left on device"), std::string::npos) << m_output.Text();
  std::string problem;
  ASSERT_EQ(Undo("big.undo", false, &problem), true) << problem;
  EXPECT_TRUE(Snapshot() == original);
}

// Whether one of entries replaces a compressed entry (the run expands it).
bool Expands(const gamegen::Installation& installation, const std::vector<tool::BuildEntry>& entries) {
  for (const tool::BuildEntry& e : entries)
    if (e.type == PATCH_TYPE_ENTRY && installation.archives[e.archive][e.position].compressed) return true;
  return false;
}

// The check of an undo changes nothing and returns the writes and cuts that
// put the installation back; the writer does exactly those: the plan carried
// out on copies of the files gives the files the writer leaves, which are
// the files before the apply.
TEST_F(JournalTest, TheWriterDoesExactlyWhatTheCheckPlanned) {
  MakeGame(m_installation);
  const auto original = Snapshot();
  const std::vector<tool::BuildEntry> entries = {Whole(1, 1, 1), Motion(3, 3, 2), Whole(0, 4, 3), Motion(2, 2, 4),
                                                 Whole(1, 1, 5)};
  ASSERT_EQ(tool::ExitStatusOf(Apply(Patch("mod.exe", entries), "mod.undo")), 0) << m_output.Text();
  const auto applied = Snapshot();
  ASSERT_FALSE(applied == original);
  const tool::UndoData undo = tool::ReadUndoFile((m_game / "mod.undo").wstring());

  tool::HeldInstallation held(platform::NativeFileSystem());
  const tool::RestorePlan plan = tool::CheckRestore(held, undo, false);
  ASSERT_FALSE(plan.refused) << plan.problem;
  EXPECT_TRUE(plan.problem.empty());
  EXPECT_FALSE(plan.check.interrupted);
  EXPECT_FALSE(plan.check.keptCopies);
  EXPECT_TRUE(Snapshot() == applied) << "the check changed a file";

  std::vector<Bytes> expected = applied;
  for (const tool::RestoreWrite& write : plan.writes) {
    ASSERT_GE(write.file, 0);
    ASSERT_LT(write.file, 6);
    Bytes& file = expected[static_cast<size_t>(write.file)];
    ASSERT_LE(write.offset + write.length, file.size());
    std::copy(write.bytes, write.bytes + write.length, file.begin() + static_cast<ptrdiff_t>(write.offset));
  }
  bool cut = false;
  for (int k = 0; k < 5; ++k)
    if (plan.cut[k]) {
      ASSERT_LE(plan.cutLength[k], expected[k].size());
      expected[k].resize(static_cast<size_t>(plan.cutLength[k]));
      cut = true;
    }
  EXPECT_EQ(cut, Expands(m_installation, entries));
  EXPECT_EQ(plan.writes.empty(), false);

  tool::WriteRestore(held, plan);
  EXPECT_TRUE(Snapshot() == expected);
  EXPECT_TRUE(Snapshot() == original);
}

// A check that refuses says why, plans nothing, and changes nothing; its plan
// given to the writer changes nothing either.
TEST_F(JournalTest, ACheckThatRefusesChangesNothing) {
  MakeGame(m_installation);
  ASSERT_EQ(tool::ExitStatusOf(Apply(Patch("mod.exe", {Whole(1, 1, 1), Whole(0, 4, 3)}), "mod.undo")), 0) << m_output.Text();
  const tool::UndoData undo = tool::ReadUndoFile((m_game / "mod.undo").wstring());
  // A byte the apply wrote, changed by something else: neither as before
  // the apply nor as it leaves it.
  std::vector<Bytes> files = Snapshot();
  int k = 0;
  while (k < 5 && undo.archives[k].ranges.empty()) ++k;
  ASSERT_LT(k, 5) << "the apply writes in place";
  const tool::UndoRange& range = undo.archives[k].ranges[0];
  uint8_t& byte = files[static_cast<size_t>(k)][static_cast<size_t>(range.offset)];
  uint8_t other = 0;
  while (other == byte || other == range.original[0]) ++other;
  byte = other;
  Restore(files);

  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "plain");
    tool::HeldInstallation held(platform::NativeFileSystem());
    const tool::RestorePlan plan = tool::CheckRestore(held, undo, force);
    EXPECT_TRUE(plan.refused);
    EXPECT_NE(plan.problem.find("neither as before the apply nor as"), std::string::npos) << plan.problem;
    EXPECT_TRUE(plan.writes.empty());
    for (int a = 0; a < 5; ++a) EXPECT_FALSE(plan.cut[a]);
    EXPECT_TRUE(Snapshot() == files) << "the check changed a file";
    tool::WriteRestore(held, plan);
    EXPECT_TRUE(Snapshot() == files) << "a refused plan was written";
  }
}

// The native file system behind a process-wide one that refuses every open.
class RefusingFileSystem final : public platform::FileSystem {
 public:
  std::unique_ptr<platform::FileHandle> Open(const std::wstring&, uint32_t, std::string* reason) override {
    ++opens;
    *reason = "refused by the file system in force";
    return nullptr;
  }
  int opens = 0;
};

// The dry run, the plan, the apply and the undo read and write the file
// system they are given, not the one in force: with the process-wide one
// refusing every open they run as with nothing installed, and the apply of
// an installation opened through the one in force changes nothing.
TEST_F(JournalTest, EachStepUsesTheFileSystemItIsGiven) {
  MakeGame(m_installation);
  const auto original = Snapshot();
  const std::wstring mod = Patch("mod.exe", {Whole(1, 1, 1), Motion(3, 3, 2), Whole(0, 4, 3)});
  platform::FileSystem& native = platform::NativeFileSystem();
  RefusingFileSystem refusing;
  platform::ScopedFileSystem installed(refusing);

  const tool::DryRun dry = tool::RunDry(native, mod, kCounts);
  EXPECT_EQ(dry.result.end, RunEnd::Completed) << dry.output;
  EXPECT_EQ(dry.result.done, 3u) << dry.output;
  EXPECT_FALSE(dry.changes.empty());
  EXPECT_FALSE(dry.index.empty());
  {
    tool::HeldInstallation held(native);
    EXPECT_EQ(held.Missing(), "");
    EXPECT_TRUE(tool::PlanUndo(held, mod, kCounts).Changes());
  }
  EXPECT_TRUE(Snapshot() == original);

  tool::ApplyOptions options;
  options.counts = kCounts;
  options.undoFile = (m_game / "mod.undo").wstring();
  options.output = &m_output;
  tool::Installation nativeHere(std::wstring(), native);
  const tool::ApplyResult result = tool::ApplyPatch(nativeHere, mod, options);
  EXPECT_EQ(tool::ExitStatusOf(result), 0) << m_output.Text();
  EXPECT_FALSE(Snapshot() == original);
  EXPECT_EQ(refusing.opens, 0);

  tool::UndoData undo;
  std::string error;
  ASSERT_TRUE(tool::DecodeUndo(testing_support::ReadBytes(m_game / "mod.undo"), &undo, &error)) << error;
  {
    tool::HeldInstallation held(native);
    const tool::RestorePlan plan = tool::CheckRestore(held, undo, false);
    ASSERT_FALSE(plan.refused) << plan.problem;
    tool::WriteRestore(held, plan);
  }
  EXPECT_TRUE(Snapshot() == original);
  EXPECT_EQ(refusing.opens, 0);

  // Through the one in force: nothing opens.
  options.undoFile = (m_game / "none.undo").wstring();
  StringRunOutput refused;
  options.output = &refused;
  EXPECT_EQ(tool::ExitStatusOf(tool::ApplyPatch(InForce(), mod, options)), 2);
  EXPECT_GT(refusing.opens, 0);
  EXPECT_EQ(refused.Text(), "Can't open patch data\n");
  EXPECT_FALSE(fs::exists(m_game / "none.undo"));
  EXPECT_TRUE(Snapshot() == original);
}

}  // namespace
