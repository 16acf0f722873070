/*
 * Builds the small game that the crash and damage tests patch, runs the patch on it in-process,
 * and compares the resulting files with those of a run that nothing interrupted. WriteGame has to
 * fill a folder before RunIn patches it, and ReadState then loads the files into memory for the
 * checks. TheGame and TheCleanRun are built once on first use and shared, so tests measure against
 * the same bytes. The two checkers return a text naming the first mismatch they meet, empty when
 * there is none.
 */
#include "tests/fault/fault_fixture.h"

#include <stdexcept>

#include "patch/payload.h"

namespace fault {
namespace {

// Which archive and position each record of the index belongs to.
struct Slot {
  uint32_t archive;
  uint32_t position;
};
// Relies on the index holding the archives' records back to back, in archive order. With this
// game's 3, 2, 2, 1 and 1 entries, record 4 is archive 1, position 1.
std::vector<Slot> Slots(const FaultGame& game) {
  std::vector<Slot> slots;
  for (uint32_t k = 0; k < 5; ++k)
    for (uint32_t p = 0; p < game.installation.archives[k].size(); ++p) slots.push_back({k, p});
  return slots;
}

// Does no bounds check: r has to be below index.size() / INDEX_RECORD_SIZE.
IndexRecord RecordAt(const Bytes& index, size_t r) { return DecodeIndexRecord(index.data() + r * INDEX_RECORD_SIZE); }

bool SameRecord(const IndexRecord& a, const IndexRecord& b) {
  return a.offset == b.offset && a.size == b.size && a.storedSize == b.storedSize && a.compressed == b.compressed;
}

std::string Describe(size_t r, const std::string& what) { return "record " + std::to_string(r) + ": " + what; }

// Each byte of bytes[offset, offset + n) equals either first[i] or second[i].
bool EachByteFrom(const Bytes& bytes, uint64_t offset, const uint8_t* first, const uint8_t* second, uint64_t n) {
  // Subtracting instead of adding keeps a huge offset from wrapping around. A range past the end
  // counts as a mismatch, which is how a copy lost from the end of an archive shows up.
  if (offset > bytes.size() || n > bytes.size() - offset) return false;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[offset + i];
    if (b != first[i] && b != second[i]) return false;
  }
  return true;
}

// Used for the reference files. A range outside those means the test's own data is wrong, so it
// throws, where EachByteFrom reports a mismatch.
const uint8_t* At(const Bytes& bytes, uint64_t offset, uint64_t n) {
  if (offset > bytes.size() || n > bytes.size() - offset) throw std::logic_error("range outside the file");
  return bytes.data() + offset;
}

}  // namespace

FaultGame MakeFaultGame() {
  FaultGame game;
  gamegen::ChunkOptions small;
  // Makes the compressed entries span several chunks: 9000 bytes need three (4096 + 4096 + 808),
  // 5000 need two.
  small.chunkSize = 4096;
  auto plain = [&](uint32_t k, Bytes contents) {
    // The copy has to be stored before the move on the next line empties contents.
    game.contents[k].push_back(contents);
    game.installation.archives[k].push_back(gamegen::PlainEntry(std::move(contents)));
  };
  auto compressed = [&](uint32_t k, Bytes contents) {
    game.contents[k].push_back(contents);
    game.installation.archives[k].push_back(gamegen::CompressedEntry(contents, small));
  };
  plain(0, gamegen::MakeContents(3000, 1));
  compressed(0, gamegen::MakeContents(9000, 2));
  plain(0, gamegen::MotionEntry(3, gamegen::MakeContents(0x8400, 3), 100, 3));
  plain(1, gamegen::MakeContents(2000, 4));
  compressed(1, gamegen::MotionEntry(4, gamegen::MakeContents(0x8400, 5), 700, 5));
  plain(2, gamegen::MakeContents(1500, 6));
  compressed(2, gamegen::MakeContents(5000, 7));
  plain(3, gamegen::MakeContents(1000, 8));
  plain(4, gamegen::MakeContents(1000, 9));
  for (uint32_t k = 0; k < 5; ++k)
    game.counts.a[k] = game.counts.b[k] = static_cast<uint32_t>(game.installation.archives[k].size());

  // The first two numbers are archive and position. Entries 0-1, 1-1 and 2-1 are stored compressed
  // and so have to be expanded; 0-0 and 0-2 are overwritten where they lie.
  game.patchEntries = {
      {0, 1, PATCH_TYPE_ENTRY, gamegen::MakeContents(9000, 100), "expanded entry"},
      {0, 0, PATCH_TYPE_ENTRY, gamegen::MakeContents(3000, 101), "plain entry"},
      {1, 1, PATCH_TYPE_MOTION, gamegen::MakeContents(0x8400, 102), "expanded motion"},
      {0, 2, PATCH_TYPE_MOTION, gamegen::MakeContents(0x8400, 103), "plain motion"},
      {2, 1, PATCH_TYPE_ENTRY, gamegen::MakeContents(5000, 104), "second expanded entry"},
  };
  std::string error;
  if (!tool::BuildPatch(Bytes(64, 0x90), LAYOUT_FIRST, game.patchEntries, &game.patch, &error))
    throw std::runtime_error(error);
  return game;
}

