// The game of the fault and crash tests: a few entries that expand, whole
// entries and motion blocks, patched in-process in a temporary folder, and
// the checks that say nothing was lost.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/patch_run.h"
#include "archive/archive_file.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"
#include "testdata/gamegen.h"
#include "patch/patch_builder.h"

namespace fault {

using testing_support::Bytes;
namespace fs = std::filesystem;

struct FaultGame {
  gamegen::Installation installation;
  std::vector<Bytes> contents[5];  // every entry's plain contents
  ExpectedCounts counts;           // the installation's record counts, both layouts
  std::vector<tool::BuildEntry> patchEntries;
  Bytes patch;                     // a small stub with the payload
};

// The default game: expansions of whole entries and of a motion entry (with
// several chunks), plain whole entries and a plain motion block.
FaultGame MakeFaultGame();
const FaultGame& TheGame();

// The bytes of the six game files.
struct GameState {
  Bytes archives[5];
  Bytes index;
  bool operator==(const GameState& other) const;
};
GameState ReadState(const fs::path& dir);
// Writes the installation and the patch ("patch.exe") into dir.
void WriteGame(const fs::path& dir, const FaultGame& game);

// The current directory is dir for the life of the object.
class CurrentDir {
 public:
  explicit CurrentDir(const fs::path& dir);
  ~CurrentDir();
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  fs::path m_before;
};

struct RunRecord {
  RunResult result;
  std::string output;
  std::vector<EntryReport> reports;
};
// RunPatch of dir/patch.exe with dir as the current directory, through the
// file system installed at the time. SimulatedCrash passes through.
RunRecord RunIn(const fs::path& dir, const FaultGame& game);

// The uninterrupted run of TheGame() that the faulty runs are measured
// against, made once (through a FaultFileSystem that injects nothing).
struct CleanRun {
  GameState initial;  // the files as WriteGame leaves them
  GameState state;    // the files after the run
  RunRecord run;
  uint64_t counts[testing_support::FILE_OP_KINDS] = {};  // the run's operations of each kind
  uint64_t Count(testing_support::FileOp op) const { return counts[static_cast<int>(op)]; }
};
const CleanRun& TheCleanRun();

// Empty when every index record of state points either at its original
// bytes (the record unchanged, each byte as before or as an uninterrupted
// run leaves it) or at a complete plain copy of the entry (each byte of the
// contents, or as an uninterrupted run leaves it); otherwise what is wrong.
std::string CheckRecords(const GameState& state, const GameState& initial, const GameState& clean,
                         const FaultGame& game);
// Empty when state equals the uninterrupted run's clean state in everything
// that is referenced: the same records (an expanded copy may lie elsewhere
// in the space appended to its archive), the archives' original bytes, and
// the bytes every record points at.
std::string CompareWithClean(const GameState& state, const GameState& initial, const GameState& clean);

// Lines of text, each with its "\n" (a last line without one as it is).
std::vector<std::string> Lines(const std::string& text);

}  // namespace fault
