// The undo file's restore: a check that the installation is one the apply
// can have left, which returns the writes and cuts that put it back (or the
// refusal and why), and a short writer that carries such a plan out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/game_files.h"
#include "journal/held_files.h"
#include "journal/undo_format.h"

namespace tool {

// What the check found besides the writes.
struct UndoCheck {
  bool interrupted = false;  // the installation holds part of the apply only
  bool keptCopies = false;   // an archive keeps its copies (a later patch appended after them)
  bool kept[ARCHIVE_COUNT] = {};  // per archive: keptCopies
};

// One write of a restore: length bytes at offset of a game file (0..4 the
// archives, 5 the index), taken from bytes, which point into the undo data
// the check was given.
struct RestoreWrite {
  uint32_t file = 0;
  uint64_t offset = 0;
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
};

// Why a restore was refused, as the callers tell the cases apart (the
// problem's text is for people only).
enum class RestoreRefusal {
  None,                 // not refused
  FilesMissing,         // a game file is missing, read-only or in use
  // The files are not the installation the undo file was made for (another
  // index length, a shorter archive, most records changed): a game update.
  AnotherInstallation,
  // Nothing of the apply is in the files (undone already, or its patch
  // never ran): the installation is as before it.
  NothingToUndo,
  LaterPatch,           // a patch applied after this one changed the same bytes
  ChangedElsewhere,     // bytes or records neither as before the apply nor as it leaves them
  JournalDoesNotFit,    // the undo file contradicts the files (damaged or edited)
};

// A checked restore. Its writes point into the undo data it was made from,
// which must outlive it.
struct RestorePlan {
  bool refused = true;
  RestoreRefusal refusal = RestoreRefusal::None;  // set with refused
  std::string problem;  // why it refused, for people; empty when it did not
  bool undoneAlready() const { return refusal == RestoreRefusal::NothingToUndo; }
  UndoCheck check;
  // In order: the index's records, then each archive's ranges, ascending.
  std::vector<RestoreWrite> writes;
  // Per archive: whether it is cut, and to what length.
  bool cut[ARCHIVE_COUNT] = {};
  uint64_t cutLength[ARCHIVE_COUNT] = {};
};

// Checks, through held (an installation's game files, held),
// that undo was made for it and that it is in a state the apply can have
// left (force: any content in the ranges the apply writes, as a crash in the
// middle of a write leaves them), and that no later patch among others
// overlaps it. The plan then writes the original bytes and records back, the
// index first, and cuts each archive to its original length where nothing
// later was appended after the apply's copies. Reads only: a refusal, as
// any check, changes nothing. File errors raise.
RestorePlan CheckRestore(HeldInstallation& held, const UndoData& undo, bool force,
                         const std::vector<NamedUndo>& others = {});

// Carries out a plan that CheckRestore made through the same held files
// (nothing for a refused one): the index's writes and its flush, then each
// archive's writes, cut and flush (a file it neither writes nor cuts is not
// flushed). File errors raise. Given shouldStop, it is
// asked after each file is written and flushed: true stops there, with the
// files consistent (the restore done so far is one the same plan, checked
// again, finishes). *done, when given, gets the files restored (bit f for
// file f: 0..4 the archives, 5 the index). False when it stopped.
bool WriteRestore(HeldInstallation& held, const RestorePlan& plan, const std::function<bool()>& shouldStop = nullptr,
                  unsigned* done = nullptr);

}  // namespace tool