const FaultGame& TheGame() {
  static const FaultGame game = MakeFaultGame();
  return game;
}

bool GameState::operator==(const GameState& other) const {
  for (int k = 0; k < 5; ++k)
    if (archives[k] != other.archives[k]) return false;
  return index == other.index;
}

GameState ReadState(const fs::path& dir) {
  GameState state;
  for (int k = 0; k < 5; ++k)
    state.archives[k] = testing_support::ReadBytes(dir / ("LINKDATA" + std::to_string(k) + ".BIN"));
  state.index = testing_support::ReadBytes(dir / "LINKDATA.idx");
  return state;
}

// The crash tests call this again in the same folder before each run, so that every crash starts
// from the unpatched game.
void WriteGame(const fs::path& dir, const FaultGame& game) {
  std::string error;
  if (!gamegen::WriteInstallation(dir, game.installation, &error)) throw std::runtime_error(error);
  testing_support::WriteBytes(dir / "patch.exe", game.patch);
}

CurrentDir::CurrentDir(const fs::path& dir) : m_before(fs::current_path()) { fs::current_path(dir); }
CurrentDir::~CurrentDir() {
  // The error_code overload doesn't throw. An exception leaving this destructor, for instance
  // while a SimulatedCrash unwinds through RunIn, would end the whole test program.
  std::error_code ec;
  fs::current_path(m_before, ec);
}

// dir should be absolute: the patch's path is used after the directory change, so a relative one
// would be looked up inside itself.
RunRecord RunIn(const fs::path& dir, const FaultGame& game) {
  CurrentDir here(dir);
  StringRunOutput output;
  RunRecord record;
  RunOptions options;
  options.counts = game.counts;
  options.output = &output;
  options.onEntry = [&](const EntryReport& report) { record.reports.push_back(report); };
  try {
    record.result = RunPatch((dir / "patch.exe").wstring(), options);
  } catch (...) {
    record.output = output.Text();
    throw;
  }
  record.output = output.Text();
  return record;
}

const CleanRun& TheCleanRun() {
  static const CleanRun clean = [] {
    CleanRun made;
    testing_support::TempDir dir;
    WriteGame(dir.path(), TheGame());
    made.initial = ReadState(dir.path());
    testing_support::FaultFileSystem counting;
    {
      // Installed around the run alone, so that setting up and reading back the game don't add to
      // the counts. The crash tests take their crash points from the number of writes.
      platform::ScopedFileSystem installed(counting);
      made.run = RunIn(dir.path(), TheGame());
    }
    for (int op = 0; op < testing_support::FILE_OP_KINDS; ++op)
      made.counts[op] = counting.Count(testing_support::FileOp(op));
    made.state = ReadState(dir.path());
    return made;
  }();
  return clean;
}

