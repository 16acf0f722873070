// Applying a patch as its patcher would, with an undo file written first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/patch_run.h"
#include "platform/file.h"
#include "dryrun/run_progress.h"
#include "journal/undo_format.h"

namespace tool {

struct ApplyResult;

struct ApplyOptions {
  ExpectedCounts counts = CompiledExpectedCounts();
  std::wstring undoFile;  // empty: beside the archives, after the patch and the time; must not exist
  // The run's messages; null: standard output. Under a progress line that
  // is drawn, one that writes under it (the command line's).
  RunOutput* output = nullptr;
  // Given: the run's phase ("applying") begins on it, and the run's entries
  // and the bytes it reads and writes are counted on it; the caller ends the
  // phase once it has shown the run's last output.
  RunProgress* progress = nullptr;
  // Asked after each entry: true stops the run there (Ctrl-C). Asked too
  // while the default undo file's name is chosen: true there stops the apply
  // before anything is written.
  std::function<bool()> shouldStop;
  // Given: once the installation is held, the patch is checked against its
  // CRC-32s (Failure for a damaged one, with nothing changed) and each
  // warning about its targets ("already applied", "made for other contents")
  // is passed here, all read through the held files.
  std::function<void(const std::string&)> warn;
  // Called at every moment another process could try the game files: before
  // they are held, before each change the run makes to them, and after they
  // are released (tests start a patcher there).
  std::function<void()> onMoment;
  // The folder of the installation the default undo file goes into (empty:
  // the installation's own); it must exist by the time the name is chosen.
  std::wstring undoFolder;
  // The path whose file name the default undo file is named after (empty:
  // the patch's; a patch applied from its kept copy: the file it was
  // installed from).
  std::wstring undoNamedAfter;
  // Given: whether a name (no folder) is taken for the default undo file
  // although nothing is there (DefaultUndoFile).
  std::function<bool(const std::wstring& name)> undoNameTaken;
  // Given: called in the hold once the plan is made, when the run would
  // change something, before anything is written. False declines the apply
  // (nothing written, status 0, declined set); a Failure it throws refuses
  // it with nothing written.
  std::function<bool(const UndoData&)> admit;
  // Given: called in the hold with the undo file's path once it is chosen,
  // before the undo file is written (the ledger records the apply there).
  std::function<void(const std::wstring&)> beforeJournal;
  // Given: called in the hold after the run, however it ended, with what it
  // did so far.
  std::function<void(const ApplyResult&)> afterRun;
  // The command that takes the run out again with the undo file given, for
  // messages (the command line's, with --dir and quoted); null: "linkpatch-tool
  // undo FILE".
  std::function<std::string(const std::wstring&)> undoAdvice;
};

struct ApplyResult {
  // Stopped while the undo file's name was chosen: nothing was written.
  bool stoppedBeforeChange = false;
  bool declined = false;  // admit declined it: nothing written
  RunResult run;
  std::vector<EntryReport> entries;  // the run's, one per table entry it got to
  // Empty when nothing was to change (and none was written), or when the
  // run changed nothing after all (no entry done, nothing expanded, every
  // archive as long as before: the undo file written is removed again).
  std::wstring undoFile;
};

// Runs the patch at patchPath (absolute) against the installation, its
// files read and written through the installation's file system, in one
// pass with the installation held from the first look to the end: the
// five archives and the index are opened once, exclusively. Before the
// first change the undo file (the original bytes of everything the run can
// overwrite, found from the records and headers) is written and flushed;
// then the run goes once through the table. However the run ends (a disk
// error, a full disk, a stop), the undo file restores the installation.
// Nothing is written when the undo file can't be written (Failure).
ApplyResult ApplyPatch(Installation& installation, const std::wstring& patchPath, const ApplyOptions& options);

// "<patch name without extension>-YYYYMMDD-HHMMSS.undo" in the
// installation's folder (absolute), with "-2", "-3", ... (up to kUndoNameTries) added
// while that name exists; the patch name is cut (on a character boundary)
// where the name, its number and its temporary's suffix would be longer
// than the folder allows. Failure when every name is taken; empty when
// shouldStop says so during the search.
constexpr int kUndoNameTries = 100;
// With folder, the name is made in that folder instead. A name for which
// taken says true is passed over as if it existed (a journal the ledger
// still names, removed from the folder).
std::wstring DefaultUndoFile(const Installation& installation, const std::wstring& patchPath,
                             const std::function<bool()>& shouldStop = nullptr,
                             const std::wstring& folder = std::wstring(),
                             const std::function<bool(const std::wstring& name)>& taken = nullptr);

}  // namespace tool
