// linkpatch-tool apply, undo and backup: a patch run without the prompt,
// with an undo file to take it out again.
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/new_file.h"
#include "platform/path.h"
#include "platform/terminal.h"
#include "journal/apply.h"
#include "io/atomic_file.h"
#include "base/display_text.h"
#include "patch/patch_info.h"
#include "dryrun/dry_run.h"
#include "journal/held_files.h"
#include "cli/json.h"
#include "dryrun/overlay_fs.h"
#include "cli/progress.h"
#include "cli/run_report.h"
#include "patch/stub_counts.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"
#include "journal/undo_format.h"
#include "journal/undo_plan.h"
#include "journal/undo_restore.h"
#include "manager/ledger_store.h"
#include "manager/mods.h"

namespace tool {
namespace {

// CommandHelp prints this text unwrapped between the usage line and the options, so the line
// breaks here are the ones the user sees and the last line has to end in a newline. The exit
// statuses and JSON keys named here describe what Apply returns and prints; change them together.
const char kApplyDescription[] =
    "Runs the patch executable PATCH's patch run against the installation in DIR\n"
    "(default: the current directory): the same checks, the same messages on\n"
    "standard output and the same file changes as PATCH itself, with the record\n"
    "counts PATCH's patcher expects, but no prompt. On a terminal, standard error\n"
    "shows the progress.\n"
    "\n"
    "Before it changes anything it writes an undo file (default: in DIR's mods\n"
    "folder linkpatch-mods, named after PATCH and the time; --undo FILE to choose)\n"
    "and flushes it to disk, and records the mod in the folder's ledger, which\n"
    "'linkpatch-tool installed' lists; 'linkpatch-tool uninstall' (or undo FILE)\n"
    "takes the patch out again. No undo file is written when the run would change\n"
    "nothing, nor for a patch installed already.\n"
    "\n"
    "A patch that would overwrite bytes of an installed mod is refused, naming the\n"
    "mod and entry, with nothing changed (exit 1); with --overwrite it is applied,\n"
    "and the mod it overwrites can come out only after it.\n"
    "\n"
    "A patch whose table or data fails its CRC-32 is refused before anything is\n"
    "written (\"damaged patch: entry #N\"); targets that already hold an entry's\n"
    "data, or other contents than the patch was made for, are reported on\n"
    "standard error (\"already applied\", \"made for other contents\").\n"
    "\n"
    "With --json, standard output holds one JSON document instead of the run's\n"
    "messages: its lines (\"lines\"), each entry's ending, the counts of entries\n"
    "applied, refused and skipped and of targets expanded (\"summary\", as\n"
    "check --json has it), the warnings (\"warnings\") and the undo file (null\n"
    "for none); see docs/JSON.md.\n"
    "\n"
    "Exit status: 0 every entry that isn't skipped ended in \"Done\" (or the patch is\n"
    "installed already), 1 some entry was refused (or the patch overwrites an\n"
    "installed mod), 2 the run failed before or during the entries (or bad usage),\n"
    "130 stopped (Ctrl-C).\n";

// The statuses listed here are those of two paths, UndoInLedger for a file that the ledger lists
// and the direct restore in Undo for others, so a change to either has to keep both in step with
// the text.
const char kUndoDescription[] =
    "Puts the installation in DIR (default: the current directory) back byte for\n"
    "byte as it was before the apply (or patch run) that undo file FILE was written\n"
    "for: the original bytes and index records are written back and the archives\n"
    "cut to their old lengths. First it checks that the installation is as that\n"
    "apply left it, and refuses otherwise (for example when a later patch changed\n"
    "the same bytes: undo that one first). --force skips that check. An undo file\n"
    "that the ledger lists is the mod's journal: undo is 'uninstall' of that mod.\n"
    "Ctrl-C stops it after the file it is restoring, with the files consistent,\n"
    "and it says how to finish.\n"
    "\n"
    "Exit status: 0 restored, 1 refused (or nothing to undo), 2 bad usage or an\n"
    "unreadable undo file, 130 stopped.\n";

// Backup shares the undo format with apply, which is why undo can take its file, but it makes no
// ledger entry here: undoing it goes the direct way, not through uninstall.
const char kBackupDescription[] =
    "Writes the undo file that 'apply' would write for PATCH and the installation\n"
    "in DIR (default: the current directory), without applying anything; run the\n"
    "patch executable itself afterwards, and 'linkpatch-tool undo FILE' takes it\n"
    "out again.\n"
    "\n"
    "Exit status: 0 written, 2 bad usage, unreadable input or a failed dry run.\n";

// "LINKDATA.idx LINKDATA0.BIN ...": the files of restored (bit f: 0..4 the
// archives, 5 the index), in the order a restore writes them.
std::string FilesOf(unsigned restored) {
  // The index is bit 5 but comes first, so the names follow the order of writing, not of the bits.
  // A value of 33 (bits 5 and 0) gives the index and then archive 0; a value of 0 gives "none
  // yet".
  std::string names;
  for (int f : {5, 0, 1, 2, 3, 4})
    if ((restored >> f) & 1u)
      names += (names.empty() ? "" : " ") + WideToUtf8(HeldInstallation::Name(f));
  return names.empty() ? "none yet" : names;
}

}  // namespace

// Shared with uninstall and restore: what a stopped removal says, with the
// commands that finish the job, then exit 130.
int ReportStoppedRemoval(Installation& installation, const UninstallResult& result, const std::string& again) {
  // The c_str() pointers belong to temporary strings that live until the end of this whole call;
  // moving one into a variable of its own would leave it dangling. With partly set, the message
  // lists the files already restored for the mod it stopped in, otherwise it only names the mod it
  // stopped before.
  std::fprintf(stderr, "linkpatch-tool: interrupted: %s; the files are consistent%s; %s",
               result.partly ? ("stopped while taking out " + DisplayText(result.stoppedIn) + " (restored so far: " +
                                FilesOf(result.restored) + ")")
                                   .c_str()
                             : ("stopped before " + DisplayText(result.stoppedIn)).c_str(),
               result.removed.empty() ? "" : (", taken out: " + DisplayText(Joined(result.removed))).c_str(),
               result.planLeft ? "" : "to finish, run:\n");
  // A plan of several steps is left on disk, so the advice is how to continue or abort that plan,
  // and neither again nor applyAgain is printed. If the plan can't be read back, the advice falls
  // back to that for an uninstall with later mods.
  if (result.planLeft) {
    Plan plan;
    const PlanKind kind = ReadPlan(installation, &plan) ? plan.kind : PlanKind::UninstallWithLater;
    std::fputs(PlanAdvice(installation.Absolute(), kind).c_str(), stderr);
    return 130;
  }
  // The command that finishes the removal comes before the patches to apply again, which is the
  // order in which the user has to run them.
  if (!again.empty()) std::fprintf(stderr, "  %s\n", again.c_str());
  for (const std::wstring& patch : result.applyAgain)
    std::fprintf(stderr, "  %s\n", Advice(installation, "apply", {patch}).c_str());
  return 130;
}

// Items are separated by ", " with none at the ends; an empty list gives an empty string. The
// items go in as they are, so a caller that prints the result escapes it, as ReportStoppedRemoval
// does.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

namespace {

// Runs in three stages: set up the options and check the paths, let InstallPatch do the work, then
// report. The outcomes are tested in a fixed order (installed already, stalled, refused, stopped
// before a change), each with its own return, so the code after them deals with a run that got as
// far as the entries.
int Apply(const Invocation& in) {
  // ParseCommandLine has made sure that there is exactly one operand, since the command's minimum
  // and maximum are both 1.
  const std::wstring patch = GivenPath(in.operands()[0]);
  ApplyOptions options;
  if (in.Has("--undo")) options.undoFile = platform::Absolute(in.Value("--undo"));
  options.counts = PatchCounts(patch);
  // The run's lines come through the progress line, which counts its
  // entries and the bytes it reads and writes.
  Progress progress(platform::IsTerminal(platform::StandardStream::Error));
  ProgressRunOutput shown(progress);
  options.progress = &progress;
  const bool json = in.Has("--json");
  StringRunOutput lines;
  // With --json the run's messages are collected in lines instead of printed, so that standard
  // output holds nothing but the document.
  options.output = json ? static_cast<RunOutput*>(&lines) : &shown;
  Installation here(in.Dir());
  RequireFolder(here);
  // Checked before InstallPatch, so that an unusable undo path is refused while the game files are
  // still untouched.
  if (!options.undoFile.empty()) RequireNewFilePath(options.undoFile, here.Folder(), "undo file");
  platform::CatchInterrupts();
  // An interrupt is only polled, not acted on at once: the run asks this function and chooses
  // where it can stop with the files consistent.
  options.shouldStop = [] { return platform::InterruptRequested(); };
  std::vector<std::string> warnings;
  // Each warning goes to standard error at once and is also kept for the "warnings" of the JSON
  // document. The lambda holds a reference, so warnings has to outlive the run.
  options.warn = [&warnings](const std::string& warning) {
    std::fprintf(stderr, "linkpatch-tool: warning: %s\n", warning.c_str());
    warnings.push_back(warning);
  };
  options.undoAdvice = [&here](const std::wstring& file) { return Advice(here, "undo", {file}); };
  // First: the game files changed since the tool last did (a game update).
  const std::string changedOutside = ChangedOutsideLine(here, ChangedOutsideNow(here));
  // Goes through options.warn so that it reaches the JSON document as well; warn therefore has to
  // be set before this line.
  if (!changedOutside.empty()) options.warn(changedOutside);
  // Stays alive until Apply returns or throws. After an exception RunTool asks this class for the
  // state to report, so it has to be set up before InstallPatch starts to change files.
  ChangingInstallation changing(here);
  InstallOptions install;
  // Comes after all the fields of options are filled in: a field set below this line would not
  // reach InstallPatch.
  install.apply = options;
  install.overwrite = in.Has("--overwrite");
  const InstallResult installed = InstallPatch(here, patch, install);
  const ApplyResult& result = installed.apply;
  // The progress display is ended before any report is printed, so that the two don't mix on the
  // terminal.
  shown.Finish();
  progress.End();
  if (json) {
    Json document;
    document["patch"] = WideToUtf8(patch);
    // Refused for the installed mods it would overwrite: the answer is no.
    const int status = installed.refused || !installed.stalled.empty() ? 1 : ExitStatusOf(result);
    document["status"] = status;
    AddRunFields(document, patch, lines.Text(), result.run, result.entries, warnings);
    document["undoFile"] = result.undoFile.empty() ? Json() : Json(WideToUtf8(result.undoFile));
    document["stoppedEarlier"] = installed.stalled.empty() ? Json() : Json(installed.stalled);
    document["installedAlready"] = installed.already.empty() ? Json() : Json(installed.already);
    document["overwrites"] = installed.conflicts;
    document["refusedForConflicts"] = installed.refused;
    // Asked afresh after the install, so the document tells the state at the end, while the
    // warning above tells the one before the run.
    document["changedOutside"] = ChangedOutsideJson(ChangedOutsideNow(here));
    std::fputs(JsonText(document).c_str(), stdout);
    return status;
  }
  // The run's lines on standard output are flushed first, so they come out ahead of the reports on
  // standard error.
  platform::ConsoleFlush();
  if (!installed.already.empty()) {
    std::fprintf(stderr, "linkpatch-tool: %s is installed already: nothing written\n",
                 DisplayText(installed.already).c_str());
    return 0;
  }
  // Nothing is applied on top of a half-done apply. The advice names the mod by its position in
  // the ledger, not by its label.
  if (!installed.stalled.empty()) {
    std::fprintf(stderr,
                 "linkpatch-tool: refused, nothing was changed: an earlier apply of this patch, %s, stopped part way; "
                 "this takes it out, then apply it again:\n  %s\n",
                 DisplayText(installed.stalled).c_str(),
                 Advice(here, "uninstall", {std::to_wstring(installed.stalledPosition)}).c_str());
    return 1;
  }
  // The conflicts are listed in full before the hint about --overwrite, so that the user sees
  // which mods would be tied to this one.
  if (installed.refused) {
    std::fprintf(stderr, "linkpatch-tool: refused, nothing was changed: the patch would overwrite installed mods:\n");
    for (const std::string& conflict : installed.conflicts)
      std::fprintf(stderr, "  %s\n", DisplayText(conflict).c_str());
    std::fprintf(stderr,
                 "linkpatch-tool: with --overwrite it is applied all the same, and those mods can then come out only "
                 "after it\n");
    return 1;
  }
  // Reached only if the install was not refused, so these conflicts were overwritten or would have
  // been: a warning now, not a reason to stop.
  for (const std::string& conflict : installed.conflicts)
    std::fprintf(stderr, "linkpatch-tool: warning: overwrites %s\n", DisplayText(conflict).c_str());
  // The run's line ("Can't open LINKDATA2.BIN") is the patcher's own; why.
  if (!result.run.openFailure.empty()) std::fprintf(stderr, "linkpatch-tool: %s\n", result.run.openFailure.c_str());
  if (result.stoppedBeforeChange) {
    std::fprintf(stderr, "linkpatch-tool: interrupted before anything was changed: no undo file written\n");
    return ExitStatusOf(result);
  }
  // No return here: the undo file line and the exit status below still follow. The count adds up
  // each way an entry can end, so 3 done, 1 refused and 2 skipped are reported as 6.
  if (result.run.stopped)
    std::fprintf(stderr,
                 "linkpatch-tool: interrupted: the run stopped after %u of its entries, with the files consistent; "
                 "this takes out what was applied:\n  %s\n",
                 result.run.done + result.run.refused + result.run.skipped,
                 Advice(here, "undo", {result.undoFile}).c_str());
  // Written to standard error, because standard output is kept for the patch's own messages.
  if (!result.undoFile.empty())
    std::fprintf(stderr, "undo file: %s\n", DisplayName(result.undoFile).c_str());
  else
    std::fprintf(stderr, "nothing changed: no undo file written\n");
  return ExitStatusOf(result);
}

// The patch name and files of a restore's message.
void PrintRestored(const UndoData& undo, bool interrupted) {
  // The line is built piece by piece: the patch name first, then each file that the undo data
  // touches, then the newline. An archive counts as touched when it has saved ranges or when it
  // had grown, since cutting it back changes it without writing any original bytes.
  std::printf("restored the installation as it was before %s%s:", DisplayText(undo.patchName).c_str(),
              interrupted ? " (an apply that had stopped part way)" : "");
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    if (!undo.archives[k].ranges.empty() || undo.archives[k].longestLength != undo.archives[k].originalLength)
      std::printf(" %s", GameFileName(k).c_str());
  if (!undo.expansions.empty()) std::printf(" %s", GameFileName(GAME_INDEX_FILE).c_str());
  std::printf("\n");
}

// undo FILE of a mod the ledger lists: its uninstall.
// What undo writes back, for the progress line (the reads that check the
// files come on top).
uint64_t RestoredBytes(const UndoData& undo) {
  // Each expansion stands for one index record; the 64-bit factor keeps the product from being
  // computed in a narrower size_t. Two records and ranges of 100 and 50 bytes give 150 bytes plus
  // two record sizes. Cutting an archive adds nothing.
  uint64_t bytes = undo.expansions.size() * uint64_t{INDEX_RECORD_SIZE};
  for (const UndoArchive& archive : undo.archives)
    for (const UndoRange& range : archive.ranges) bytes += range.original.size();
  return bytes;
}

// The notes of a restore (what was cut back, what stays), shown when some
// copies stay as unused space (kept): then what was cut is not all of it.
void PrintNotes(const std::vector<std::string>& notes, bool kept) {
  // With kept false nothing is printed, even if there are notes.
  if (kept)
    for (const std::string& note : notes) std::printf("%s\n", DisplayText(note).c_str());
}

// The removal itself is done by Uninstall from the ledger id; undo serves only for the progress
// total and the closing message. The caller has to have turned on the catching of interrupts,
// which shouldStop polls.
int UndoInLedger(Installation& here, const std::wstring& file, const UndoData& undo, uint32_t id,
                 const Invocation& in) {
  UninstallOptions options;
  options.force = in.Has("--force");
  options.shouldStop = [] { return platform::InterruptRequested(); };
  UninstallResult result;
  {
    // The block ends the progress display and closes the counting objects before a message is
    // printed; result is declared outside so that it survives them.
    Progress progress(Progress::ShownOnStandardError());
    progress.Begin("undoing", 0, RestoredBytes(undo));
    ProgressFileSystem counted(progress, platform::CurrentFileSystem());
    // A second Installation on the same folder, whose file access runs through counted, so that
    // reads and writes move the progress line. The messages below go on using here.
    Installation counting(here.Folder(), counted);
    result = Uninstall(counting, id, options);
  }
  if (result.outcome == Outcome::Stopped) return ReportStoppedRemoval(here, result, Advice(here, "undo", {file}));
  if (result.outcome != Outcome::Done) {
    std::fprintf(stderr, "linkpatch-tool: undo refused, nothing was changed: %s\n", DisplayText(result.problem).c_str());
    return ExitStatusOf(result.outcome);
  }
  PrintRestored(undo, false);
  PrintNotes(result.notes, result.keptCopies);
  return 0;
}

// First decides which kind of file it has: the journal of a removed mod (nothing to do), the
// journal of an installed mod (handed to UndoInLedger), or a free-standing undo file, which it
// checks and restores itself.
int Undo(const Invocation& in) {
  const std::wstring file = platform::Absolute(in.operands()[0]);
  UndoData undo;
  std::vector<NamedUndo> others;
  Ledger ledger;
  Installation here(in.Dir());
  try {
    // A missing file may still be known to the ledger, and "uninstalled already" tells the user
    // more than a failed read would. If the ledger doesn't know it, the code goes on to
    // ReadUndoFile.
    if (!platform::PathExists(file)) {
      // A journal the ledger retired when its mod came out.
      RequireFolder(here);
      std::string label;
      if (UninstalledAlready(here, ReadLedger(here).ledger, file, &label)) {
        std::fprintf(stderr, "linkpatch-tool: undo refused, nothing was changed: there is nothing to undo: %s was "
                             "uninstalled already\n", DisplayText(label).c_str());
        return 1;
      }
    }
    undo = ReadUndoFile(file);
    RequireFolder(here);
    RequireNoPlan(here);
    ledger = ReadLedger(here).ledger;
    std::string label;
    // The same question for a file that does exist, for instance a journal still lying there after
    // its mod was taken out.
    if (UninstalledAlready(here, ledger, file, &label)) {
      std::fprintf(stderr, "linkpatch-tool: undo refused, nothing was changed: there is nothing to undo: %s was "
                           "uninstalled already\n", DisplayText(label).c_str());
      return 1;
    }
    // Compares files through SameFile rather than path text. A match ends the function here, so
    // below this loop FILE is known to be no entry's journal.
    for (const LedgerEntry& e : ledger.entries) {
      if (!platform::SameFile(file, here.Path(JournalPath(e)))) continue;
      if (e.state == LedgerState::Removed) {
        std::fprintf(stderr, "linkpatch-tool: undo refused, nothing was changed: there is nothing to undo: %s was "
                             "uninstalled already\n", DisplayText(ModLabel(e)).c_str());
        return 1;
      }
      platform::CatchInterrupts();
      return UndoInLedger(here, file, undo, e.id, in);
    }
    // Gathers the other undo data that CheckRestore is given for comparison, from loose undo
    // files, journals of uninstalled mods and journals of installed ones. FILE itself is left out,
    // or it would be compared with itself.
    for (NamedUndo& other : UndoFilesHere(here))
      if (!platform::SameFile(other.path, file)) others.push_back(std::move(other));
    JournalSet journals(here);
    for (NamedUndo& other : UninstalledJournals(here, ledger, journals))
      if (!platform::SameFile(other.path, file)) others.push_back(std::move(other));
    // The try block is the body of the if. A journal that fails to read is passed over, so one bad
    // file doesn't prevent an undo of another.
    for (size_t i = 0; i < ledger.entries.size(); ++i)
      if (ledger.entries[i].state != LedgerState::Removed) try {
          others.push_back({here.Absolute(JournalPath(ledger.entries[i])), journals.Of(ledger.entries[i])});
        } catch (const Failure&) {
        }
  } catch (const std::bad_alloc&) {
    throw UsageError("out of memory while reading the undo files: nothing was changed");
  }
  platform::CatchInterrupts();
  RestorePlan plan;
  // Filled in by WriteRestore, one bit for each file as in FilesOf; it is needed only for the
  // message after a stop.
  unsigned restored = 0;
  bool whole = true;
  {
    Progress progress(Progress::ShownOnStandardError());
    progress.Begin("undoing", 0, RestoredBytes(undo));
    ProgressFileSystem counted(progress, platform::CurrentFileSystem());
    Installation counting(here.Folder(), counted);
    // Held only within this block, so the game files are let go before the outcome is reported.
    // CheckRestore and WriteRestore share the one hold, which keeps the files that were checked
    // the same ones that are written.
    HeldInstallation held(counting.Files());
    plan = CheckRestore(held, undo, in.Has("--force"), others);
    whole = WriteRestore(held, plan, [] { return platform::InterruptRequested(); }, &restored);
  }
  // Looked at before whole, because a refusal is an answer of its own and not an unfinished
  // restore.
  if (plan.refused) {
    std::fprintf(stderr, "linkpatch-tool: undo refused, nothing was changed: %s\n", DisplayText(plan.problem).c_str());
    return 1;
  }
  // The advice is the same command again, since undo with the same file carries on from a restore
  // that stopped part way.
  if (!whole) {
    std::fprintf(stderr,
                 "linkpatch-tool: interrupted: stopped while undoing %s (restored so far: %s); the files are "
                 "consistent; to finish, run:\n  %s\n",
                 DisplayText(undo.patchName).c_str(), FilesOf(restored).c_str(), Advice(here, "undo", {file}).c_str());
    return 130;
  }
  PrintRestored(undo, plan.check.interrupted);
  PrintNotes(RestoreNotes(undo, plan, undo.patchName), plan.check.keptCopies);
  return 0;
}

int Backup(const Invocation& in) {
  // The option table can't mark an option as required, so the check is made here, before any file
  // is read.
  if (!in.Has("--output")) throw UsageError("backup needs -o FILE (see 'linkpatch-tool backup --help')");
  const std::wstring patch = platform::Absolute(in.operands()[0]);
  const std::wstring output = platform::Absolute(in.Value("--output"));
  const ExpectedCounts counts = PatchCounts(patch);
  Installation here(in.Dir());
  RequireFolder(here);
  RequireNewFilePath(output, here.Folder(), "undo file");
  UndoData undo;
  std::string unheld;  // the first archive that can't be held, and why
  try {
    HeldInstallation held(here.Files());
    // Keeps the first reason and stops looking. It is not reported yet: the patch may still have
    // changes to save, and the reason matters only if the plan comes out empty.
    for (uint32_t k = 0; k < ARCHIVE_COUNT && unheld.empty(); ++k) unheld = held.Why(k);
    undo = PlanUndo(held, patch, counts);
  } catch (const CMemoryException&) {
    // Both kinds of failure become the same message; it holds because WriteUndoFile is called only
    // after this block.
    throw UsageError("out of memory while saving the original bytes: no undo file written");
  } catch (const std::bad_alloc&) {
    throw UsageError("out of memory while saving the original bytes: no undo file written");
  }
  if (!undo.Changes()) {
    // The patch run opens every archive for writing, alone: one that can't
    // be is why nothing would change.
    if (!unheld.empty()) throw UsageError("can't hold " + unheld + ": no undo file written");
    throw UsageError("the patch would change nothing here: no undo file written");
  }
  // Only the file name is recorded, not the folder, and it is what undo later shows as the patch's
  // name.
  undo.patchName = WideToUtf8(platform::WidePath(PathOf(patch).filename()));
  undo.createdTime = static_cast<uint64_t>(std::time(nullptr));
  WriteUndoFile(here, output, undo);
  size_t ranges = 0, files = 0;
  uint64_t saved = 0;
  for (const UndoArchive& archive : undo.archives) {
    for (const UndoRange& range : archive.ranges) {
      ++ranges;
      saved += range.original.size();
    }
    // The same test as in PrintRestored: an archive that only grew counts as a file though it adds
    // no range. With 3 and 1 ranges of 16 bytes in two archives and one index record, the line
    // says 4 ranges, 1 record, 3 files and 64 bytes.
    if (!archive.ranges.empty() || archive.longestLength != archive.originalLength) ++files;
  }
  if (!undo.expansions.empty()) ++files;
  std::printf("%s: %zu ranges and %zu records in %zu files, %llu original bytes saved\n", DisplayName(output).c_str(),
              ranges, undo.expansions.size(), files, static_cast<unsigned long long>(saved));
  return 0;
}

}  // namespace

// The two numbers are the fewest and the most operands. With one allowed, the folder can come only
// from --dir, which is why Apply calls Dir() without a position.
const Command kApplyCommand = {
    "apply",
    "run a patch without the prompt, writing an undo file first",
    "PATCH [--dir DIR] [--undo FILE] [--overwrite] [--json]",
    kApplyDescription,
    {kDirOption, {"--undo", nullptr, "FILE", "the undo file to write (default: in DIR's linkpatch-mods,\nnamed after PATCH and the time)"},
     {"--overwrite", nullptr, nullptr, "apply over bytes of installed mods"}, kJsonOption},
    1,
    1,
    Apply,
};

// Declares no --json, so a failure is told on standard error alone. Undo may ask only for options
// in this list: Has throws logic_error for others.
const Command kUndoCommand = {
    "undo",
    "put an installation back as it was before an apply",
    "FILE [--dir DIR] [--force]",
    kUndoDescription,
    {kDirOption,
     {"--force", nullptr, nullptr, "restore without checking that the files are as the\napply left them"}},
    1,
    1,
    Undo,
};

// "-o" is an alias of "--output"; Backup has to query the long name, as Declared doesn't compare
// aliases.
const Command kBackupCommand = {
    "backup",
    "write the undo file of a patch without applying it",
    "PATCH [--dir DIR] -o FILE",
    kBackupDescription,
    {kDirOption, {"--output", "-o", "FILE", "the undo file to write"}},
    1,
    1,
    Backup,
};

}  // namespace tool