std::string CheckRecords(const GameState& state, const GameState& initial, const GameState& clean,
                         const FaultGame& game) {
  if (state.index.size() != initial.index.size()) return "the index changed its length";
  const std::vector<Slot> slots = Slots(game);
  for (size_t r = 0; r < slots.size(); ++r) {
    const Slot slot = slots[r];
    const IndexRecord now = RecordAt(state.index, r);
    const IndexRecord before = RecordAt(initial.index, r);
    const Bytes& archive = state.archives[slot.archive];
    // An unmoved record may have been caught halfway through an overwrite, so each byte may be old
    // or patched, in any mixture.
    if (SameRecord(now, before)) {
      if (!EachByteFrom(archive, now.offset, At(initial.archives[slot.archive], now.offset, now.storedSize),
                        At(clean.archives[slot.archive], now.offset, now.storedSize), now.storedSize))
        return Describe(r, "its original bytes changed beyond what the run writes");
      continue;
    }
    const Bytes& contents = game.contents[slot.archive][slot.position];
    const IndexRecord cleanRecord = RecordAt(clean.index, r);
    // A record may change only if it was compressed, and then has to describe an uncompressed copy
    // in the appended space. For entry 0-1 that means both sizes are 9000 and the offset is a
    // multiple of 2048 at or beyond the archive's original end.
    if (before.compressed == 0 || now.compressed != 0 || now.size != contents.size() ||
        now.storedSize != contents.size() || now.offset % 2048 != 0 ||
        now.offset < initial.archives[slot.archive].size())
      return Describe(r, "neither the original record nor a plain copy's");
    // The copy may already be partly patched, so bytes from the uninterrupted run's copy are
    // accepted too.
    if (!EachByteFrom(archive, now.offset, contents.data(),
                      At(clean.archives[slot.archive], cleanRecord.offset, contents.size()), contents.size()))
      return Describe(r, "points at bytes that are not a complete plain copy");
  }
  return "";
}

std::string CompareWithClean(const GameState& state, const GameState& initial, const GameState& clean) {
  if (state.index.size() != clean.index.size()) return "the index changed its length";
  for (int k = 0; k < 5; ++k) {
    // Lengths aren't compared beyond this point: a rerun after a crash may leave an archive longer
    // than the uninterrupted run does.
    const size_t length = initial.archives[k].size();
    if (state.archives[k].size() < length ||
        !std::equal(clean.archives[k].begin(), clean.archives[k].begin() + static_cast<long>(length),
                    state.archives[k].begin()))
      return "LINKDATA" + std::to_string(k) + ".BIN differs within its original length";
  }
  // A record at offset 0 starts the next archive's slice.
  int archive = -1;
  for (size_t r = 0; r < initial.index.size() / INDEX_RECORD_SIZE; ++r) {
    const IndexRecord before = RecordAt(initial.index, r);
    // Taken from the initial index, whose first record has to be at offset 0; otherwise archive
    // would still be -1 when used below.
    if (before.offset == 0) ++archive;
    const IndexRecord now = RecordAt(state.index, r);
    const IndexRecord want = RecordAt(clean.index, r);
    const bool moved = !SameRecord(want, before);
    // For a moved record the exact offset is left free, while one that the uninterrupted run left
    // alone has to match in every field.
    if (moved ? (now.size != want.size || now.storedSize != want.storedSize || now.compressed != want.compressed ||
                 now.offset % 2048 != 0 || now.offset < initial.archives[archive].size())
              : !SameRecord(now, want))
      return Describe(r, "differs from the uninterrupted run's");
    const Bytes& mine = state.archives[archive];
    const Bytes& theirs = clean.archives[archive];
    // Only this state's range needs checking. The stored sizes were found equal above, so the same
    // length fits at want.offset in the clean archive.
    if (now.offset > mine.size() || now.storedSize > mine.size() - now.offset ||
        !std::equal(mine.begin() + static_cast<long>(now.offset),
                    mine.begin() + static_cast<long>(now.offset + now.storedSize),
                    theirs.begin() + static_cast<long>(want.offset)))
      return Describe(r, "points at other bytes than the uninterrupted run's");
  }
  return "";
}

// "a\nb" gives "a\n" and "b". Empty text gives no lines, so callers taking front() or back() need
// some output.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace fault
